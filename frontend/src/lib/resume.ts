// Going on with a change the journal holds: what the resume box offers, how the change's items
// come back as the console's step rows, and the phase the console opens at. Free of Vue; the
// console passes its reactive lists in.
import type { ChangeItem, ChangeSummary, ChangeView } from '../api'
import type { Translate } from './helpers'
import { STEP_PHASES, stepList, type StepItem, type StepPhase, type StepResult } from './steps'
import { catalogueStep } from '../api/catalogue'

// The console's step ids by phase, as the catalogue has them.
const STEP_IDS = Object.fromEntries(STEP_PHASES.map((p) => [p, stepList(p).map((s) => s.id)])) as Record<StepPhase, string[]>

// A journal item's state as a step row shows it. A cancelled step failed as far as the row goes
// (its message says it was cancelled); an interrupted one has its own status: nobody knows
// whether its command ran.
export function rowStatus(state: string): string {
  switch (state) {
    case 'success':
      return 'success'
    case 'warning':
      return 'warning'
    case 'failed':
    case 'cancelled':
      return 'failed'
    case 'interrupted':
    case 'running':
      return 'interrupted'
    // A restore put back what it had changed: it is to run again.
    case 'undone':
      return 'pending'
    default:
      return 'pending'
  }
}

const seconds = (from: string, to: string) => {
  const a = Date.parse(from)
  const b = Date.parse(to)
  return Number.isFinite(a) && Number.isFinite(b) && b >= a ? (b - a) / 1000 : 0
}

// The step's result as its Details show it, from what the journal kept (which has no output).
export function resultOf(item: ChangeItem, step: Pick<StepItem, 'name' | 'server'>): StepResult {
  return {
    stepId: item.id,
    name: step.name,
    server: item.server || step.server,
    command: item.command ?? '',
    success: item.state === 'success' || item.state === 'warning',
    message: item.message ?? '',
    // A journal written before the parts were kept has none: its message shows as it came.
    ...(item.messageParts?.length ? { messageParts: item.messageParts } : {}),
    output: '',
    error: item.error ?? '',
    startTime: item.started ?? '',
    endTime: item.ended ?? '',
    duration: seconds(item.started ?? '', item.ended ?? ''),
    ...(item.state === 'warning' ? { warning: true } : {}),
  }
}

// Puts every console step's latest run into its row, in place: status and result; a step the
// journal does not know is pending.
export function restoreSteps(items: ChangeItem[], lists: Record<StepPhase, StepItem[]>): void {
  const byId = new Map(items.map((i) => [i.id, i]))
  for (const phase of STEP_PHASES) {
    for (const row of lists[phase]) {
      const item = byId.get(row.id)
      if (!item) {
        row.status = 'pending'
        delete row.result
        continue
      }
      row.status = rowStatus(item.state)
      row.result = resultOf(item, row)
    }
  }
}

const succeeded = (view: Pick<ChangeView, 'items'>, id: string) => view.items.some((i) => i.id === id && i.state === 'success')

// Whether the servers were already switched to their new addresses.
export const switchDone = (view: Pick<ChangeView, 'items'>) => succeeded(view, 'switch')

// The switch prompt shows once the database update ran and the switch has not been made.
export const switchPending = (view: Pick<ChangeView, 'items'>) => succeeded(view, '4.5') && !switchDone(view)

// The phase the console opens at: the one of the item the change stopped at; after the switch
// (made at the end of phase 4) the restarts of phase 5 come next, and after phase 6 has all
// succeeded, validation.
export function resumePhase(view: Pick<ChangeView, 'items' | 'stoppedAt'>): number {
  const stopped = view.items.find((i) => i.id === view.stoppedAt)
  if (!stopped) return 1
  if (stopped.id === 'switch') return stopped.state === 'success' ? 5 : 4
  if (stopped.phase <= 0) return 1
  if (stopped.phase === 6) {
    const six = view.items.filter((i) => i.phase === 6)
    if (STEP_IDS[6].every((id) => six.some((i) => i.id === id && (i.state === 'success' || i.state === 'warning')))) return 7
  }
  return Math.min(Math.max(stopped.phase, 1), 7)
}

const OTHER_ITEMS = ['discovery', 'dns', 'timesync', 'switch', 'validation']

// An item's name for the operator: "3.2.4 Stop the SBC (SBC)" for a step, "R1.8 Restore CM
// Database (CM)" for a backup put back, the check's name for the others.
export function itemName(id: string, t: Translate): string {
  if (!id) return t('change.stoppedNowhere')
  if (OTHER_ITEMS.includes(id)) return t(`change.${id}`)
  const restored = /^R(1\.\d+)$/.exec(id)
  const step = catalogueStep(restored ? restored[1] : id)
  if (!step) return id
  return `${id} ${t(restored ? `restore.${step.key}` : `ipchange.${step.key}`)} (${step.server})`
}

const STATE_KEYS: Record<string, string> = {
  success: 'change.stateSuccess',
  warning: 'change.stateWarning',
  undone: 'change.stateUndone',
  failed: 'change.stateFailed',
  cancelled: 'change.stateCancelled',
  interrupted: 'change.stateInterrupted',
  running: 'change.stateRunning',
}

export const stateText = (state: string, t: Translate) => (STATE_KEYS[state] ? t(STATE_KEYS[state]) : state)

// A journal's time (RFC 3339) in the operator's language and time zone; the text itself when it
// is no time.
export function changeTime(iso: string, locale: string): string {
  const at = Date.parse(iso)
  if (!Number.isFinite(at)) return iso
  return new Date(at).toLocaleString(locale === 'zh' ? 'zh-CN' : 'en-GB', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  })
}

// What the resume box shows: nothing, or the newest unfinished change (with how many others
// there are) and whether another program holds it, which leaves only View.
export type ResumeOffer = { kind: 'none' } | { kind: 'change'; change: ChangeSummary; more: number; held: boolean }

export function resumeOffer(list: ChangeSummary[] | null | undefined): ResumeOffer {
  const open = (Array.isArray(list) ? list : []).filter((c) => c && c.state === 'unfinished')
  if (open.length === 0) return { kind: 'none' }
  // Newest first, as the backend lists them; sorted again so the box never depends on it.
  const sorted = [...open].sort((a, b) => (a.id < b.id ? 1 : a.id > b.id ? -1 : 0))
  const change = sorted[0]
  return { kind: 'change', change, more: sorted.length - 1, held: change.heldBy !== null && change.heldBy !== undefined }
}
