// Running steps: one step (its status course, its result or a replacement for a failed call),
// a whole phase in order with pauses between steps, side by side where the catalogue says so,
// and what a finished step changes in the console. Free of Vue; the console passes its reactive lists in.
//
// A step runs at most once at a time, whichever control started it: a second start while it
// runs joins the run under way instead of sending the command again, so two stops or restarts
// of the same service never race each other on the server.
import type { Api } from '../api'
import { catalogueStep } from '../api/catalogue'
import type { Translate } from './helpers'
import { isPassed, operationFor, type StepItem, type StepPhase, type StepResult } from './steps'

export interface StepRunContext {
  record: () => object
  // Starts each step (api.startStep), with the identity a cancel takes.
  api: Pick<Api, 'startStep'>
  t: Translate
  now?: () => Date
  onStarted?: (item: StepItem, callId: string) => void
  onFinished?: (item: StepItem) => void
  // The runs under way by step id, shared by every control that starts steps.
  inFlight?: Map<string, Promise<void>>
}

function errorParts(err: unknown): { message: string; text: string } {
  if (err instanceof Error) return { message: err.message, text: err.message }
  return { message: '', text: err === undefined || err === null ? '' : String(err) }
}

// What the console records for a step whose call itself failed.
export function replacementResult(item: Pick<StepItem, 'id' | 'name' | 'server'>, err: unknown, t: Translate, now: Date = new Date()): StepResult {
  const { message, text } = errorParts(err)
  const at = now.toISOString()
  return {
    stepId: item.id,
    name: item.name,
    server: item.server,
    command: '',
    success: false,
    message: message || t('ipchange.executeFailed'),
    output: '',
    error: text,
    startTime: at,
    endTime: at,
    duration: 0,
  }
}

function asStepResult(answer: unknown, operation: string): StepResult {
  if (typeof answer !== 'object' || answer === null || typeof (answer as StepResult).success !== 'boolean') {
    throw new Error(`unexpected answer to ${operation}`)
  }
  return answer as StepResult
}

// Runs the step `id` of `items` (a no-op for an id not in the list) and settles once the row
// shows its outcome.
export function runStep(ctx: StepRunContext, phase: StepPhase, items: StepItem[], id: string): Promise<void> {
  const under = ctx.inFlight?.get(id)
  if (under) return under
  const item = items.find((i) => i.id === id)
  if (!item) return Promise.resolve()
  const inFlight = ctx.inFlight
  const run = (async () => {
    try {
      await runOnce(ctx, phase, item, id)
    } finally {
      inFlight?.delete(id)
    }
  })()
  inFlight?.set(id, run)
  return run
}

async function runOnce(ctx: StepRunContext, phase: StepPhase, item: StepItem, id: string): Promise<void> {
  item.status = 'running'
  const operation = operationFor(phase, id)
  try {
    const call = ctx.api.startStep(ctx.record(), id)
    ctx.onStarted?.(item, call.id)
    const result = asStepResult(await call.result, operation)
    item.result = result
    item.status = result.success ? (result.warning ? 'warning' : 'success') : 'failed'
  } catch (err) {
    item.result = replacementResult(item, err, ctx.t, ctx.now?.() ?? new Date())
    item.status = 'failed'
  } finally {
    ctx.onFinished?.(item)
  }
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// What the operator has asked of a run-all: a pause between steps, or its end after the step
// under way (the Stop control, going back to the form, logging out).
export interface RunAllControl {
  paused: () => boolean
  stopped: () => boolean
}

// The run-all of one phase as its table shows it. Kept by the console, not by the table, so
// that a table made anew (after a return to the form) still knows its run is under way.
export interface RunAllState {
  executing: boolean
  paused: boolean
  stopping: boolean
}

export const idleRunAll = (): RunAllState => ({ executing: false, paused: false, stopping: false })

export const controlOf = (state: RunAllState): RunAllControl => ({ paused: () => state.paused, stopped: () => state.stopping })

// Runs every item once, in list order, whatever the others did. Looks at the pause and stop
// flags before each step (every 500 ms while paused); a step that the catalogue says runs with
// the next one (5.7 with 5.8) starts together with it when they follow each other, and the run
// goes on once both have finished. A stop ends the run before the next step, also while paused.
export async function runAll(
  items: StepItem[],
  runOne: (id: string) => Promise<void>,
  control: RunAllControl | (() => boolean),
  sleep: (ms: number) => Promise<void> = wait,
): Promise<void> {
  const { paused, stopped } = typeof control === 'function' ? { paused: control, stopped: () => false } : control
  const ids = items.map((i) => i.id)
  for (let i = 0; i < ids.length; i++) {
    while (paused() && !stopped()) await sleep(500)
    if (stopped()) return
    const beside = catalogueStep(ids[i])?.runsWith
    if (beside && ids[i + 1] === beside) {
      await Promise.all([runOne(ids[i]), runOne(beside)])
      i++
      continue
    }
    await runOne(ids[i])
  }
}

export interface StepEffects {
  showSwitchPrompt: boolean
  moveToPhase: number | null
}

// The console's two reactions to a finished step: the switch prompt after the database update
// (or once all of phase 4 has succeeded), and phase 7 once all watchdogs are back.
export function effectsOf(phase: StepPhase, id: string, items: StepItem[]): StepEffects {
  const allSucceeded = items.every((i) => isPassed(i.status))
  return {
    showSwitchPrompt: phase === 4 && (id === '4.5' || allSucceeded),
    moveToPhase: phase === 6 && allSucceeded ? 7 : null,
  }
}
