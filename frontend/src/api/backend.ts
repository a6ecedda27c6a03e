// The transport under the page's typed API (./index.ts), which is its only importer.
// startCall(name, ...args) sends the operation name with its positional arguments as a JSON
// array and hands back the call's identity and a promise that settles once: with the decoded
// JSON result, or rejected with a BackendError carrying the failure's kind and the backend's text.
//
// Two transports, tried in this order:
//  - the desktop window's Qt WebChannel: the window injects qwebchannel.js
//    (global QWebChannel) and qt.webChannelTransport, and publishes an object
//    "bridge" with call(id, name, argsJson) and the signal
//    reply(id, ok, payload);
//  - a test bridge, window.__teskTestBridge(name, argsJson, id) resolving with
//    {ok, payload}, which browser tests expose to drive the real backend.
//
// A failed call's payload is the JSON text {"kind": "...", "text": "..."}; a payload that is
// not (a backend from before kinds, a bridge's own failure) is taken as the text itself, of
// kind "other".
//
// Identities are text that is unique per load of the page, so an answer to a call made before
// a reload can never settle a call made after it; CancelCall takes them.
//
// Closing the window while calls run: the window calls the page's global
// __teskConfirmClose(calls, question) with the calls its dispatcher has under
// way ([{id, name}]) and the question's number; the page answers through the
// bridge's answerClose(question, close), so an answer to a question the window
// has since asked again is told apart.
// onCloseRequest(ask) installs that global for the page's close box.

const NOT_AVAILABLE = 'backend not available'

// How long the window's channel may take to open. It opens in well under a
// second; past this the page reports the failure instead of waiting for ever.
export const CHANNEL_WAIT_MS = 10_000

// What the page tells apart in a failure; the text says the rest.
export const ERROR_KINDS = ['cancelled', 'invalid_input', 'connect', 'authentication', 'host_key', 'timeout', 'command_failed', 'other'] as const
export type ErrorKind = (typeof ERROR_KINDS)[number]

export class BackendError extends Error {
  readonly kind: ErrorKind

  constructor(kind: ErrorKind, message: string) {
    super(message)
    this.name = 'BackendError'
    this.kind = kind
  }
}

export class BackendUnavailableError extends BackendError {
  constructor(message: string) {
    super('other', message)
    this.name = 'BackendUnavailableError'
  }
}

// The kind of any failure: a BackendError's own, 'other' for anything else.
export function kindOf(err: unknown): ErrorKind {
  return err instanceof BackendError ? err.kind : 'other'
}

const isKind = (value: unknown): value is ErrorKind => typeof value === 'string' && (ERROR_KINDS as readonly string[]).includes(value)

// A failed call's payload as an error: the kind and text it carries, or the whole payload as the
// text of a failure of kind 'other'.
export function failureOf(payload: unknown): BackendError {
  const text = String(payload ?? '')
  if (text.startsWith('{')) {
    try {
      const parsed = JSON.parse(text) as { kind?: unknown; text?: unknown }
      // A kind this page does not know yet is still a failure with a text.
      if (typeof parsed === 'object' && parsed !== null && typeof parsed.kind === 'string' && typeof parsed.text === 'string') {
        return new BackendError(isKind(parsed.kind) ? parsed.kind : 'other', parsed.text)
      }
    } catch {
      // Not the JSON form: the payload is the text.
    }
  }
  return new BackendError('other', text)
}

export interface BackendScope {
  QWebChannel?: unknown
  qt?: { webChannelTransport?: unknown }
  __teskTestBridge?: (name: string, argsJson: string, id: string) => Promise<{ ok: boolean; payload: string }>
  __teskConfirmClose?: unknown
  crypto?: Crypto
  [key: string]: unknown
}

export interface StartedCall<T = unknown> {
  id: string
  result: Promise<T>
}

// A call under way: its identity, its operation and, for a step, the step's number.
export interface CallUnderWay {
  id: string
  name: string
  step: string | null
}

// Shows the close question for these calls; settles true when the operator chose to close.
export type CloseQuestion = (calls: CallUnderWay[]) => Promise<boolean> | boolean

export interface Backend {
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>
  startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T>
  onCloseRequest(ask: CloseQuestion): () => void
}

interface Bridge {
  call(id: string, name: string, argsJson: string): void
  answerClose(question: unknown, close: boolean): unknown
  reply: { connect(fn: (id: unknown, ok: boolean, payload: string) => void): void }
}

type Channel = { objects?: { bridge?: Bridge } } | null | undefined
type ChannelConstructor = new (transport: unknown, ready: (channel: Channel) => void) => unknown

interface Waiter {
  resolve: (value: unknown) => void
  reject: (err: unknown) => void
}

const asError = (err: unknown) => (err instanceof Error ? err : new Error(String(err)))

function loadToken(scope: BackendScope): string {
  const bytes = new Uint8Array(8)
  const crypto = scope.crypto ?? globalThis.crypto
  if (crypto && typeof crypto.getRandomValues === 'function') crypto.getRandomValues(bytes)
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('') + Date.now().toString(36)
}

function decode(payload: unknown): unknown {
  return JSON.parse(payload === '' || payload === undefined || payload === null ? 'null' : String(payload))
}

function settle(ok: boolean, payload: unknown, { resolve, reject }: Waiter) {
  if (!ok) {
    reject(failureOf(payload))
    return
  }
  try {
    resolve(decode(payload))
  } catch (err) {
    reject(new BackendError('other', `invalid reply from backend: ${err instanceof Error ? err.message : String(err)}`))
  }
}

// Opens the WebChannel once and answers replies by request id. Calls made
// before the channel is up queue behind `ready`, which gives up after
// `waitMs`.
function qtChannel(scope: BackendScope, waitMs: number) {
  const pending = new Map<unknown, Waiter>()
  const ready = new Promise<Bridge>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new BackendUnavailableError(`${NOT_AVAILABLE}: the channel to the program did not open within ${waitMs / 1000} s`)),
      waitMs,
    )
    try {
      const QWebChannel = scope.QWebChannel as ChannelConstructor
      new QWebChannel(scope.qt?.webChannelTransport, (channel) => {
        clearTimeout(timer)
        const bridge = channel && channel.objects && channel.objects.bridge
        if (!bridge) {
          reject(new BackendUnavailableError(`${NOT_AVAILABLE}: the bridge object is missing`))
          return
        }
        bridge.reply.connect((id, ok, payload) => {
          const waiter = pending.get(id)
          if (!waiter) return // not ours, or already answered
          pending.delete(id)
          settle(ok, payload, waiter)
        })
        resolve(bridge)
      })
    } catch (err) {
      clearTimeout(timer)
      reject(new BackendUnavailableError(`${NOT_AVAILABLE}: ${err instanceof Error ? err.message : String(err)}`))
    }
  })

  const send = (id: string, name: string, argsJson: string) =>
    ready.then(
      (bridge) =>
        new Promise<unknown>((resolve, reject) => {
          pending.set(id, { resolve, reject })
          try {
            bridge.call(id, name, argsJson)
          } catch (err) {
            pending.delete(id)
            reject(asError(err))
          }
        }),
    )
  return { send, ready }
}

type QtChannel = ReturnType<typeof qtChannel>

function hasQt(scope: BackendScope): boolean {
  return (
    typeof scope.QWebChannel === 'function' &&
    !!scope.qt &&
    scope.qt.webChannelTransport !== undefined &&
    scope.qt.webChannelTransport !== null
  )
}

// A step's number among a call's arguments ("1.8", "3.2.7"), which is all the
// close box needs to name the step. Nothing else of the arguments is kept:
// records and logins carry passwords.
const STEP_ID = /^\d+(\.\d+)+$/

function stepArgument(args: unknown[]): string | null {
  const found = args.find((a): a is string => typeof a === 'string' && STEP_ID.test(a))
  return found === undefined ? null : found
}

// Builds a backend over the globals of `scope` (the window in the page).
export function createBackend(scope: BackendScope | typeof globalThis, { channelWaitMs = CHANNEL_WAIT_MS }: { channelWaitMs?: number } = {}): Backend {
  const globals = scope as BackendScope
  let qt: QtChannel | null = null
  const token = loadToken(globals)
  let counter = 0
  // The calls this page started that have not settled yet, by identity.
  const underWay = new Map<string, CallUnderWay>()

  function qtOpen(): QtChannel | null {
    if (!qt && hasQt(globals)) qt = qtChannel(globals, channelWaitMs)
    return qt
  }

  function send(id: string, name: string, argsJson: string): Promise<unknown> {
    const channel = qtOpen()
    if (channel) return channel.send(id, name, argsJson)
    const bridge = globals.__teskTestBridge
    if (typeof bridge === 'function') {
      return Promise.resolve()
        .then(() => bridge(name, argsJson, id))
        .then(
          (answer) =>
            new Promise<unknown>((resolve, reject) => {
              if (!answer || typeof answer !== 'object') {
                reject(new BackendError('other', 'invalid reply from backend'))
                return
              }
              settle(answer.ok === true, answer.payload, { resolve, reject })
            }),
          (err) => Promise.reject(asError(err)),
        )
    }
    return Promise.reject(new BackendUnavailableError(NOT_AVAILABLE))
  }

  function startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T> {
    const id = `${token}-${++counter}`
    let argsJson: string
    try {
      argsJson = JSON.stringify(args)
    } catch (err) {
      return { id, result: Promise.reject(asError(err)) }
    }
    underWay.set(id, { id, name: String(name), step: stepArgument(args) })
    const result = send(id, String(name), argsJson)
    // Forgotten however it settles; the caller still sees the settlement itself.
    result.then(
      () => underWay.delete(id),
      () => underWay.delete(id),
    )
    return { id, result: result as Promise<T> }
  }

  // The window's list of calls under way, each with what this page knows of it: a call the
  // page did not start (one from before a reload) keeps its operation name alone.
  function describe(calls: unknown): CallUnderWay[] {
    return (Array.isArray(calls) ? (calls as Array<{ id?: unknown; name?: unknown } | null>) : []).map((c) => {
      const id = String(c?.id ?? '')
      const known = underWay.get(id)
      return { id, name: known?.name ?? String(c?.name ?? ''), step: known?.step ?? null }
    })
  }

  function answerClose(question: unknown, close: boolean): Promise<unknown> {
    const channel = qtOpen()
    if (!channel) return Promise.resolve()
    return channel.ready.then((bridge) => bridge.answerClose(question, close === true))
  }

  // `ask(calls)` shows the question and settles with the operator's answer. Returns the
  // function that takes the question away again.
  function onCloseRequest(ask: CloseQuestion): () => void {
    const handler = (calls: unknown, question: unknown) => {
      Promise.resolve()
        .then(() => ask(describe(calls)))
        .then(
          (close) => answerClose(question, close === true),
          () => answerClose(question, false),
        )
        .catch(() => {})
      return true
    }
    globals.__teskConfirmClose = handler
    return () => {
      if (globals.__teskConfirmClose === handler) delete globals.__teskConfirmClose
    }
  }

  return {
    startCall,
    call: <T = unknown>(name: string, ...args: unknown[]) => startCall<T>(name, ...args).result,
    onCloseRequest,
  }
}

let pageBackend: Backend | null = null

function backend(): Backend {
  if (!pageBackend) pageBackend = createBackend(globalThis)
  return pageBackend
}

export function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  return backend().call<T>(name, ...args)
}

export function startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T> {
  return backend().startCall<T>(name, ...args)
}

export function onCloseRequest(ask: CloseQuestion): () => void {
  return backend().onCloseRequest(ask)
}
