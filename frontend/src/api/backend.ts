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
//    {ok, payload}, which browser tests expose to drive the real backend;
//  - otherwise the program's WebSocket, when the program serves the page to a browser
//    (`tesk-ipchange serve`): ws(s)://<the page's host>/ws, opened with the subprotocols
//    "tesk.v1" and "tesk-token.<key>". Each call goes as {"id", "name", "args": [...]} and
//    settles on the answer {"id", "ok", "payload"} with its id, whose payload is the text the
//    window's bridge would give. The key is the one the program printed in the page's address
//    (#token=<64 hex digits>): taken from there once, kept in sessionStorage "tesk.token" for
//    reloads, and taken out of the address bar. When the socket closes, the calls on it fail
//    and the next call opens a new one. While calls run on it, leaving the page asks first.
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

import { FAILURE_KINDS, type FailureKind } from './generated/contract'

const NOT_AVAILABLE = 'backend not available'

// How long the window's channel may take to open. It opens in well under a
// second; past this the page reports the failure instead of waiting for ever.
export const CHANNEL_WAIT_MS = 10_000

// What the page tells apart in a failure, as the program's door names it (generated from the
// program); the text says the rest.
export const ERROR_KINDS = FAILURE_KINDS
export type ErrorKind = FailureKind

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

// What the page uses of a browser's WebSocket.
export interface SocketLike {
  readonly readyState: number
  send(data: string): void
  close(): void
  onopen: ((event: unknown) => void) | null
  onmessage: ((event: { data: unknown }) => void) | null
  onclose: ((event: unknown) => void) | null
  onerror: ((event: unknown) => void) | null
}

// What a leaving handler does with the browser's beforeunload event.
export interface LeaveEvent {
  preventDefault(): void
  returnValue: unknown
}

type LeaveHandler = (event: LeaveEvent) => void

export interface BackendScope {
  QWebChannel?: unknown
  qt?: { webChannelTransport?: unknown }
  __teskTestBridge?: (name: string, argsJson: string, id: string) => Promise<{ ok: boolean; payload: string }>
  __teskConfirmClose?: unknown
  crypto?: Crypto
  WebSocket?: unknown
  location?: { protocol: string; host: string; hash: string; pathname: string; search: string }
  history?: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void }
  sessionStorage?: { getItem(key: string): string | null; setItem(key: string, value: string): void }
  addEventListener?: (type: string, handler: LeaveHandler) => void
  removeEventListener?: (type: string, handler: LeaveHandler) => void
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
  // The operator logged out: the served page's connection, whose login the program keeps, ends
  // once its calls have settled, so the next call needs a new login. Nothing for the window.
  logOut(): void
  // `lost()` runs when the program answers that this connection is not logged in (a new
  // connection after the old one closed): the page must ask for the login again.
  onLoginLost(lost: () => void): () => void
}

// What the program answers on a connection that has not logged in.
export const NOT_LOGGED_IN = 'log in first'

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

function loadPrefix(scope: BackendScope): string {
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

// Where the served page keeps the program's key for the tab's later loads.
export const TOKEN_KEY = 'tesk.token'
const TOKEN = /^[0-9a-f]{64}$/i
const NO_TOKEN = `${NOT_AVAILABLE}: this page has no key to the program; open it from the address the program printed when it started (page: http://127.0.0.1:PORT/#token=...)`
const CLOSED = 'the connection to the program was closed'
// The program takes no message larger than this; a larger call fails here instead of ending
// the connection, and with it every other call on it.
export const MESSAGE_LIMIT = 8 * 1024 * 1024
const OPEN = 1

// The program's key for this page: the one in the address (#token=...), which then leaves the
// address bar and is kept for the tab's reloads, else the one kept before. Null when there is
// none; an address key that is not 64 hex digits is none.
function takeToken(scope: BackendScope): string | null {
  const location = scope.location
  let given: string | null = null
  if (location && typeof location.hash === 'string' && location.hash.length > 1) {
    const params = new URLSearchParams(location.hash.slice(1))
    if (params.has('token')) {
      const text = params.get('token') ?? ''
      if (TOKEN.test(text)) given = text.toLowerCase()
      // Out of the address bar, so that no bookmark, history entry or shared screen keeps it.
      try {
        scope.history?.replaceState(scope.history.state, '', location.pathname + location.search)
      } catch {
        // An address the browser will not rewrite still works.
      }
    }
  }
  // Storage the browser refuses (throwing on access) leaves the address's key alone.
  try {
    const storage = scope.sessionStorage
    if (given) {
      storage?.setItem(TOKEN_KEY, given)
      return given
    }
    const kept = storage?.getItem(TOKEN_KEY)
    if (typeof kept === 'string' && TOKEN.test(kept)) return kept.toLowerCase()
  } catch {
    // Nothing kept.
  }
  return given
}

type SocketConstructor = new (url: string, protocols: string[]) => SocketLike

function hasSocket(scope: BackendScope): boolean {
  return typeof scope.WebSocket === 'function' && !!scope.location
}

const messageSize = (text: string) => (text.length * 3 <= MESSAGE_LIMIT ? text.length : new TextEncoder().encode(text).length)

interface Connection {
  socket: SocketLike
  open: boolean
  queue: string[]
  pending: Map<string, Waiter>
  timer: ReturnType<typeof setTimeout>
}

// Calls over the program's WebSocket. One socket at a time, opened by the first call that needs
// it; calls made before it opens wait for it, for at most `waitMs`. A socket that closes or fails
// fails the calls on it, and the next call opens a new one. `busy(true)` when the first call
// starts, `busy(false)` when the last one has settled.
function socketTransport(scope: BackendScope, token: string, waitMs: number, busy: (busy: boolean) => void) {
  let current: Connection | null = null
  let running = 0

  function end(conn: Connection, failure: () => BackendError) {
    clearTimeout(conn.timer)
    if (current === conn) current = null
    const socket = conn.socket
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null
    try {
      socket.close()
    } catch {
      // Already closed.
    }
    const waiting = [...conn.pending.values()]
    conn.pending.clear()
    conn.queue = []
    for (const waiter of waiting) waiter.reject(failure())
  }

  function answer(conn: Connection, data: unknown) {
    if (typeof data !== 'string') return
    let message: unknown
    try {
      message = JSON.parse(data)
    } catch {
      return // not an answer
    }
    if (!message || typeof message !== 'object') return
    const { id, ok, payload } = message as { id?: unknown; ok?: unknown; payload?: unknown }
    if (typeof id !== 'string') return
    const waiter = conn.pending.get(id)
    if (!waiter) return // not ours, or already answered
    conn.pending.delete(id)
    settle(ok === true, payload, waiter)
  }

  function connect(): Connection {
    const location = scope.location!
    const url = `${location.protocol === 'https:' ? 'wss://' : 'ws://'}${location.host}/ws`
    const Socket = scope.WebSocket as SocketConstructor
    const socket = new Socket(url, ['tesk.v1', `tesk-token.${token}`])
    const notOpened = () => new BackendUnavailableError(`${NOT_AVAILABLE}: the connection to the program did not open within ${waitMs / 1000} s`)
    const conn: Connection = { socket, open: false, queue: [], pending: new Map(), timer: setTimeout(() => end(conn, notOpened), waitMs) }
    socket.onopen = () => {
      clearTimeout(conn.timer)
      conn.open = true
      const queued = conn.queue
      conn.queue = []
      for (const message of queued) socket.send(message)
    }
    socket.onmessage = (event) => answer(conn, event.data)
    socket.onclose = socket.onerror = () => end(conn, () => new BackendError('other', CLOSED))
    return conn
  }

  function post(id: string, message: string): Promise<unknown> {
    return new Promise<unknown>((resolve, reject) => {
      let conn = current
      // A socket on its way out (its close event still to come) takes nothing more.
      if (conn && conn.socket.readyState > OPEN) end(conn, () => new BackendError('other', CLOSED))
      try {
        conn = current ?? (current = connect())
      } catch (err) {
        reject(new BackendUnavailableError(`${NOT_AVAILABLE}: ${err instanceof Error ? err.message : String(err)}`))
        return
      }
      conn.pending.set(id, { resolve, reject })
      if (!conn.open) {
        conn.queue.push(message)
        return
      }
      try {
        conn.socket.send(message)
      } catch (err) {
        conn.pending.delete(id)
        reject(asError(err))
      }
    })
  }

  // Ends the connection once no call is left on it (at once when none is).
  let closing = false
  function closeWhenIdle() {
    if (running === 0) {
      if (current) end(current, () => new BackendError('other', CLOSED))
    } else {
      closing = true
    }
  }

  function send(id: string, name: string, argsJson: string): Promise<unknown> {
    const message = `{"id":${JSON.stringify(id)},"name":${JSON.stringify(name)},"args":${argsJson}}`
    if (messageSize(message) > MESSAGE_LIMIT) {
      return Promise.reject(
        new BackendError('invalid_input', `the call is too large to send to the program (more than ${MESSAGE_LIMIT / (1024 * 1024)} MiB)`),
      )
    }
    if (running++ === 0) busy(true)
    const result = post(id, message)
    const done = () => {
      if (--running > 0) return
      busy(false)
      if (closing) {
        closing = false
        closeWhenIdle()
      }
    }
    result.then(done, done)
    return result
  }

  return { send, closeWhenIdle }
}

type SocketTransport = ReturnType<typeof socketTransport>

function hasQt(scope: BackendScope): boolean {
  return typeof scope.QWebChannel === 'function' && !!scope.qt && scope.qt.webChannelTransport !== undefined && scope.qt.webChannelTransport !== null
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
export function createBackend(
  scope: BackendScope | typeof globalThis,
  { channelWaitMs = CHANNEL_WAIT_MS }: { channelWaitMs?: number } = {},
): Backend {
  const globals = scope as BackendScope
  let qt: QtChannel | null = null
  let socket: SocketTransport | null = null
  // The served page's key, once taken (undefined before).
  let token: string | null | undefined
  const prefix = loadPrefix(globals)
  let counter = 0
  // The calls this page started that have not settled yet, by identity.
  const underWay = new Map<string, CallUnderWay>()

  function qtOpen(): QtChannel | null {
    if (!qt && hasQt(globals)) qt = qtChannel(globals, channelWaitMs)
    return qt
  }

  const servedPage = () => !hasQt(globals) && typeof globals.__teskTestBridge !== 'function' && hasSocket(globals)

  function pageToken(): string | null {
    if (token === undefined) token = takeToken(globals)
    return token
  }

  // Leaving the page while calls run on the socket asks first; the window asks its own question.
  const onLeave: LeaveHandler = (event) => {
    event.preventDefault()
    event.returnValue = 'calls are under way'
  }
  const asking = (on: boolean) => {
    try {
      if (on) globals.addEventListener?.('beforeunload', onLeave)
      else globals.removeEventListener?.('beforeunload', onLeave)
    } catch {
      // A scope without events cannot ask.
    }
  }

  function socketOpen(): SocketTransport | null {
    if (socket) return socket
    const key = pageToken()
    if (key) socket = socketTransport(globals, key, channelWaitMs, asking)
    return socket
  }

  // The address's key leaves the address bar as soon as the page starts, not at its first call.
  if (servedPage()) pageToken()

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
    if (hasSocket(globals)) {
      const transport = socketOpen()
      if (!transport) return Promise.reject(new BackendUnavailableError(NO_TOKEN))
      const result = transport.send(id, name, argsJson)
      result.catch((err) => {
        if (err instanceof BackendError && err.kind === 'authentication' && err.message === NOT_LOGGED_IN) loginLost()
      })
      return result
    }
    return Promise.reject(new BackendUnavailableError(NOT_AVAILABLE))
  }

  function startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T> {
    const id = `${prefix}-${++counter}`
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

  const lostHandlers = new Set<() => void>()
  function loginLost() {
    for (const lost of [...lostHandlers]) lost()
  }

  function onLoginLost(lost: () => void): () => void {
    lostHandlers.add(lost)
    return () => lostHandlers.delete(lost)
  }

  function logOut() {
    socket?.closeWhenIdle()
  }

  return {
    startCall,
    call: <T = unknown>(name: string, ...args: unknown[]) => startCall<T>(name, ...args).result,
    onCloseRequest,
    logOut,
    onLoginLost,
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

export function logOut(): void {
  backend().logOut()
}

export function onLoginLost(lost: () => void): () => void {
  return backend().onLoginLost(lost)
}
