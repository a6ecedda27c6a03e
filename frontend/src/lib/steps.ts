// The console's seven phases and the step lists of the five step phases. The steps (ids, name
// keys, server labels, the operation each runs and how long it is known to take) come from the
// program's catalogue; the page adds only the phases' titles and icons.
import { cataloguePhase } from '../api/catalogue'
import type { StepResult } from '../api'

export type { StepResult } from '../api'

// 'interrupted': the step of a resumed change whose run ended with the program, outcome unknown.
// 'warning': a best-effort step whose command failed; the change goes on past it.
// 'skipped': the operator chose to pass over it (recorded in the journal); not done, but the
// change may complete without it.
export type StepStatus = 'pending' | 'running' | 'success' | 'warning' | 'failed' | 'interrupted' | 'skipped'

// Whether a step's work counts as done: it succeeded, or it warned.
export const isDone = (status: string) => status === 'success' || status === 'warning'

// Whether the console goes on past a step: it is done, or the operator passed over it.
export const isPassed = (status: string) => isDone(status) || status === 'skipped'

// A step the operator may pass over: one that did not end well.
export const mayBeSkipped = (status: string) => status === 'failed' || status === 'interrupted'

export interface StepItem {
  id: string
  name: string
  server: string
  status: StepStatus | string
  result?: StepResult
}

export interface PhaseEntry {
  number: number
  titleKey: string
  icon: string
}

export const PHASES: PhaseEntry[] = [
  { number: 1, titleKey: 'ipchange.step1', icon: '💾' },
  { number: 2, titleKey: 'ipchange.step2', icon: '🔍' },
  { number: 3, titleKey: 'ipchange.step3', icon: '⏹️' },
  { number: 4, titleKey: 'ipchange.step4', icon: '✏️' },
  { number: 5, titleKey: 'ipchange.step5', icon: '🔄' },
  { number: 6, titleKey: 'ipchange.step6', icon: '✅' },
  { number: 7, titleKey: 'ipchange.step7', icon: '🔬' },
]

export type StepPhase = 1 | 3 | 4 | 5 | 6
export const STEP_PHASES: StepPhase[] = [1, 3, 4, 5, 6]

export const PANEL_TITLES: Record<StepPhase, string> = {
  1: 'ipchange.step1Title',
  3: 'ipchange.step3Title',
  4: 'ipchange.step4Title',
  5: 'ipchange.step5Title',
  6: 'ipchange.step6Title',
}

export function stepList(phase: StepPhase): StepItem[] {
  return (cataloguePhase(phase)?.steps ?? []).map(({ id, key, server }) => ({ id, name: key, server, status: 'pending' }))
}

const stepOf = (phase: StepPhase, id: string) => cataloguePhase(phase)?.steps.find((step) => step.id === id)

// The backend operation that runs one step of a phase ('' for a step the phase does not have).
export function operationFor(phase: StepPhase, id: string): string {
  return stepOf(phase, id)?.operation ?? ''
}

// Seconds a step is known to take at least: the wait itself for 5.6, otherwise the pause the
// backend makes after a restart's command. Lets a running row count down instead of looking hung.
export function knownMinimumSeconds(phase: StepPhase, id: string): number {
  return stepOf(phase, id)?.pauseSeconds ?? 0
}
