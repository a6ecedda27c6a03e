// How a step row shows its status, and the clock of a running step: the seconds it has run
// and, for a step known to take a while (the restart phase's wait and pauses), how long it
// has still to go at least.
import type { Translate } from './helpers'

export interface StatusView {
  icon: string
  key: string
  tone: string
  // A text the status carries as its tooltip.
  hintKey?: string
}

const VIEWS: Record<string, StatusView> = {
  pending: { icon: '⏳', key: 'ipchange.statusPending', tone: 'text-gray-500 dark:text-gray-400' },
  running: { icon: '🔄', key: 'ipchange.statusRunning', tone: 'text-blue-600 dark:text-blue-400' },
  success: { icon: '✅', key: 'common.success', tone: 'text-green-600 dark:text-green-400' },
  // A best-effort step whose command failed: the change went on, its error is in the details.
  warning: { icon: '⚠️', key: 'ipchange.statusWarning', tone: 'text-amber-700 dark:text-amber-300', hintKey: 'ipchange.warningHint' },
  failed: { icon: '❌', key: 'common.failed', tone: 'text-red-600 dark:text-red-400' },
  // Started in a run of the program that ended before the step did (a resumed change): neither
  // success nor failure, the server has to be looked at first.
  interrupted: { icon: '⚠️', key: 'ipchange.statusInterrupted', tone: 'text-amber-700 dark:text-amber-300', hintKey: 'ipchange.interruptedHint' },
  // Passed over by the operator's choice, recorded in the journal.
  skipped: { icon: '⏭️', key: 'ipchange.statusSkipped', tone: 'text-gray-600 dark:text-gray-300', hintKey: 'ipchange.skippedHint' },
}

// Any other value shows as pending.
export function statusView(status: string): StatusView {
  return VIEWS[status] ?? VIEWS.pending
}

// A status as its row shows it: the colour, the icon with its name, and its tooltip ('' for none).
export interface ShownStatus {
  tone: string
  text: string
  hint: string
}

export function shownStatus(status: string, t: Translate): ShownStatus {
  const view = statusView(status)
  return { tone: view.tone, text: `${view.icon} ${t(view.key)}`, hint: view.hintKey ? t(view.hintKey) : '' }
}

export interface RunningStep {
  callId: string
  startedAt: number
  minimumSeconds: number
}

export function runningClock(step: RunningStep, now: number, t: Translate): string {
  const elapsed = Math.max(0, Math.floor((now - step.startedAt) / 1000))
  const text = t('ipchange.elapsed', { seconds: elapsed })
  const left = step.minimumSeconds - elapsed
  return left > 0 ? `${text} · ${t('ipchange.remaining', { seconds: left })}` : text
}
