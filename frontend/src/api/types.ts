// The page's own ways of reading the generated records (./generated/contract.ts), nothing of the
// records themselves: a record the page reads leniently (from a saved report, a recorded answer,
// a program older than the page) may lack the members `K`, or carry null for them.
export type Lenient<T, K extends keyof T> = Omit<T, K> & { [P in K]?: T[P] | null }
