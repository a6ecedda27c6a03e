// The page's one door to the backend. call(name, ...args) sends the operation
// name with its positional arguments as a JSON array and settles once: with the
// decoded JSON result, or rejected with an Error carrying the backend's text.
//
// Two transports, tried in this order:
//  - the desktop window's Qt WebChannel: the window injects qwebchannel.js
//    (global QWebChannel) and qt.webChannelTransport, and publishes an object
//    "bridge" with call(id, name, argsJson) and the signal
//    reply(id, ok, payload);
//  - a test bridge, window.__teskTestBridge(name, argsJson) resolving with
//    {ok, payload}, which browser tests expose to drive the real backend.

const NOT_AVAILABLE = 'backend not available'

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
// before the channel is up queue behind `ready`.
function qtChannel(scope) {
  const pending = new Map()
  let nextId = 1
  const ready = new Promise((resolve, reject) => {
    try {
      new scope.QWebChannel(scope.qt.webChannelTransport, (channel) => {
        const bridge = channel && channel.objects && channel.objects.bridge
        if (!bridge) {
          reject(new Error('backend bridge object missing'))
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
      reject(err instanceof Error ? err : new Error(String(err)))
    }
  })

  return (name, argsJson) =>
    ready.then(
      (bridge) =>
        new Promise((resolve, reject) => {
          const id = nextId++
          pending.set(id, { resolve, reject })
          try {
            bridge.call(id, name, argsJson)
          } catch (err) {
            pending.delete(id)
            reject(err instanceof Error ? err : new Error(String(err)))
          }
        }),
    )
}

function hasQt(scope) {
  return (
    typeof scope.QWebChannel === 'function' &&
    !!scope.qt &&
    scope.qt.webChannelTransport !== undefined &&
    scope.qt.webChannelTransport !== null
  )
}

// Builds a backend over the globals of `scope` (the window in the page).
export function createBackend(scope) {
  let qtSend = null

  function send(name, argsJson) {
    if (qtSend || hasQt(scope)) {
      if (!qtSend) qtSend = qtChannel(scope)
      return qtSend(name, argsJson)
    }
    const bridge = scope.__teskTestBridge
    if (typeof bridge === 'function') {
      return Promise.resolve()
        .then(() => bridge(name, argsJson))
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
    return Promise.reject(new Error(NOT_AVAILABLE))
  }

  return {
    call(name, ...args) {
      let argsJson
      try {
        argsJson = JSON.stringify(args)
      } catch (err) {
        return Promise.reject(err instanceof Error ? err : new Error(String(err)))
      }
      return send(String(name), argsJson)
    },
  }
}

let pageBackend = null

export function call(name, ...args) {
  if (!pageBackend) pageBackend = createBackend(globalThis)
  return pageBackend.call(name, ...args)
}
