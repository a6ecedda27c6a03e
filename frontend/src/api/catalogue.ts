// The program's own list of operations, of the console's steps and of its fixed texts' keys
// (catalogue.json, written by `tesk-ipchange catalogue` and checked against the program by its
// tests), typed for the page.
// The page's step lists, the operation each step runs and its known pause all come from here,
// so a step the program gains needs only its texts in the page.
import raw from './catalogue.json'

export interface CatalogueStep {
  id: string
  // The step's name key under "ipchange." in the page's texts.
  key: string
  // The server label the console shows ('-' for a step on no single server).
  server: string
  operation: string
  // Seconds the step is known to take at least (a restart's pause, the wait itself).
  pauseSeconds: number
  // The next step, started beside this one in a run of the phase ('' for none).
  runsWith: string
  // The operator confirms before it runs.
  askBefore: boolean
}

export interface CataloguePhase {
  number: number
  // The operation that runs the whole phase at once, if there is one.
  runAll?: string | null
  steps: CatalogueStep[]
}

export interface Catalogue {
  operations: string[]
  phases: CataloguePhase[]
  // The backend's fixed texts: key -> Chinese template, in the program's order. The page's
  // `backendText` groups are checked against it.
  messages: Record<string, string>
}

export const catalogue: Catalogue = raw

const STEPS = new Map(catalogue.phases.flatMap((phase) => phase.steps.map((step) => [step.id, step] as const)))

export function catalogueStep(id: string): CatalogueStep | undefined {
  return STEPS.get(id)
}

export function cataloguePhase(number: number): CataloguePhase | undefined {
  return catalogue.phases.find((phase) => phase.number === number)
}
