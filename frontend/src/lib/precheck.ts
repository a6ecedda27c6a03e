// The page's server pre-check: which server records go to RunPreCheckAll for the servers the
// operator picked (the same records the form's connection test uses: new public addresses,
// the Hub through a copy of the SBC), and a lenient reading of the answer for the view.
// Everything read from the answer stays plain text; the view never renders it as markup.
import type { IPChangeRecord, ServerRecord } from './ipchangeConfig'
import { connectionTestTargets, type ServerLabel } from './connectionTest'
import type { FixFile, FixView as ProgramFixView, PreCheckItem } from '../api'
import { readMessageParts, type MessagePart } from './messageText'

export const PRECHECK_LABELS: readonly ServerLabel[] = ['CM', 'SBC', 'Proxy', 'Hub']

// The map label -> server record for the picked servers, each a copy made now, in form order.
export function precheckTargets(record: IPChangeRecord, picked: readonly string[]): Record<string, ServerRecord> {
  const out: Record<string, ServerRecord> = {}
  for (const { label, server } of connectionTestTargets(record)) if (picked.includes(label)) out[label] = server
  return out
}

export type ItemStatus = 'success' | 'warning' | 'error' | 'info'

// An item as the backend sends it, read leniently and without the fix fields the view never shows.
export type PreCheckItemView = Omit<PreCheckItem, 'autoFix' | 'fixMessage'>

export interface PreCheckServerView {
  label: string
  serverType: string
  serverName: string
  success: boolean
  totalItems: number
  passedItems: number
  items: PreCheckItemView[]
  startTime: string
  endTime: string
  duration: number
  // A record without any item: the server could not be reached, so no check ran.
  unreachable: boolean
}

export interface TimeSyncItemView {
  serverType: string
  serverName: string
  time: string
  error: string
}

export interface TimeSyncView {
  success: boolean
  items: TimeSyncItemView[]
  maxDiff: number
  message: string
  messageParts?: MessagePart[]
}

export interface PreCheckView {
  success: boolean
  summary: string
  servers: PreCheckServerView[]
  timeSync: TimeSyncView
}

function obj(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {}
}
function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}
function int(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : 0
}
function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : []
}

function item(value: unknown): PreCheckItemView {
  const r = obj(value)
  const messageParts = readMessageParts(r.messageParts)
  return {
    id: int(r.id),
    name: text(r.name),
    status: text(r.status),
    message: text(r.message),
    ...(messageParts ? { messageParts } : {}),
    output: text(r.output),
    required: r.required === true,
    error: text(r.error),
  }
}

function server(label: string, value: unknown): PreCheckServerView {
  const r = obj(value)
  const items = list(r.items).map(item)
  return {
    label,
    serverType: text(r.serverType),
    serverName: text(r.serverName),
    success: r.success === true,
    totalItems: int(r.totalItems),
    passedItems: int(r.passedItems),
    items,
    startTime: text(r.startTime),
    endTime: text(r.endTime),
    duration: int(r.duration),
    unreachable: items.length === 0,
  }
}

// The answer's map comes in whatever order the program keeps it; the view lists the servers in
// form order, then any other label in the answer's order.
function labelOrder(a: string, b: string): number {
  const rank = (l: string) => {
    const i = PRECHECK_LABELS.indexOf(l as ServerLabel)
    return i < 0 ? PRECHECK_LABELS.length : i
  }
  return rank(a) - rank(b)
}

export function readPreCheckAnswer(answer: unknown): PreCheckView {
  const r = obj(answer)
  const ts = obj(r.timeSync)
  const labels = Object.keys(obj(r.servers)).sort(labelOrder)
  const clockParts = readMessageParts(ts.messageParts)
  return {
    success: r.success === true,
    summary: text(r.summary),
    servers: labels.map((l) => server(l, obj(r.servers)[l])),
    timeSync: {
      success: ts.success === true,
      items: list(ts.items).map((v) => {
        const i = obj(v)
        return { serverType: text(i.serverType), serverName: text(i.serverName), time: text(i.time), error: text(i.error) }
      }),
      maxDiff: int(ts.maxDiff),
      message: text(ts.message),
      ...(clockParts ? { messageParts: clockParts } : {}),
    },
  }
}

export interface ItemStatusView {
  key: string
  tone: string
}

const STATUS_VIEWS: Record<ItemStatus, ItemStatusView> = {
  success: { key: 'precheck.statusSuccess', tone: 'bg-green-100 text-green-800 dark:bg-green-900/40 dark:text-green-300' },
  warning: { key: 'precheck.statusWarning', tone: 'bg-amber-100 text-amber-800 dark:bg-amber-900/40 dark:text-amber-300' },
  error: { key: 'precheck.statusError', tone: 'bg-red-100 text-red-800 dark:bg-red-900/40 dark:text-red-300' },
  info: { key: 'precheck.statusInfo', tone: 'bg-blue-100 text-blue-800 dark:bg-blue-900/40 dark:text-blue-300' },
}
const UNKNOWN_STATUS: ItemStatusView = { key: 'precheck.statusUnknown', tone: 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300' }

// A status the program does not give is shown as unknown rather than passed off as one it knows.
export function itemStatusView(status: string): ItemStatusView {
  return Object.hasOwn(STATUS_VIEWS, status) ? STATUS_VIEWS[status as ItemStatus] : UNKNOWN_STATUS
}

// The connection error of a server no check could reach. The pre-check's own record of it
// carries none, but the clock check that follows connects to the same server with the same
// login, and its item for that server says why it failed.
export function unreachableReason(view: PreCheckView, label: string): string {
  return view.timeSync.items.find((i) => i.serverType === label && i.error !== '')?.error ?? ''
}

export interface TimeSyncLine {
  key: string
  name: string
  time: string
  error: string
}

// The clock lines in form order, each server named by its label and the address the check
// used; the Hub by its inside address, since it has no public one.
export function timeSyncLines(view: PreCheckView, record: IPChangeRecord): TimeSyncLine[] {
  const targets = new Map(
    connectionTestTargets(record).map(({ label, server }) => [label as string, label === 'Hub' ? server.privateIP : server.publicIP]),
  )
  const rank = (label: string) => {
    const i = PRECHECK_LABELS.indexOf(label as ServerLabel)
    return i < 0 ? PRECHECK_LABELS.length : i
  }
  return view.timeSync.items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => rank(a.item.serverType) - rank(b.item.serverType) || a.i - b.i)
    .map(({ item }) => {
      const address = targets.get(item.serverType)
      return {
        key: item.serverType,
        name: address !== undefined ? (address ? `${item.serverType} (${address})` : item.serverType) : item.serverName || item.serverType,
        time: item.time,
        error: item.error,
      }
    })
}

// With fewer than two clocks read nothing was compared.
export function timeSyncNotChecked(view: PreCheckView): boolean {
  const items = view.timeSync.items
  return items.length >= 2 && items.filter((i) => i.error === '').length < 2
}

// --- The fixes ------------------------------------------------------------------------------

// The program's records of a fix (see api/generated/contract.ts), each with the key the view
// picks it by.
export type FixFileView = FixFile

export interface FixView extends ProgramFixView {
  key: string
}

export interface FixPlanView {
  stamp: string
  precheck: PreCheckView
  fixes: FixView[]
  withoutFix: string[]
}

export const fixKey = (server: string, check: string) => `${server}/${check}`

function fixFile(value: unknown): FixFileView {
  const r = obj(value)
  return { path: text(r.path), exists: r.exists === true, copy: text(r.copy), diff: text(r.diff), error: text(r.error) }
}

export function readFixPlan(answer: unknown): FixPlanView {
  const r = obj(answer)
  const fixes = list(r.fixes).map((v): FixView => {
    const f = obj(v)
    return {
      key: fixKey(text(f.server), text(f.check)),
      server: text(f.server),
      serverName: text(f.serverName),
      check: text(f.check),
      checkId: int(f.checkId),
      status: text(f.status),
      message: text(f.message),
      title: text(f.title),
      byNameOnly: f.byNameOnly === true,
      script: text(f.script),
      command: text(f.command),
      files: list(f.files).map(fixFile),
    }
  })
  const rank = (l: string) => {
    const i = PRECHECK_LABELS.indexOf(l as ServerLabel)
    return i < 0 ? PRECHECK_LABELS.length : i
  }
  return {
    stamp: text(r.stamp),
    precheck: readPreCheckAnswer(r.precheck),
    // Servers in form order, each server's fixes in the order of the program's table.
    fixes: fixes
      .map((f, i) => ({ f, i }))
      .sort((a, b) => rank(a.f.server) - rank(b.f.server) || a.i - b.i)
      .map(({ f }) => f),
    withoutFix: list(r.withoutFix).map(text),
  }
}

// "Pick all": every fix but those that widen what a login may do.
export function pickAll(plan: FixPlanView): string[] {
  return plan.fixes.filter((f) => !f.byNameOnly).map((f) => f.key)
}

// What the program is asked to run: the picked fixes of the plan, under its stamp, in its order.
export function fixRequest(plan: FixPlanView, picked: readonly string[]): { stamp: string; fixes: Array<{ server: string; check: string }> } {
  return {
    stamp: plan.stamp,
    fixes: plan.fixes.filter((f) => picked.includes(f.key)).map((f) => ({ server: f.server, check: f.check })),
  }
}

export interface FixOutcomeView {
  key: string
  server: string
  serverName: string
  check: string
  title: string
  fixed: boolean
  before: PreCheckItemView
  after: PreCheckItemView
  copies: Array<{ path: string; copy: string }>
  output: string
  error: string
  startTime: string
  endTime: string
}

export interface FixRecordView {
  stamp: string
  success: boolean
  startTime: string
  endTime: string
  fixes: FixOutcomeView[]
}

export function readFixRecord(answer: unknown): FixRecordView {
  const r = obj(answer)
  const rank = (l: string) => {
    const i = PRECHECK_LABELS.indexOf(l as ServerLabel)
    return i < 0 ? PRECHECK_LABELS.length : i
  }
  return {
    stamp: text(r.stamp),
    success: r.success === true,
    startTime: text(r.startTime),
    endTime: text(r.endTime),
    fixes: list(r.fixes)
      .map((v) => {
        const o = obj(v)
        return {
          key: fixKey(text(o.server), text(o.check)),
          server: text(o.server),
          serverName: text(o.serverName),
          check: text(o.check),
          title: text(o.title),
          // Only the program's own word makes a fix taken.
          fixed: o.state === 'fixed',
          before: item(o.before),
          after: item(o.after),
          copies: list(o.files)
            .map(fixFile)
            .filter((f) => f.copy !== '')
            .map((f) => ({ path: f.path, copy: f.copy })),
          output: text(o.output),
          error: text(o.error),
          startTime: text(o.startTime),
          endTime: text(o.endTime),
        }
      })
      // Servers in form order, as the plan lists them.
      .map((f, i) => ({ f, i }))
      .sort((a, b) => rank(a.f.server) - rank(b.f.server) || a.i - b.i)
      .map(({ f }) => f),
  }
}

// The item of the plan's pre-check that a fix mends, for its message in the page's language.
export function fixedItem(plan: FixPlanView, fix: FixView): PreCheckItemView | undefined {
  return plan.precheck.servers.find((s) => s.label === fix.server)?.items.find((i) => i.id === fix.checkId)
}
