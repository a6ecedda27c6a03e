// The sidebar's mark of each phase: not started, under way, partly done, done or failed, from
// the step statuses and the answers the console keeps.
import { isDone, isPassed, type StepItem } from './steps'
import type { ChecksState } from '../composables/useChecks'
import type { ValidationState } from '../composables/useValidationRun'

export type PhaseMark = 'notStarted' | 'running' | 'partial' | 'done' | 'failed'

export const MARK_VIEWS: Record<PhaseMark, { icon: string; key: string; tone: string }> = {
  notStarted: { icon: '○', key: 'ipchange.markNotStarted', tone: 'text-muted-foreground' },
  running: { icon: '⋯', key: 'ipchange.markRunning', tone: 'text-blue-700 dark:text-blue-300' },
  partial: { icon: '◐', key: 'ipchange.markPartial', tone: 'text-amber-700 dark:text-amber-300' },
  done: { icon: '✓', key: 'ipchange.markDone', tone: 'text-green-700 dark:text-green-400' },
  failed: { icon: '✗', key: 'ipchange.markFailed', tone: 'text-red-700 dark:text-red-400' },
}

export function stepPhaseMark(items: StepItem[]): PhaseMark {
  if (items.some((i) => i.status === 'running')) return 'running'
  // An interrupted step wants the operator's look as much as a failed one.
  if (items.some((i) => i.status === 'failed' || i.status === 'interrupted')) return 'failed'
  if (items.every((i) => isPassed(i.status))) return 'done'
  if (items.every((i) => !isDone(i.status))) return 'notStarted'
  return 'partial'
}

export function checksMark(state: ChecksState): PhaseMark {
  if (state.dnsBusy || state.clockBusy) return 'running'
  const dns = Object.values(state.dns)
  const dnsFailed = state.dnsError !== '' || dns.some((r) => r.match !== true)
  const clockFailed = state.clockError !== '' || (state.clock !== null && state.clock.success !== true)
  if (dnsFailed || clockFailed) return 'failed'
  const dnsDone = dns.length > 0
  const clockDone = state.clock !== null
  if (dnsDone && clockDone) return 'done'
  return dnsDone || clockDone ? 'partial' : 'notStarted'
}

export function validationMark(state: ValidationState): PhaseMark {
  if (state.busy) return 'running'
  if (state.error) return 'failed'
  if (!state.answer) return 'notStarted'
  return state.answer.success ? 'done' : 'failed'
}
