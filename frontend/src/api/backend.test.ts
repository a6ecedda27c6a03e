import { describe, expect, it, vi } from 'vitest'
import {
  BackendError,
  BackendUnavailableError,
  createBackend,
  kindOf,
  MESSAGE_LIMIT,
  TOKEN_KEY,
  type BackendScope,
  type LeaveEvent,
  type SocketLike,
} from './backend'

// A stand-in for Qt's WebChannel: it opens asynchronously like the real one
// and lets the test decide when and in which order replies arrive.
function fakeQt() {
  const sent: Array<{ id: string; name: string; argsJson: string }> = []
  const listeners: Array<(id: number | string, ok: boolean, payload: string) => void> = []
  let openChannel: (() => void) | null = null
  let isOpen = false
  let constructed = 0
  const bridge = {
    call(id: string, name: string, argsJson: string) {
      sent.push({ id, name, argsJson })
    },
    reply: {
      connect(fn: (id: number | string, ok: boolean, payload: string) => void) {
        listeners.push(fn)
      },
    },
  }
  const transport = { kind: 'transport' }
  class QWebChannel {
    constructor(t: unknown, ready: (ch: unknown) => void) {
      constructed++
      if (t !== transport) throw new Error('wrong transport')
      openChannel = () => ready({ objects: { bridge } })
      // The real channel answers its init callback asynchronously too.
      if (isOpen) setTimeout(openChannel, 0)
    }
  }
  return {
    scope: { QWebChannel, qt: { webChannelTransport: transport } } as BackendScope,
    sent,
    open: () => {
      isOpen = true
      openChannel?.()
    },
    reply: (id: number | string, ok: boolean, payload: string) => listeners.forEach((fn) => fn(id, ok, payload)),
    listeners,
    constructed: () => constructed,
  }
}

const settled = <T>(p: Promise<T>) =>
  p.then(
    (value) => ({ ok: true as const, value }),
    (error: Error) => ({ ok: false as const, error: error.message, isError: error instanceof Error }),
  )

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('Qt WebChannel transport', () => {
  it('queues calls until the channel is ready and matches replies by id', async () => {
    const qt = fakeQt()
    const backend = createBackend(qt.scope)
    const a = settled(backend.call('Greet', 'alice'))
    const b = settled(backend.call('GetDatabaseTables'))
    const c = settled(backend.call('ExecuteBackupStep', { clusterName: 'x' }, '1.3'))
    await flush()
    expect(qt.sent).toEqual([])

    qt.open()
    await flush()
    expect(qt.sent.map((s) => [s.name, s.argsJson])).toEqual([
      ['Greet', '["alice"]'],
      ['GetDatabaseTables', '[]'],
      ['ExecuteBackupStep', '[{"clusterName":"x"},"1.3"]'],
    ])
    expect(new Set(qt.sent.map((s) => s.id)).size).toBe(3)
    expect(qt.listeners).toHaveLength(1)
    expect(qt.constructed()).toBe(1)

    const [ia, ib, ic] = qt.sent.map((s) => s.id)
    // Answers arrive out of order; each call gets its own.
    qt.reply(ic, true, '{"stepId":"1.3","success":true}')
    qt.reply(ia, false, 'failed to dial: connection refused')
    qt.reply(ib, true, '["cluster","server_info"]')
    expect(await a).toEqual({ ok: false, error: 'failed to dial: connection refused', isError: true })
    expect(await b).toEqual({ ok: true, value: ['cluster', 'server_info'] })
    expect(await c).toEqual({ ok: true, value: { stepId: '1.3', success: true } })
  })

  it('decodes null, ignores unknown and repeated ids, and keeps one connection', async () => {
    const qt = fakeQt()
    const backend = createBackend(qt.scope)
    qt.open()
    const first = settled(backend.call('ExportValidationReport', 'text'))
    await flush()
    const id = qt.sent[0].id
    qt.reply(id + 1000, false, 'not for us')
    qt.reply(id, true, 'null')
    qt.reply(id, false, 'late duplicate')
    expect(await first).toEqual({ ok: true, value: null })

    const second = settled(backend.call('Greet', ''))
    await flush()
    qt.reply(qt.sent[1].id, true, '"Hello , It\'s show time!"')
    expect(await second).toEqual({ ok: true, value: "Hello , It's show time!" })
    expect(qt.listeners).toHaveLength(1)
    expect(qt.sent[1].id).not.toBe(id)
  })

  it('rejects a reply that is not JSON', async () => {
    const qt = fakeQt()
    qt.open()
    const backend = createBackend(qt.scope)
    const p = settled(backend.call('Greet', 'x'))
    await flush()
    qt.reply(qt.sent[0].id, true, '{broken')
    const result = await p
    expect(result.ok).toBe(false)
    expect(!result.ok && result.error).toMatch(/^invalid reply from backend/)
  })

  it('is preferred over the test bridge', async () => {
    const qt = fakeQt()
    const scope = { ...qt.scope, __teskTestBridge: async () => ({ ok: true, payload: '"bridge"' }) } as BackendScope
    const backend = createBackend(scope)
    qt.open()
    const p = backend.call('Greet', 'x')
    await flush()
    qt.reply(qt.sent[0].id, true, '"qt"')
    expect(await p).toBe('qt')
  })
})

describe('test bridge transport', () => {
  it.each([
    ['a result', { ok: true, payload: '{"username":"alice","role":"User"}' }, { ok: true, value: { username: 'alice', role: 'User' } }],
    ['null', { ok: true, payload: 'null' }, { ok: true, value: null }],
    ['an error text', { ok: false, payload: 'user cancelled' }, { ok: false, error: 'user cancelled', isError: true }],
    ['an empty error text', { ok: false, payload: '' }, { ok: false, error: '', isError: true }],
  ])('passes through %s', async (_name, answer, expected) => {
    const seen: Array<[string, string]> = []
    const backend = createBackend({
      __teskTestBridge: async (name: string, argsJson: string) => {
        seen.push([name, argsJson])
        return answer
      },
    })
    expect(await settled(backend.call('Login', 'alice ', 'p"w'))).toEqual(expected)
    expect(seen).toEqual([['Login', '["alice ","p\\"w"]']])
  })

  it('turns a failing bridge into an Error', async () => {
    const backend = createBackend({
      __teskTestBridge: async () => {
        throw new Error('spawn failed')
      },
    })
    expect(await settled(backend.call('Greet'))).toEqual({ ok: false, error: 'spawn failed', isError: true })
  })
})

describe('no transport', () => {
  it('rejects with a clear error', async () => {
    expect(await settled(createBackend({}).call('Greet', 'x'))).toEqual({
      ok: false,
      error: 'backend not available',
      isError: true,
    })
  })
})

describe('call identities', () => {
  it('are text, unique within a load and never reused by another load of the page', async () => {
    const first = fakeQt()
    const second = fakeQt()
    first.open()
    second.open()
    const before = createBackend(first.scope)
    const after = createBackend(second.scope)
    const started = [before.startCall('Greet', 'a'), before.startCall('Greet', 'b'), after.startCall('Greet', 'c')]
    await flush()
    const ids = [...first.sent, ...second.sent].map((s) => s.id)
    expect(ids).toEqual(started.map((s) => s.id))
    expect(ids.every((id) => typeof id === 'string')).toBe(true)
    expect(new Set(ids).size).toBe(3)
    // A late answer meant for the earlier load reaches nothing in the new one.
    second.reply(first.sent[0].id, true, '"stale"')
    second.reply(second.sent[0].id, true, '"fresh"')
    expect(await started[2].result).toBe('fresh')
  })

  it('reach the test bridge with the call', async () => {
    const seen: string[] = []
    const backend = createBackend({
      __teskTestBridge: async (_name: string, _args: string, id: string) => {
        seen.push(id)
        return { ok: true, payload: 'null' }
      },
    })
    const { id, result } = backend.startCall('Greet', 'x')
    await result
    expect(seen).toEqual([id])
  })
})

describe('a channel that never opens', () => {
  it('fails the calls after the bounded wait instead of leaving them pending', async () => {
    const qt = fakeQt() // never opened
    const backend = createBackend(qt.scope, { channelWaitMs: 30 })
    const p = backend.call('Login', 'alice', 'pw').then(
      () => 'resolved',
      (e: Error) => `${e.name}: ${e.message}`,
    )
    expect(await p).toBe('BackendUnavailableError: backend not available: the channel to the program did not open within 0.03 s')
    expect(qt.sent).toEqual([])
  })

  it('fails at once when the channel cannot be built', async () => {
    const backend = createBackend({
      QWebChannel: class {
        constructor() {
          throw new Error('transport closed')
        }
      },
      qt: { webChannelTransport: {} },
    })
    await expect(backend.call('Greet')).rejects.toThrow('backend not available: transport closed')
  })
})

const failed = (p: Promise<unknown>) =>
  p.then(
    () => null,
    (err: unknown) => ({ isBackendError: err instanceof BackendError, kind: kindOf(err), message: (err as Error).message }),
  )

// Failure payloads as the program sends them, and what the page makes of each.
const FAILURES = [
  ['the kind and text the backend sends', '{"kind":"cancelled","text":"user cancelled"}', { kind: 'cancelled', message: 'user cancelled' }],
  ['a timeout', '{"kind":"timeout","text":"command timed out after 30s"}', { kind: 'timeout', message: 'command timed out after 30s' }],
  ['a plain text, as other', 'failed to dial: connection refused', { kind: 'other', message: 'failed to dial: connection refused' }],
  ['a kind this page does not know, as other', '{"kind":"quota","text":"too many"}', { kind: 'other', message: 'too many' }],
  ['JSON of another shape, whole', '{"text":1}', { kind: 'other', message: '{"text":1}' }],
  ['broken JSON, whole', '{"kind":"timeout"', { kind: 'other', message: '{"kind":"timeout"' }],
  ['an empty payload', '', { kind: 'other', message: '' }],
] as const

describe('failure kinds', () => {
  it.each(FAILURES)('decodes %s through the test bridge', async (_name, payload, expected) => {
    const backend = createBackend({ __teskTestBridge: async () => ({ ok: false, payload }) })
    expect(await failed(backend.call('SaveConfigToFile', 'x'))).toEqual({ isBackendError: true, ...expected })
  })

  it('decodes them through the window channel too', async () => {
    const qt = fakeQt()
    qt.open()
    const backend = createBackend(qt.scope)
    const p = failed(backend.call('TestSSHConnection', {}))
    await flush()
    qt.reply(qt.sent[0].id, false, '{"kind":"authentication","text":"SSH authentication failed"}')
    expect(await p).toEqual({ isBackendError: true, kind: 'authentication', message: 'SSH authentication failed' })
  })

  it('gives an unreachable backend and an odd reply the kind other', async () => {
    const none = await createBackend({})
      .call('Greet')
      .catch((e: unknown) => e)
    expect(none).toBeInstanceOf(BackendUnavailableError)
    expect(kindOf(none)).toBe('other')
    const odd = createBackend({ __teskTestBridge: async () => ({ ok: true, payload: '{broken' }) })
    expect(await failed(odd.call('Greet'))).toMatchObject({ isBackendError: true, kind: 'other' })
    expect(kindOf(new Error('x'))).toBe('other')
    expect(kindOf('x')).toBe('other')
  })
})

// The page served by the program to a browser: its address, its tab's storage, its history and
// its window's events, and a stand-in for the browser's WebSocket whose other end the test plays:
// it accepts, answers, drops. Like the browser's, it takes no message before it is open.
const KEY = '0123456789abcdef'.repeat(4)
const OTHER_KEY = 'fedcba9876543210'.repeat(4)

interface Message {
  id: string
  name: string
  args: unknown[]
}

function servedPage({ hash = '', protocol = 'http:', storage = new Map<string, string>() } = {}) {
  const sockets: FakeSocket[] = []
  const replaced: Array<{ state: unknown; url: string | undefined }> = []
  const leaving = new Set<(event: LeaveEvent) => void>()
  const location = { protocol, host: '127.0.0.1:8123', hash, pathname: '/index.html', search: '?lang=en' }
  const history = {
    state: { page: 1 },
    replaceState: (state: unknown, _unused: string, url?: string) => {
      replaced.push({ state, url })
      location.hash = ''
    },
  }

  class FakeSocket implements SocketLike {
    readyState = 0
    raw: string[] = []
    onopen: ((event: unknown) => void) | null = null
    onmessage: ((event: { data: unknown }) => void) | null = null
    onclose: ((event: unknown) => void) | null = null
    onerror: ((event: unknown) => void) | null = null
    constructor(
      readonly url: string,
      readonly protocols: string[],
    ) {
      sockets.push(this)
    }
    send(data: string) {
      if (this.readyState !== 1) throw new Error('InvalidStateError: still connecting')
      this.raw.push(data)
    }
    close() {
      this.readyState = 3
    }
    get sent(): Message[] {
      return this.raw.map((r) => JSON.parse(r) as Message)
    }
    accept() {
      this.readyState = 1
      this.onopen?.({})
    }
    answer(id: unknown, ok: boolean, payload: unknown) {
      this.onmessage?.({ data: JSON.stringify({ id, ok, payload }) })
    }
    say(data: unknown) {
      this.onmessage?.({ data })
    }
    drop(how: 'close' | 'error' = 'close') {
      this.readyState = 3
      if (how === 'error') this.onerror?.({})
      this.onclose?.({})
    }
  }

  const scope: BackendScope = {
    WebSocket: FakeSocket,
    location,
    history,
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    addEventListener: (type, fn) => type === 'beforeunload' && leaving.add(fn),
    removeEventListener: (type, fn) => type === 'beforeunload' && leaving.delete(fn),
  }
  // What leaving the page would do now: true when the browser would ask first.
  const leave = () => {
    let prevented = false
    const event: LeaveEvent = { preventDefault: () => (prevented = true), returnValue: undefined }
    leaving.forEach((fn) => fn(event))
    return prevented && !!event.returnValue
  }
  return { scope, sockets, storage, replaced, location, leaving, leave, socket: () => sockets[sockets.length - 1] }
}

describe('WebSocket transport: the key', () => {
  it.each([
    ['the address key', `#token=${KEY}`, null, KEY, KEY, true],
    ['the address key in capitals, as the program compares it', `#token=${KEY.toUpperCase()}`, null, KEY, KEY, true],
    ['a new address key over the kept one', `#token=${OTHER_KEY}`, KEY, OTHER_KEY, OTHER_KEY, true],
    ['the kept key after a reload', '', KEY, KEY, KEY, false],
    ['the kept key past an address key too short', '#token=abc', KEY, KEY, KEY, true],
    ['the kept key past an address key that is not hex', `#token=${'g'.repeat(64)}`, KEY, KEY, KEY, true],
    ['the kept key past another fragment, left in place', '#section=2', KEY, KEY, KEY, false],
  ])('uses %s', async (_name, hash, kept, used, keptAfter, addressRewritten) => {
    const page = servedPage({ hash, storage: new Map(kept ? [[TOKEN_KEY, kept]] : []) })
    const backend = createBackend(page.scope)
    // Taken as the page starts, before any call.
    expect(page.replaced).toEqual(addressRewritten ? [{ state: { page: 1 }, url: '/index.html?lang=en' }] : [])
    expect(page.location.hash).toBe(addressRewritten ? '' : hash)
    expect(page.storage.get(TOKEN_KEY)).toBe(keptAfter)
    expect(page.sockets).toHaveLength(0)

    void backend.call('Greet', 'x')
    expect(page.sockets).toHaveLength(1)
    expect(page.socket().protocols).toEqual(['tesk.v1', `tesk-token.${used}`])
  })

  it('takes the address key once and keeps using it for the tab after a reload', async () => {
    const storage = new Map<string, string>()
    const first = servedPage({ hash: `#token=${KEY}`, storage })
    const before = createBackend(first.scope)
    void before.call('Greet', 'a')
    // The address changes again within the same load: the key taken stays.
    first.location.hash = `#token=${OTHER_KEY}`
    first.socket().drop()
    void before.call('Greet', 'b')
    expect(first.sockets.map((s) => s.protocols[1])).toEqual([`tesk-token.${KEY}`, `tesk-token.${KEY}`])

    // Reloaded, the address has no key any more; the tab's storage has.
    const reloaded = servedPage({ storage })
    const after = createBackend(reloaded.scope)
    const p = after.call('Greet', 'c')
    reloaded.socket().accept()
    reloaded.socket().answer(reloaded.socket().sent[0].id, true, '"again"')
    expect(await p).toBe('again')
    expect(reloaded.socket().protocols).toEqual(['tesk.v1', `tesk-token.${KEY}`])
  })

  it.each([
    ['no key anywhere', '', null],
    ['an address key that is no key', '#token=1234', null],
    ['a kept key that is no key', '', 'not-a-key'],
  ])('fails every call clearly with %s, opening nothing', async (_name, hash, kept) => {
    const page = servedPage({ hash, storage: new Map(kept ? [[TOKEN_KEY, kept]] : []) })
    const backend = createBackend(page.scope)
    for (const name of ['Login', 'Greet']) {
      const err = await backend.call(name).catch((e: unknown) => e)
      expect(err).toBeInstanceOf(BackendUnavailableError)
      expect(kindOf(err)).toBe('other')
      expect((err as Error).message).toBe(
        'backend not available: this page has no key to the program; open it from the address the program printed when it started (page: http://127.0.0.1:PORT/#token=...)',
      )
    }
    expect(page.sockets).toHaveLength(0)
    expect(page.leave()).toBe(false)
  })

  it('is not taken, and no socket opened, inside the window or under the test bridge', async () => {
    const qt = fakeQt()
    const inWindow = servedPage({ hash: `#token=${KEY}` })
    const windowBackend = createBackend({ ...inWindow.scope, ...qt.scope })
    qt.open()
    const p = windowBackend.call('Greet', 'x')
    await flush()
    qt.reply(qt.sent[0].id, true, '"window"')
    expect(await p).toBe('window')

    const bridged = servedPage({ hash: `#token=${KEY}` })
    const bridgeBackend = createBackend({ ...bridged.scope, __teskTestBridge: async () => ({ ok: true, payload: '"bridge"' }) })
    expect(await bridgeBackend.call('Greet', 'x')).toBe('bridge')

    for (const page of [inWindow, bridged]) {
      expect(page.sockets).toHaveLength(0)
      expect(page.replaced).toEqual([])
      expect(page.location.hash).toBe(`#token=${KEY}`)
      expect(page.storage.size).toBe(0)
      expect(page.leaving.size).toBe(0)
    }
  })
})

describe('WebSocket transport: calls', () => {
  it.each([
    ['http:', 'ws://127.0.0.1:8123/ws'],
    ['https:', 'wss://127.0.0.1:8123/ws'],
  ])('on a page served over %s opens %s', (protocol, url) => {
    const page = servedPage({ protocol, hash: `#token=${KEY}` })
    void createBackend(page.scope).call('Greet')
    expect(page.socket().url).toBe(url)
  })

  it('queues calls until the socket opens, sends each with its arguments and matches answers by id', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const started = [
      backend.startCall('Login', 'alice', 'p"w'),
      backend.startCall('GetDatabaseTables'),
      backend.startCall('ExecuteBackupStep', { clusterName: 'x' }, '1.3'),
    ]
    const results = started.map((c) => settled(c.result))
    await flush()
    expect(page.sockets).toHaveLength(1)
    const socket = page.socket()
    expect(socket.raw).toEqual([])

    socket.accept()
    expect(socket.sent).toEqual([
      { id: started[0].id, name: 'Login', args: ['alice', 'p"w'] },
      { id: started[1].id, name: 'GetDatabaseTables', args: [] },
      { id: started[2].id, name: 'ExecuteBackupStep', args: [{ clusterName: 'x' }, '1.3'] },
    ])
    // The arguments are the JSON array itself, not a text holding it.
    expect(socket.raw[0]).toBe(`{"id":"${started[0].id}","name":"Login","args":["alice","p\\"w"]}`)

    // Answers arrive out of order; each call gets its own.
    socket.answer(started[2].id, true, '{"stepId":"1.3","success":true}')
    socket.answer(started[0].id, false, '{"kind":"authentication","text":"invalid user name or password"}')
    socket.answer(started[1].id, true, '["cluster","server_info"]')
    expect(await results[0]).toEqual({ ok: false, error: 'invalid user name or password', isError: true })
    expect(await results[1]).toEqual({ ok: true, value: ['cluster', 'server_info'] })
    expect(await results[2]).toEqual({ ok: true, value: { stepId: '1.3', success: true } })

    // Once open, a call goes at once, on the same socket.
    const later = backend.startCall('Greet', '')
    expect(socket.sent[3]).toEqual({ id: later.id, name: 'Greet', args: [''] })
    socket.answer(later.id, true, 'null')
    expect(await later.result).toBeNull()
    expect(page.sockets).toHaveLength(1)
  })

  it('ignores what answers no call of its own', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const { id, result } = backend.startCall('Greet', 'x')
    const outcome = settled(result)
    page.socket().accept()
    for (const data of [
      'not json',
      '[]',
      'null',
      '{"ok":true,"payload":"1"}',
      JSON.stringify({ id: 7, ok: true, payload: '1' }),
      new ArrayBuffer(4),
    ]) {
      page.socket().say(data)
    }
    // The program's answer to a message it could not read names no call.
    page.socket().answer('', false, '{"kind":"invalid_input","text":"not a call"}')
    page.socket().answer(`${id}0`, true, '"someone else\'s"')
    page.socket().answer(id, true, '"mine"')
    page.socket().answer(id, false, 'late duplicate')
    expect(await outcome).toEqual({ ok: true, value: 'mine' })
  })

  it('rejects an answer that is not JSON', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const { id, result } = createBackend(page.scope).startCall('Greet', 'x')
    page.socket().accept()
    page.socket().answer(id, true, '{broken')
    await expect(result).rejects.toThrow(/^invalid reply from backend/)
  })

  it.each(FAILURES)('decodes %s', async (_name, payload, expected) => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const { id, result } = createBackend(page.scope).startCall('SaveConfigToFile', 'x')
    const outcome = failed(result)
    page.socket().accept()
    page.socket().answer(id, false, payload)
    expect(await outcome).toEqual({ isBackendError: true, ...expected })
  })

  it('cancels a call with an ordinary CancelCall call naming it', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const step = backend.startCall('ExecuteRestartStep', { clusterName: 'x' }, '5.1')
    const stepOutcome = failed(step.result)
    page.socket().accept()
    const cancel = backend.startCall('CancelCall', step.id)
    expect(page.socket().sent[1]).toEqual({ id: cancel.id, name: 'CancelCall', args: [step.id] })
    page.socket().answer(cancel.id, true, 'true')
    page.socket().answer(step.id, false, '{"kind":"cancelled","text":"cancelled by the operator"}')
    expect(await cancel.result).toBe(true)
    expect(await stepOutcome).toEqual({ isBackendError: true, kind: 'cancelled', message: 'cancelled by the operator' })
  })

  it('fails a call too large for the program here, leaving the others be', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const small = backend.startCall('Greet', 'x')
    page.socket().accept()
    const big = await failed(backend.call('SaveConfigToFile', 'x'.repeat(MESSAGE_LIMIT)))
    expect(big).toEqual({ isBackendError: true, kind: 'invalid_input', message: 'the call is too large to send to the program (more than 8 MiB)' })
    expect(page.socket().sent.map((m) => m.name)).toEqual(['Greet'])
    page.socket().answer(small.id, true, '"still here"')
    expect(await small.result).toBe('still here')
  })
})

describe('WebSocket transport: a socket that ends', () => {
  const CLOSED = { isBackendError: true, kind: 'other', message: 'the connection to the program was closed' }

  it.each([
    ['closes', 'close'],
    ['fails', 'error'],
  ] as const)('that %s fails the calls on it, and the next call opens a new one', async (_name, how) => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const answered = backend.startCall('Greet', 'a')
    const running = [backend.startCall('RunPreCheckAll', {}), backend.startCall('CheckTimeSync', {})]
    const outcomes = running.map((c) => failed(c.result))
    const first = page.socket()
    first.accept()
    first.answer(answered.id, true, '"done"')
    expect(await answered.result).toBe('done')

    first.drop(how)
    expect(await Promise.all(outcomes)).toEqual([CLOSED, CLOSED])

    const again = backend.startCall('Greet', 'b')
    expect(page.sockets).toHaveLength(2)
    const second = page.socket()
    expect(second).not.toBe(first)
    expect(second.protocols).toEqual(['tesk.v1', `tesk-token.${KEY}`])
    second.accept()
    expect(second.sent).toEqual([{ id: again.id, name: 'Greet', args: ['b'] }])
    // A late word on the old socket reaches nothing.
    first.answer(again.id, true, '"old"')
    second.answer(again.id, true, '"new"')
    expect(await again.result).toBe('new')
  })

  it('fails the calls waiting for a socket the program refuses', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const waiting = [failed(backend.call('Login', 'alice', 'pw')), failed(backend.call('Greet'))]
    page.socket().drop('error')
    expect(await Promise.all(waiting)).toEqual([CLOSED, CLOSED])
    expect(page.socket().raw).toEqual([])
  })

  it('opens a new socket instead of sending on one that is closing', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const before = failed(backend.call('Greet', 'a'))
    page.socket().accept()
    page.socket().readyState = 2 // closing; its close event still to come
    const after = backend.startCall('Greet', 'b')
    expect(await before).toEqual(CLOSED)
    expect(page.sockets).toHaveLength(2)
    page.socket().accept()
    page.socket().answer(after.id, true, '"b"')
    expect(await after.result).toBe('b')
  })

  it('fails the calls after the bounded wait when the socket never opens, and tries again after', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope, { channelWaitMs: 30 })
    const err = await backend.call('Login', 'alice', 'pw').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(BackendUnavailableError)
    expect((err as Error).message).toBe('backend not available: the connection to the program did not open within 0.03 s')
    expect(page.socket().readyState).toBe(3)
    expect(page.leave()).toBe(false)

    const p = backend.call('Greet', 'x')
    expect(page.sockets).toHaveLength(2)
    page.socket().accept()
    page.socket().answer(page.socket().sent[0].id, true, '"x"')
    expect(await p).toBe('x')
  })

  it('fails at once when the browser will not make the socket', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend({
      ...page.scope,
      WebSocket: class {
        constructor() {
          throw new Error('SyntaxError: bad address')
        }
      },
    })
    const err = await backend.call('Greet').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(BackendUnavailableError)
    expect((err as Error).message).toBe('backend not available: SyntaxError: bad address')
    expect(page.leave()).toBe(false)
  })
})

describe('leaving the served page', () => {
  it('asks first only while calls run on the socket', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    expect(page.leaving.size).toBe(0)

    const a = backend.startCall('RunPreCheckAll', {})
    expect(page.leave()).toBe(true) // waiting for the socket counts
    page.socket().accept()
    const b = backend.startCall('CheckTimeSync', {})
    expect(page.leaving.size).toBe(1)

    page.socket().answer(a.id, true, 'null')
    await a.result
    await flush()
    expect(page.leave()).toBe(true) // b still runs

    page.socket().answer(b.id, false, '{"kind":"timeout","text":"timed out"}')
    await b.result.catch(() => {})
    await flush()
    expect(page.leaving.size).toBe(0)
    expect(page.leave()).toBe(false)

    // Calls the closing socket failed let the page go too.
    const c = backend.startCall('Greet', 'c')
    expect(page.leave()).toBe(true)
    page.socket().drop()
    await c.result.catch(() => {})
    await flush()
    expect(page.leave()).toBe(false)
  })

  it("is the window's own question inside the window", async () => {
    const qt = fakeQt()
    const page = servedPage()
    const backend = createBackend({ ...page.scope, ...qt.scope })
    void backend.call('RunPreCheckAll', {})
    qt.open()
    await flush()
    expect(qt.sent).toHaveLength(1)
    expect(page.leaving.size).toBe(0)
  })
})

describe("the served page's login", () => {
  it('ends with a logout: at once when nothing runs, else once the last call has settled', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const login = backend.startCall('Login', 'alice', 'pw')
    page.socket().accept()
    page.socket().answer(login.id, true, '{"username":"alice","role":"User"}')
    await login.result
    await flush()
    backend.logOut()
    expect(page.sockets[0].readyState).toBe(3)

    const running = backend.startCall('RunPreCheckAll', {})
    expect(page.sockets).toHaveLength(2)
    page.socket().accept()
    backend.logOut()
    expect(page.sockets[1].readyState).toBe(1) // the check still runs on it
    page.socket().answer(running.id, true, 'null')
    await running.result
    await flush()
    expect(page.sockets[1].readyState).toBe(3)
    backend.logOut() // nothing left: harmless
  })

  it('is found lost when the program answers that the connection has not logged in', async () => {
    const page = servedPage({ hash: `#token=${KEY}` })
    const backend = createBackend(page.scope)
    const lost = vi.fn()
    const stop = backend.onLoginLost(lost)
    const answers: Array<[boolean, string]> = [
      [false, '{"kind":"authentication","text":"wrong password"}'],
      [false, '{"kind":"other","text":"log in first"}'],
      [true, '"log in first"'],
    ]
    for (const [ok, payload] of answers) {
      const c = backend.startCall('Greet', 'x')
      page.socket().accept()
      page.socket().answer(c.id, ok, payload)
      await c.result.catch(() => {})
    }
    await flush()
    expect(lost).not.toHaveBeenCalled()
    const refused = backend.startCall('GetDatabaseTables')
    page.socket().answer(refused.id, false, '{"kind":"authentication","text":"log in first"}')
    await expect(refused.result).rejects.toMatchObject({ kind: 'authentication' })
    await flush()
    expect(lost).toHaveBeenCalledTimes(1)
    stop()
    const again = backend.startCall('GetDatabaseTables')
    page.socket().answer(again.id, false, '{"kind":"authentication","text":"log in first"}')
    await again.result.catch(() => {})
    await flush()
    expect(lost).toHaveBeenCalledTimes(1)
  })
})
