// The page's one door to the backend. call(name, ...args) sends the operation
// name with its positional arguments as a JSON array and settles once: with the
// decoded JSON result, or rejected with an Error carrying the backend's text.
//
// Two transports, tried in this order:
//  - the desktop window's Qt WebChannel: the window injects qwebchannel.js
//    (global QWebChannel) and qt.webChannelTransport, and publishes an object
//    "bridge" with call(id, name, argsJson) and the signal
//    reply(id, ok, payload);
//  - a test bridge, window.__teskTestBridge(name, argsJson, id) resolving with
//    {ok, payload}, which browser tests expose to drive the real backend.
//
// startCall(name, ...args) does the same but also hands back the call's
// identity, which CancelCall takes. Identities are text that is unique per
// load of the page, so an answer to a call made before a reload can never
// settle a call made after it.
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

export class BackendUnavailableError extends Error {
  constructor(message) {
    super(message)
    this.name = 'BackendUnavailableError'
  }
}

function loadToken(scope) {
  const bytes = new Uint8Array(8)
  const crypto = scope.crypto ?? globalThis.crypto
  if (crypto && typeof crypto.getRandomValues === 'function') crypto.getRandomValues(bytes)
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('') + Date.now().toString(36)
}

function decode(payload) {
  return JSON.parse(payload === '' || payload === undefined || payload === null ? 'null' : payload)
}

function settle(ok, payload, resolve, reject) {
  if (!ok) {
    reject(new Error(String(payload ?? '')))
    return
  }
  try {
    resolve(decode(payload))
  } catch (err) {
    reject(new Error(`invalid reply from backend: ${err instanceof Error ? err.message : String(err)}`))
  }
}

// Opens the WebChannel once and answers replies by request id. Calls made
// before the channel is up queue behind `ready`, which gives up after
// `waitMs`.
function qtChannel(scope, waitMs) {
  const pending = new Map()
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new BackendUnavailableError(`${NOT_AVAILABLE}: the channel to the program did not open within ${waitMs / 1000} s`)),
      waitMs,
    )
    try {
      new scope.QWebChannel(scope.qt.webChannelTransport, (channel) => {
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
          settle(ok, payload, waiter.resolve, waiter.reject)
        })
        resolve(bridge)
      })
    } catch (err) {
      clearTimeout(timer)
      reject(new BackendUnavailableError(`${NOT_AVAILABLE}: ${err instanceof Error ? err.message : String(err)}`))
    }
  })

  const send = (id, name, argsJson) =>
    ready.then(
      (bridge) =>
        new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject })
          try {
            bridge.call(id, name, argsJson)
          } catch (err) {
            pending.delete(id)
            reject(err instanceof Error ? err : new Error(String(err)))
          }
        }),
    )
  return { send, ready }
}

function hasQt(scope) {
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

function stepArgument(args) {
  const found = args.find((a) => typeof a === 'string' && STEP_ID.test(a))
  return found === undefined ? null : found
}

// Builds a backend over the globals of `scope` (the window in the page).
export function createBackend(scope, { channelWaitMs = CHANNEL_WAIT_MS } = {}) {
  let qt = null
  const token = loadToken(scope)
  let counter = 0
  // The calls this page started that have not settled yet, by identity.
  const underWay = new Map()

  function qtOpen() {
    if (!qt && hasQt(scope)) qt = qtChannel(scope, channelWaitMs)
    return qt
  }

  function send(id, name, argsJson) {
    if (qtOpen()) return qt.send(id, name, argsJson)
    const bridge = scope.__teskTestBridge
    if (typeof bridge === 'function') {
      return Promise.resolve()
        .then(() => bridge(name, argsJson, id))
        .then(
          (answer) =>
            new Promise((resolve, reject) => {
              if (!answer || typeof answer !== 'object') {
                reject(new Error('invalid reply from backend'))
                return
              }
              settle(answer.ok === true, answer.payload, resolve, reject)
            }),
          (err) => Promise.reject(err instanceof Error ? err : new Error(String(err))),
        )
    }
    return Promise.reject(new BackendUnavailableError(NOT_AVAILABLE))
  }

  function startCall(name, ...args) {
    const id = `${token}-${++counter}`
    let argsJson
    try {
      argsJson = JSON.stringify(args)
    } catch (err) {
      return { id, result: Promise.reject(err instanceof Error ? err : new Error(String(err))) }
    }
    underWay.set(id, { id, name: String(name), step: stepArgument(args) })
    const result = send(id, String(name), argsJson)
    // Forgotten however it settles; the caller still sees the settlement itself.
    result.then(
      () => underWay.delete(id),
      () => underWay.delete(id),
    )
    return { id, result }
  }

  // The window's list of calls under way, each with what this page knows of it: a call the
  // page did not start (one from before a reload) keeps its operation name alone.
  function describe(calls) {
    return (Array.isArray(calls) ? calls : []).map((c) => {
      const id = String(c?.id ?? '')
      const known = underWay.get(id)
      return { id, name: known?.name ?? String(c?.name ?? ''), step: known?.step ?? null }
    })
  }

  function answerClose(question, close) {
    const channel = qtOpen()
    if (!channel) return Promise.resolve()
    return channel.ready.then((bridge) => bridge.answerClose(question, close === true))
  }

  // `ask(calls)` shows the question and settles with the operator's answer. Returns the
  // function that takes the question away again.
  function onCloseRequest(ask) {
    const handler = (calls, question) => {
      Promise.resolve()
        .then(() => ask(describe(calls)))
        .then(
          (close) => answerClose(question, close === true),
          () => answerClose(question, false),
        )
        .catch(() => {})
      return true
    }
    scope.__teskConfirmClose = handler
    return () => {
      if (scope.__teskConfirmClose === handler) delete scope.__teskConfirmClose
    }
  }

  return {
    startCall,
    call: (name, ...args) => startCall(name, ...args).result,
    onCloseRequest,
  }
}

let pageBackend = null

function backend() {
  if (!pageBackend) pageBackend = createBackend(globalThis)
  return pageBackend
}

export function call(name, ...args) {
  return backend().call(name, ...args)
}

export function startCall(name, ...args) {
  return backend().startCall(name, ...args)
}

export function onCloseRequest(ask) {
  return backend().onCloseRequest(ask)
}
