// The small helpers every part of the page shares: the translate function's type, the text of
// any failure, and the debug console's line. Defined here once, so every panel words them alike.

// The page's lookup of a text by its key, with the values of its placeholders.
export type Translate = (key: string, values?: Record<string, unknown>) => string

// What a failure says: a thrown Error's message (a BackendError's is the backend's text), or
// anything else as text.
export const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err))

// A line for the debug console. Lines name servers by address, port and user; never a password.
export const debug = (line: string) => console.log(line)
