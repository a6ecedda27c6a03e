// Running steps: one step (its status course, its result or a replacement for a failed call),
// a whole phase in order with pauses between steps and 5.7/5.8 together, and what a finished
// step changes in the console. Free of Vue; the console passes its reactive lists in.
import type { Translate } from '../composables/useLocale'
import { operationFor, type StepItem, type StepPhase, type StepResult } from './steps'

// A started backend call: its identity (for cancelling) and its answer.
export interface StartedCall {
  id: string
  result: Promise<unknown>
}

export interface StepRunContext {
  record: () => object
  start: (name: string, ...args: unknown[]) => StartedCall
  t: Translate
  now?: () => Date
  onStarted?: (item: StepItem, callId: string) => void
  onFinished?: (item: StepItem) => void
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
export async function runStep(ctx: StepRunContext, phase: StepPhase, items: StepItem[], id: string): Promise<void> {
  const item = items.find((i) => i.id === id)
  if (!item) return
  item.status = 'running'
  const operation = operationFor(phase, id)
  try {
    const call = ctx.start(operation, ctx.record(), id)
    ctx.onStarted?.(item, call.id)
    const result = asStepResult(await call.result, operation)
    item.result = result
    item.status = result.success ? 'success' : 'failed'
  } catch (err) {
    item.result = replacementResult(item, err, ctx.t, ctx.now?.() ?? new Date())
    item.status = 'failed'
  } finally {
    ctx.onFinished?.(item)
  }
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// Runs every item once, in list order, whatever the others did. Looks at the pause flag before
// each step (every 500 ms while it is set); 5.7 and 5.8 start together when they follow each
// other, and the run goes on once both have finished.
export async function runAll(
  items: StepItem[],
  runOne: (id: string) => Promise<void>,
  isPaused: () => boolean,
  sleep: (ms: number) => Promise<void> = wait,
): Promise<void> {
  const ids = items.map((i) => i.id)
  for (let i = 0; i < ids.length; i++) {
    while (isPaused()) await sleep(500)
    if (ids[i] === '5.7' && ids[i + 1] === '5.8') {
      await Promise.all([runOne('5.7'), runOne('5.8')])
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
  const allSucceeded = items.every((i) => i.status === 'success')
  return {
    showSwitchPrompt: phase === 4 && (id === '4.5' || allSucceeded),
    moveToPhase: phase === 6 && allSucceeded ? 7 : null,
  }
}
