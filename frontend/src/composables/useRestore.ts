// Putting phase 1's copies back: the copies the change recorded (BackupCopies), one backup's
// restore (RestoreBackup) and all of them in the order that undoes the change, one after
// another, stopping at the first that is not put back. Each restore's result is a row of its
// own ("R1.2"), shown as a step's. The state belongs to the console.
import { computed, reactive } from 'vue'
import { api as pageApi } from '../api'
import type { Api, BackupCopies, BackupCopy, ChangeItem, Lenient } from '../api'
import { catalogueStep } from '../api/catalogue'
import { debug, errorText, type Translate } from '../lib/helpers'
import { replacementResult } from '../lib/stepRunner'
import { resultOf, rowStatus } from '../lib/resume'
import type { StepItem } from '../lib/steps'

// A restore's row: `name` is the catalogue key of the backup it puts back.
export interface RestoreRow extends StepItem {
  backupId: string
}

export interface RestoreUnderWay {
  backupId: string
  callId: string
  startedAt: number
}

export interface RestoreState {
  // Read leniently: a list the answer lacks is no copy.
  copies: Lenient<BackupCopies, 'copies' | 'order'> | null
  // Why the copies could not be listed.
  copiesError: string
  // The restores run, in the order they ran; a backup restored again keeps one row, its latest.
  rows: RestoreRow[]
  running: RestoreUnderWay | null
  // Restore all is under way; `stopping`: it ends before its next restore.
  runningAll: boolean
  stopping: boolean
  // Identity of the latest listing: an older answer is dropped.
  request: number
}

export const restoreId = (backupId: string) => `R${backupId}`
const RESTORE_ID = /^R(1\.\d+)$/

// The copies recorded for backup `backupId`.
export function copiesOf(state: Pick<RestoreState, 'copies'>, backupId: string): BackupCopy[] {
  const list = state.copies?.copies
  return Array.isArray(list) ? list.filter((c) => c.backupId === backupId) : []
}

// The backups to put back by Restore all, in the order that undoes the change.
export function undoOrder(state: Pick<RestoreState, 'copies'>): string[] {
  const order = state.copies?.order
  return Array.isArray(order) ? order.filter((id) => copiesOf(state, id).length > 0) : []
}

export const restoring = (state: Pick<RestoreState, 'running' | 'runningAll'>) => state.running !== null || state.runningAll

// Lists the copies afresh. A failure leaves no copy to restore from and says why.
export async function refreshCopies(state: RestoreState, record: object, api: Pick<Api, 'backupCopies'>): Promise<void> {
  const request = ++state.request
  try {
    const answer = await api.backupCopies(record)
    if (request !== state.request) return
    if (typeof answer !== 'object' || answer === null) throw new Error('unexpected answer to BackupCopies')
    state.copies = answer
    state.copiesError = ''
  } catch (err) {
    if (request !== state.request) return
    state.copies = null
    state.copiesError = errorText(err)
  }
}

// The row a restore of `backupId` shows its outcome in, put last.
function freshRow(state: RestoreState, backupId: string): RestoreRow {
  const id = restoreId(backupId)
  const at = state.rows.findIndex((r) => r.id === id)
  if (at >= 0) state.rows.splice(at, 1)
  const step = catalogueStep(backupId)
  state.rows.push({ id, backupId, name: step?.key ?? backupId, server: step?.server ?? '', status: 'running' })
  // The reactive row, so that the table follows its changes.
  return state.rows[state.rows.length - 1]
}

export interface RestoreContext {
  record: () => object
  api: Pick<Api, 'startRestore'>
  t: Translate
  now?: () => Date
}

// Puts back backup `backupId`'s copies and shows the outcome in its row; a call that failed
// becomes a failed result with the failure's text.
export async function restoreOne(state: RestoreState, ctx: RestoreContext, backupId: string): Promise<void> {
  if (state.running) return
  const row = freshRow(state, backupId)
  state.running = { backupId, callId: '', startedAt: Date.now() }
  try {
    const call = ctx.api.startRestore(ctx.record(), backupId)
    state.running.callId = call.id
    const result = await call.result
    if (typeof result !== 'object' || result === null || typeof result.success !== 'boolean') throw new Error('unexpected answer to RestoreBackup')
    row.result = result
    row.status = result.success ? 'success' : 'failed'
  } catch (err) {
    row.result = replacementResult(row, err, ctx.t, ctx.now?.() ?? new Date())
    row.status = 'failed'
  } finally {
    state.running = null
  }
}

// Every backup with copies, in undo order, one after another, until one is not put back: files
// put back over a database left new (or the other way) would be the half-changed cluster a
// restore is there to end. A stop (going back to the form, logging out) ends it before its next
// restore too.
export async function restoreAll(state: RestoreState, ctx: RestoreContext, order: string[] = undoOrder(state)): Promise<void> {
  if (restoring(state)) return
  state.runningAll = true
  state.stopping = false
  try {
    for (const backupId of order) {
      if (state.stopping) break
      await restoreOne(state, ctx, backupId)
      if (state.rows.find((r) => r.id === restoreId(backupId))?.status !== 'success') break
    }
  } finally {
    state.runningAll = false
    state.stopping = false
  }
}

// The restores a resumed change's journal holds, as their rows.
export function restoredRows(items: ChangeItem[]): RestoreRow[] {
  const rows: RestoreRow[] = []
  for (const item of items) {
    const m = RESTORE_ID.exec(item.id)
    if (!m) continue
    const step = catalogueStep(m[1])
    const row = { id: item.id, backupId: m[1], name: step?.key ?? m[1], server: step?.server ?? item.server }
    rows.push({ ...row, status: rowStatus(item.state), result: resultOf(item, row) })
  }
  return rows
}

// The copies a restore writes back, one line each: "CM: /home/env/config.ini ← /tmp/cm_config_….ini".
export const copyLines = (copies: BackupCopy[]) => copies.map((c) => `${c.server}: ${c.target} ← ${c.copy}`).join('\n')

// "1.2 Backup CM config.ini"
const backupName = (backupId: string, t: Translate) => {
  const step = catalogueStep(backupId)
  return step ? `${backupId} ${t(`ipchange.${step.key}`)}` : backupId
}

export type Confirm = (text: string) => Promise<boolean>

// Asks first, naming what will be overwritten with which copy; answers whether it ran.
export async function askRestoreOne(state: RestoreState, ctx: RestoreContext, backupId: string, confirm: Confirm): Promise<boolean> {
  const copies = copiesOf(state, backupId)
  if (restoring(state) || copies.length === 0) return false
  const text = ctx.t('restore.confirmOne', { backup: backupName(backupId, ctx.t), copies: copyLines(copies) })
  if (!(await confirm(text)) || restoring(state)) return false
  await restoreOne(state, ctx, backupId)
  return true
}

// Asks first, listing the backups in the order they will be put back; answers whether it ran.
export async function askRestoreAll(state: RestoreState, ctx: RestoreContext, confirm: Confirm): Promise<boolean> {
  const order = undoOrder(state)
  if (restoring(state) || order.length === 0) return false
  const list = order.map((id, i) => `${i + 1}. ${backupName(id, ctx.t)}`).join('\n')
  // What has no copy is said before anything is put back: a change without its dump keeps the
  // database as it is.
  const all = Array.isArray(state.copies?.order) ? state.copies.order : []
  const missing = all.filter((id) => !order.includes(id)).map((id) => backupName(id, ctx.t))
  let text = ctx.t('restore.confirmAll', { backups: list })
  if (missing.length > 0) text += '\n\n' + ctx.t('restore.notRecorded', { backups: missing.join(', ') })
  if (!(await confirm(text)) || restoring(state)) return false
  await restoreAll(state, ctx, order)
  return true
}

export interface RestoreOptions {
  record: () => object
  t: Translate
  confirm: Confirm
  // Shows why a cancel could not be asked for.
  alert: (text: string) => Promise<void>
  // A step of the console runs: nothing is put back meanwhile. Read as reactive state (the
  // console's step runs), so that the restores' controls follow it.
  stepping: () => boolean
  api?: Pick<Api, 'backupCopies' | 'startRestore' | 'cancelCall'>
}

// Phase 1's copies and what was put back from them, owned by the console: the state its panel
// draws and the controls that list, put back and cancel. Restores are asked first, never start
// while a step runs, and run one at a time.
export function useRestore(options: RestoreOptions) {
  const api = options.api ?? pageApi
  const state = reactive<RestoreState>({ copies: null, copiesError: '', rows: [], running: null, runningAll: false, stopping: false, request: 0 })
  const ctx: RestoreContext = { record: options.record, api, t: options.t }
  const blocked = computed(() => options.stepping() || restoring(state))

  const refresh = () => refreshCopies(state, options.record(), api)
  const copiesFor = (backupId: string) => copiesOf(state, backupId).length

  function askOne(backupId: string) {
    if (blocked.value) return
    void askRestoreOne(state, ctx, backupId, options.confirm)
  }

  function askAll() {
    if (blocked.value) return
    void askRestoreAll(state, ctx, options.confirm)
  }

  async function cancel() {
    const under = state.running
    if (!under?.callId) return
    debug(`取消恢复 R${under.backupId}`)
    try {
      await api.cancelCall(under.callId)
    } catch (err) {
      await options.alert(`${options.t('ipchange.executeFailed')}: ${errorText(err)}`)
    }
  }

  // Restore all starts no further restore; the one under way finishes.
  function stop() {
    if (state.runningAll) state.stopping = true
  }

  // A resumed change's restores, back as their rows.
  function resume(items: ChangeItem[]) {
    state.rows = restoredRows(items)
  }

  return { state, blocked, refresh, copiesFor, askOne, askAll, cancel, stop, resume }
}
