// How the close box names a call under way: a step by its number, its name and its server as
// the console shows them; any other call by its operation.
import type { CallUnderWay } from '../api'
import { STEP_PHASES, stepList, type StepItem } from './steps'
import type { Translate } from './helpers'

const STEPS = new Map<string, StepItem>(STEP_PHASES.flatMap((phase) => stepList(phase).map((item) => [item.id, item])))

export function callLabel(call: CallUnderWay, t: Translate): string {
  const step = call.step === null ? undefined : STEPS.get(call.step)
  if (!step) return call.name
  const name = t(`ipchange.${step.name}`)
  // Several steps share a name and differ by their server; some names carry it already.
  const server = step.server === '-' || name.includes(step.server) ? '' : ` (${step.server})`
  return `${step.id} ${name}${server}`
}
