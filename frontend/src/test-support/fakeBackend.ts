// A scripted backend behind the transport's test-bridge door, for component tests: each operation
// answers through a handler the test sets, and every call is recorded with its arguments. A
// handler fails the call by throwing; the failure goes back as the backend sends it, its kind
// (a thrown BackendError's, else 'other') and its text.
import { kindOf, type ErrorKind } from '../api'

type Answer = { ok: boolean; payload: string }
type Handler = (...args: unknown[]) => unknown | Promise<unknown>

const w = window as unknown as { __teskTestBridge?: (name: string, argsJson: string, id: string) => Promise<Answer> }

export interface FakeCall {
  name: string
  args: unknown[]
  id: string
}

const failure = (kind: ErrorKind, text: string): Answer => ({ ok: false, payload: JSON.stringify({ kind, text }) })

// The change journal's operations answer as a backend with an empty journal folder does, unless
// the test sets its own handler; their calls go to `changeCalls`, so that a test about other
// calls need not list them. BackupCopies reads the journals too (the console asks it on its own).
export const CHANGE_OPERATIONS = [
  'BeginChange',
  'UnfinishedChanges',
  'ResumeChange',
  'ReadChange',
  'DiscardChange',
  'LeaveChange',
  'ChangeRecord',
  'ExportChangeRecord',
  'BackupCopies',
]

export const changeView = (record: unknown, extra: Record<string, unknown> = {}) => ({
  id: '20261216-101500-0a1b2c',
  began: '2026-12-16T10:15:00Z',
  by: { user: 'operator', machine: 'desk', program: 'window', pid: 4242, since: '2026-12-16T10:15:00Z' },
  cluster: '192.0.2.11',
  state: 'unfinished',
  record,
  items: [],
  stoppedAt: '',
  stoppedState: '',
  resumeFrom: 'discovery',
  resumeAsks: false,
  notDone: [],
  ...extra,
})

const journalDefaults: Record<string, Handler> = {
  BeginChange: (record) => changeView(record),
  UnfinishedChanges: () => [],
  LeaveChange: () => null,
  BackupCopies: () => ({ change: '', copies: [], order: [] }),
}

export function installFakeBackend(handlers: Record<string, Handler>) {
  const calls: FakeCall[] = []
  const changeCalls: FakeCall[] = []
  w.__teskTestBridge = async (name, argsJson, id) => {
    const args = JSON.parse(argsJson) as unknown[]
    ;(CHANGE_OPERATIONS.includes(name) ? changeCalls : calls).push({ name, args, id })
    const handler = handlers[name] ?? journalDefaults[name]
    if (!handler) return failure('invalid_input', `unknown operation "${name}"`)
    try {
      const value = await handler(...args)
      return { ok: true, payload: JSON.stringify(value ?? null) }
    } catch (err) {
      return failure(kindOf(err), err instanceof Error ? err.message : String(err))
    }
  }
  return { calls, changeCalls, handlers, remove: () => delete w.__teskTestBridge }
}

// A promise the test settles by hand.
export function gate<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
