// The console's course, apart from its drawing: the form and then the console, the change it
// records in the journal (begun, resumed, left), which phase shows and which comes next after a
// step, the switch prompt, the restores of phase 1's copies, and how a run ends when the
// operator goes back or logs out. Phase 2, the switch, the viewer, phase 4's changes and
// phase 7 keep their answers here, so they outlive their panels.
import { computed, onBeforeUnmount, ref, shallowRef, watch } from 'vue'
import { api, type ChangeView } from '../api'
import { useLocale } from './useLocale'
import { useMessageBox } from './useMessageBox'
import { useNow } from './useNow'
import { registerRunGuard, type EndMode } from './useRunGuard'
import { browserStorage, writeKey } from './storage'
import { cancelAll, useActivities } from './useActivities'
import { useChecks } from './useChecks'
import { useIpSwitch } from './useIpSwitch'
import { useViewer } from './useViewer'
import { useValidationRun } from './useValidationRun'
import { useChangeDiff } from './useChangeDiff'
import { useRestore } from './useRestore'
import { useDiscovery } from './useDiscovery'
import { useStepRuns } from './useStepRuns'
import { useChangeJournal } from './useChangeJournal'
import { blankPasswords, forgetPasswords, keptPasswords, LOCAL_COPY_KEY, localCopyText, type IPChangeRecord } from '../lib/ipchangeConfig'
import { restoreSteps, resumePhase, switchPending } from '../lib/resume'
import { discoveredFacts } from '../lib/discovery'
import { PHASES, STEP_PHASES, type StepPhase } from '../lib/steps'
import { effectsOf } from '../lib/stepRunner'
import { checksMark, stepPhaseMark, validationMark, type PhaseMark } from '../lib/phaseMarks'
import { debug, errorText } from '../lib/helpers'

export type ViewPhase = 'config' | 'execution'

export function useIPChange() {
  const { t } = useLocale()
  const { alertBox, confirmBox, choiceBox } = useMessageBox()

  const viewPhase = ref<ViewPhase>('config')
  const currentPhase = ref(1)
  // The form's own record object: the console works on it and adds to it.
  const record = shallowRef<IPChangeRecord | null>(null)
  const showSwitchPrompt = ref(false)

  const checks = useChecks()
  const switching = useIpSwitch()
  const viewer = useViewer()
  const validation = useValidationRun()
  // Phase 4's preview and what it changed.
  const changeDiff = useChangeDiff()
  // Calls other than steps that are under way, for their clocks and Cancel buttons.
  const activities = useActivities()

  const recordOrEmpty = () => record.value ?? {}

  // What a finished step leads to: the switch prompt, the next phase; phase 1's copies are
  // listed again when its steps finish (once at the end of its run-all).
  const steps = useStepRuns({
    record: recordOrEmpty,
    t,
    alert: (text) => alertBox(text),
    afterStep: (phase, id) => {
      if (phase === 1 && !steps.runs[1].executing) void restores.refresh()
      const effects = effectsOf(phase, id, steps.lists[phase])
      if (effects.showSwitchPrompt) showSwitchPrompt.value = true
      if (effects.moveToPhase !== null) currentPhase.value = effects.moveToPhase
    },
    afterRunAll: (phase) => {
      if (phase === 1) void restores.refresh()
    },
  })
  const { lists, runs, running } = steps

  // Phase 1's copies and what was put back from them.
  const restores = useRestore({
    record: recordOrEmpty,
    t,
    confirm: (text) => confirmBox(text, { destructive: true }),
    alert: (text) => alertBox(text),
    stepping: () => steps.busy.value,
  })
  const restore = restores.state

  const discovery = useDiscovery({ activities, t, alert: alertBox })

  const now = useNow(() => Object.keys(running).length > 0 || Object.keys(activities).length > 0 || restore.running !== null)

  const journal = useChangeJournal({ t, alert: (text) => alertBox(text) })
  const { changeId, changeHeld, resumed } = journal
  // Made anew to read the record that a resume put into the local copy.
  const formKey = ref(0)

  // Resume: the change's record goes into the form without any password (the operator types
  // them again), its steps into the console's rows; Next Step opens the console where it stopped.
  function resume(view: ChangeView) {
    journal.takeOver(view)
    restoreSteps(view.items, lists)
    restores.resume(view.items)
    forgetPasswords(keptPasswords)
    try {
      if (view.record !== null) writeKey(browserStorage(), LOCAL_COPY_KEY, localCopyText(view.record))
    } catch (err) {
      debug(`cannot keep the resumed record: ${errorText(err)}`)
    }
    formKey.value++
    debug(`继续变更 ${view.id}`)
  }

  // The console opens on a change of the journal; a resumed one where it stopped. Answers false
  // when the console must not open.
  async function openChange(handedOn: IPChangeRecord): Promise<boolean> {
    const view = await journal.open(handedOn)
    if (view === false) return false
    if (view) {
      currentPhase.value = resumePhase(view)
      showSwitchPrompt.value = switchPending(view)
    }
    return true
  }

  // Validation that passed completed the change when every step is done or was passed over: the
  // backend closed its journal and let it go. Otherwise the change stays unfinished and held, and
  // the operator is told which steps keep it from being done.
  watch(
    () => validation.answer?.success === true,
    async (passed) => {
      if (!passed || !journal.changeId.value) return
      try {
        const view = await api.readChange(journal.changeId.value)
        if (view.state === 'completed') {
          journal.completed()
          return
        }
        await alertBox(t('change.completedWithFailures', { steps: (view.notDone ?? []).join(', ') }))
      } catch (err) {
        debug(`cannot read the change after validation: ${errorText(err)}`)
      }
    },
  )

  // The form's Next Step: discovery first, then the console on the change.
  async function enterConsole(handedOn: IPChangeRecord) {
    if (discovery.discovering.value) return
    record.value = handedOn
    await discovery.discoverFirst(handedOn, async () => {
      if (await openChange(handedOn)) {
        viewPhase.value = 'execution'
        // The copies phase 1 recorded, listed when the console opens.
        void restores.refresh()
      }
    })
  }

  const discoverAgain = () => discovery.discoverAgainNow(record.value)

  // The running steps and restore as the operator knows them ("1.3 Backup SBC config.ini").
  const stepNames = new Map(STEP_PHASES.flatMap((p) => lists[p].map((i) => [i.id, i] as const)))
  function runningSteps(): string[] {
    const names = Object.keys(running).map((id) => {
      const item = stepNames.get(id)
      return item ? `${id} ${t(`ipchange.${item.name}`)}` : id
    })
    const under = restore.running
    if (under) {
      const putBack = stepNames.get(under.backupId)
      names.push(putBack ? `R${under.backupId} ${t(`restore.${putBack.name}`)}` : `R${under.backupId}`)
    }
    return names
  }
  const executing = () => steps.executing.value || restore.runningAll

  // Ends the run: no run-all (nor Restore all) starts another step; with 'cancel' the steps
  // under way are cancelled too, otherwise they finish on their own and their rows show how
  // they ended.
  function endRun(mode: EndMode) {
    steps.endRuns(mode)
    restores.stop()
    if (mode === 'cancel') void restores.cancel()
  }

  const unregister = registerRunGuard({ runningSteps, executing, end: endRun })

  // What going back (or logging out) does to a run under way, asked before anything changes.
  // Answers false when the operator stays.
  async function endRunFirst(question: string): Promise<boolean> {
    const names = runningSteps()
    if (names.length > 0) {
      const answer = await choiceBox(
        `${question}\n\n${t('ipchange.stepsStillRunning', { steps: names.join(', ') })}`,
        [
          { key: 'cancel', labelKey: 'common.cancel', tone: 'outline' },
          { key: 'finish', labelKey: 'ipchange.letStepsFinish', tone: 'outline' },
          { key: 'stop', labelKey: 'ipchange.cancelRunningSteps', tone: 'destructive' },
        ],
        { focus: 'cancel', cancelKey: 'cancel' },
      )
      if (answer === 'cancel') return false
      endRun(answer === 'stop' ? 'cancel' : 'finish')
      return true
    }
    const extra = executing() ? `\n\n${t('ipchange.runAllEnds')}` : ''
    if (!(await confirmBox(`${question}${extra}`, { destructive: true }))) return false
    endRun('finish')
    return true
  }

  // The servers answer at their new addresses: the restarts come next.
  function switched() {
    showSwitchPrompt.value = false
    currentPhase.value = 5
  }

  async function backToConfig() {
    if (!(await endRunFirst(t('ipchange.confirmBackToConfig')))) return
    viewPhase.value = 'config'
    currentPhase.value = 1
    steps.resetStatuses()
    showSwitchPrompt.value = false
  }

  function showPhase(phase: number) {
    currentPhase.value = phase
  }

  // Logout discards the console: nothing it started may go on in its name, and the record with
  // its passwords must not outlive it in a pending call's closure.
  onBeforeUnmount(() => {
    unregister()
    endRun('finish')
    void cancelAll(activities)
    if (record.value) blankPasswords(record.value)
    record.value = null
    // The change stays unfinished in its journal for the next login; steps still finishing are
    // recorded first.
    void steps
      .settled()
      .then(() => journal.leave())
      .catch(() => {})
  })

  const facts = computed(() => discoveredFacts(record.value))

  const marks = computed(() => {
    const out: Record<number, PhaseMark> = {}
    for (const { number } of PHASES) {
      if (number === 2) out[number] = checksMark(checks)
      else if (number === 7) out[number] = validationMark(validation)
      else out[number] = stepPhaseMark(lists[number as StepPhase])
    }
    return out
  })

  // The operator passes over a step or check that did not end well: asked first, then recorded in
  // the change's journal, so the change can complete without it.
  async function skipItem(id: string, name: string): Promise<boolean> {
    if (!(await confirmBox(t('ipchange.confirmSkip', { step: name })))) return false
    try {
      await api.skipStep(id)
      return true
    } catch (err) {
      await alertBox(`${t('ipchange.skipFailed')}: ${errorText(err)}`)
      return false
    }
  }
  async function skipStep(phase: StepPhase, id: string) {
    const item = lists[phase].find((i) => i.id === id)
    if (!item || !(await skipItem(id, `${id} ${t(`ipchange.${item.name}`)}`))) return
    item.status = 'skipped'
    const effects = effectsOf(phase, id, lists[phase])
    if (effects.showSwitchPrompt) showSwitchPrompt.value = true
    if (effects.moveToPhase !== null) currentPhase.value = effects.moveToPhase
  }
  async function skipCheck(id: 'dns' | 'timesync') {
    const name = t(`change.${id}`)
    if (!(await skipItem(id, name))) return
    if (id === 'dns') checks.dnsSkipped = true
    else checks.clockSkipped = true
  }

  return {
    // where the operator is
    viewPhase,
    currentPhase,
    showPhase,
    record,
    facts,
    marks,
    now,
    // the change in the journal
    changeId,
    changeHeld,
    resumed,
    formKey,
    resume,
    enterConsole,
    backToConfig,
    // discovery
    discovering: discovery.discovering,
    rediscovering: discovery.rediscovering,
    discoverAgain,
    cancelDiscovery: discovery.cancelDiscovery,
    // the step tables
    lists,
    runs,
    running,
    busyStepping: steps.busy,
    executeStep: steps.executeStep,
    executeAll: steps.executeAll,
    cancelStep: steps.cancelStep,
    skipStep,
    skipCheck,
    // the switch
    showSwitchPrompt,
    switched,
    // phase 1's copies
    restore,
    restoreBlocked: restores.blocked,
    copiesFor: restores.copiesFor,
    askRestore: restores.askOne,
    askRestoreAll: restores.askAll,
    cancelRestore: restores.cancel,
    // the panels' kept answers
    checks,
    switching,
    viewer,
    validation,
    changeDiff,
    activities,
  }
}
