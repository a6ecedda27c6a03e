// The console's five step tables as one piece: their rows, each phase's run-all, the steps whose
// call is under way (for their clocks and Cancel buttons) and the controls that start, pause,
// stop and cancel them. The rows outlive the tables: a return to the form makes the tables anew,
// and they must still show a run that is under way.
import { computed, reactive } from 'vue'
import { api as pageApi, type Api } from '../api'
import { debug, errorText, type Translate } from '../lib/helpers'
import { knownMinimumSeconds, STEP_PHASES, stepList, type StepItem, type StepPhase } from '../lib/steps'
import { controlOf, idleRunAll, runAll, runStep, type RunAllState, type StepRunContext } from '../lib/stepRunner'
import type { RunningStep } from '../lib/stepView'
import type { EndMode } from './useRunGuard'

export interface StepRunsOptions {
  // The record every step call carries; read at each start, so discovery's later values count.
  record: () => object
  t: Translate
  // Shows why a cancel could not be asked for.
  alert: (text: string) => Promise<void>
  // After each step of `phase` has shown its outcome, whether a button or a run-all started it.
  afterStep?: (phase: StepPhase, id: string) => void
  // After a phase's run-all has ended, however it ended.
  afterRunAll?: (phase: StepPhase) => void
  api?: Pick<Api, 'startStep' | 'cancelCall'>
}

export function useStepRuns(options: StepRunsOptions) {
  const api = options.api ?? pageApi
  const lists = reactive(Object.fromEntries(STEP_PHASES.map((p) => [p, stepList(p)])) as Record<StepPhase, StepItem[]>)
  const runs = reactive(Object.fromEntries(STEP_PHASES.map((p) => [p, idleRunAll()])) as Record<StepPhase, RunAllState>)
  const running = reactive<Record<string, RunningStep>>({})
  // The same runs by step id: a step started again while it runs joins the run under way.
  const inFlight = new Map<string, Promise<void>>()

  const executing = computed(() => STEP_PHASES.some((p) => runs[p].executing))
  const busy = computed(() => Object.keys(running).length > 0 || executing.value)

  function contextFor(phase: StepPhase): StepRunContext {
    return {
      record: options.record,
      api,
      t: options.t,
      inFlight,
      onStarted: (item, callId) => {
        debug(`执行步骤 ${item.id} (${item.server})`)
        running[item.id] = { callId, startedAt: Date.now(), minimumSeconds: knownMinimumSeconds(phase, item.id) }
      },
      onFinished: (item) => {
        debug(`步骤 ${item.id}: ${item.status}`)
        delete running[item.id]
      },
    }
  }

  async function executeStep(phase: StepPhase, id: string) {
    await runStep(contextFor(phase), phase, lists[phase], id)
    options.afterStep?.(phase, id)
  }

  async function executeAll(phase: StepPhase) {
    const run = runs[phase]
    run.executing = true
    try {
      await runAll(lists[phase], (id) => executeStep(phase, id), controlOf(run))
    } finally {
      run.executing = false
      run.paused = false
      run.stopping = false
      options.afterRunAll?.(phase)
    }
  }

  async function cancelStep(id: string) {
    const info = running[id]
    if (!info) return
    debug(`取消步骤 ${id}`)
    try {
      await api.cancelCall(info.callId)
    } catch (err) {
      await options.alert(`${options.t('ipchange.executeFailed')}: ${errorText(err)}`)
    }
  }

  // No run-all starts another step; with 'cancel' the steps under way are cancelled too,
  // otherwise they finish on their own and their rows show how they ended.
  function endRuns(mode: EndMode) {
    for (const phase of STEP_PHASES) if (runs[phase].executing) runs[phase].stopping = true
    if (mode === 'cancel') for (const id of Object.keys(running)) void cancelStep(id)
  }

  // Back at the form: every row pending again, its result kept. A step still finishing keeps
  // its row running; it shows its outcome when it ends.
  function resetStatuses() {
    for (const phase of STEP_PHASES) for (const item of lists[phase]) if (item.status !== 'running') item.status = 'pending'
  }

  const settled = () => Promise.allSettled([...inFlight.values()])

  return { lists, runs, running, executing, busy, executeStep, executeAll, cancelStep, endRuns, resetStatuses, settled }
}
