// The program's own list of operations, of the console's steps, of the change's plan and of its
// fixed texts' keys (generated/catalogue.json, written by `tesk-ipchange catalogue` and checked
// against the program by its tests), typed by the generated contract.
// The page's step lists, the operation each step runs and its known pause all come from here,
// so a step the program gains needs only its texts in the page.
import raw from './generated/catalogue.json'
import type { Catalogue, CataloguePhase, CatalogueStep } from './generated/contract'

export type { Catalogue, CataloguePhase, CatalogueStep } from './generated/contract'

export const catalogue: Catalogue = raw

const STEPS = new Map(catalogue.phases.flatMap((phase) => phase.steps.map((step) => [step.id, step] as const)))

export function catalogueStep(id: string): CatalogueStep | undefined {
  return STEPS.get(id)
}

export function cataloguePhase(number: number): CataloguePhase | undefined {
  return catalogue.phases.find((phase) => phase.number === number)
}
