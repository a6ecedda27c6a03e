import { describe, expect, it } from 'vitest'
import { BackendError, BackendUnavailableError, createBackend, kindOf, type BackendScope } from './backend'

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

describe('failure kinds', () => {
  const failed = (p: Promise<unknown>) =>
    p.then(
      () => null,
      (err: unknown) => ({ isBackendError: err instanceof BackendError, kind: kindOf(err), message: (err as Error).message }),
    )

  it.each([
    ['the kind and text the backend sends', '{"kind":"cancelled","text":"user cancelled"}', { kind: 'cancelled', message: 'user cancelled' }],
    ['a timeout', '{"kind":"timeout","text":"command timed out after 30s"}', { kind: 'timeout', message: 'command timed out after 30s' }],
    ['a plain text, as other', 'failed to dial: connection refused', { kind: 'other', message: 'failed to dial: connection refused' }],
    ['a kind this page does not know, as other', '{"kind":"quota","text":"too many"}', { kind: 'other', message: 'too many' }],
    ['JSON of another shape, whole', '{"text":1}', { kind: 'other', message: '{"text":1}' }],
    ['broken JSON, whole', '{"kind":"timeout"', { kind: 'other', message: '{"kind":"timeout"' }],
    ['an empty payload', '', { kind: 'other', message: '' }],
  ])('decodes %s through the test bridge', async (_name, payload, expected) => {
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
    const none = await createBackend({}).call('Greet').catch((e: unknown) => e)
    expect(none).toBeInstanceOf(BackendUnavailableError)
    expect(kindOf(none)).toBe('other')
    const odd = createBackend({ __teskTestBridge: async () => ({ ok: true, payload: '{broken' }) })
    expect(await failed(odd.call('Greet'))).toMatchObject({ isBackendError: true, kind: 'other' })
    expect(kindOf(new Error('x'))).toBe('other')
    expect(kindOf('x')).toBe('other')
  })
})
