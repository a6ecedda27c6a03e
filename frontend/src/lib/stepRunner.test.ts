import { describe, expect, it } from 'vitest'
import { createApi } from '../api'
import { createPageI18n } from '../i18n'
import { effectsOf, replacementResult, runAll, runStep, type StepRunContext } from './stepRunner'
import { operationFor, stepList, type StepItem, type StepPhase } from './steps'
import { stepAnswer } from '../test-support/samples'

const { global } = createPageI18n('en')
const t = (key: string, values?: Record<string, unknown>) => (values ? global.t(key, values) : global.t(key))
const flush = () => new Promise((r) => setTimeout(r, 0))

// A backend whose answers the test releases one by one, recording what was asked and when.
function fakeBackend() {
  const calls: Array<{ name: string; args: unknown[]; id: string; settle: (ok: boolean, value: unknown) => void }> = []
  let n = 0
  const start = (name: string, ...args: unknown[]) => {
    const id = `call-${++n}`
    let settle!: (ok: boolean, value: unknown) => void
    const result = new Promise((resolve, reject) => (settle = (ok, value) => (ok ? resolve(value) : reject(value))))
    calls.push({ name, args, id, settle })
    return { id, result }
  }
  return { calls, start }
}

const stepResult = (id: string, success: boolean) =>
  stepAnswer(id, {
    name: '',
    command: 'cp a b',
    success,
    message: success ? '备份成功' : '备份失败',
    error: success ? '' : 'failed',
    duration: 0.5,
  })

function context(backend: ReturnType<typeof fakeBackend>, record = { clusterName: 'tesk01' }): StepRunContext {
  return { record: () => record, api: createApi(backend.start), t, now: () => new Date('2026-03-01T02:03:04.005Z') }
}

describe('replacement result', () => {
  it.each([
    ['an Error', new Error('backend not available'), 'backend not available', 'backend not available'],
    ['an Error without text', new Error(''), 'Execution failed', ''],
    ['a bare text', 'boom', 'Execution failed', 'boom'],
  ])('for %s', (_name, err, message, error) => {
    expect(replacementResult({ id: '1.3', name: 'backupSBCConfig', server: 'SBC' }, err, t, new Date('2026-03-01T02:03:04.005Z'))).toEqual({
      stepId: '1.3',
      name: 'backupSBCConfig',
      server: 'SBC',
      command: '',
      success: false,
      message,
      output: '',
      error,
      startTime: '2026-03-01T02:03:04.005Z',
      endTime: '2026-03-01T02:03:04.005Z',
      duration: 0,
    })
  })
})

describe('one step', () => {
  it('runs through running to the answer, passing the whole record and the id', async () => {
    const backend = fakeBackend()
    const items = stepList(4)
    const record = { clusterName: 'tesk01' }
    const done = runStep(context(backend, record), 4, items, '4.5')
    expect(items[4].status).toBe('running')
    expect(backend.calls.map((c) => [c.name, c.args])).toEqual([['ExecuteDatabaseUpdate', [record, '4.5']]])
    backend.calls[0].settle(true, stepResult('4.5', false))
    await done
    expect(items[4].status).toBe('failed')
    expect(items[4].result?.message).toBe('备份失败')
  })

  it('shows a best-effort step whose command failed as a warning, done and not a success', async () => {
    const backend = fakeBackend()
    const items = stepList(3)
    const done = runStep(context(backend), 3, items, '3.1.1')
    backend.calls[0].settle(true, { ...stepResult('3.1.1', true), error: 'Process exited with status 1', warning: true })
    await done
    expect(items[0].status).toBe('warning')
    expect(items[0].result?.error).toBe('Process exited with status 1')
  })

  it('records a replacement result when the call fails, and ignores an unknown id', async () => {
    const backend = fakeBackend()
    const items = stepList(1)
    await runStep(context(backend), 1, items, '9.9')
    expect(backend.calls).toEqual([])
    const done = runStep(context(backend), 1, items, '1.2')
    backend.calls[0].settle(false, new Error('ExecuteBackupStep: argument 1 must be a record'))
    await done
    expect(items[1]).toMatchObject({
      status: 'failed',
      result: { stepId: '1.2', success: false, message: 'ExecuteBackupStep: argument 1 must be a record', duration: 0 },
    })
  })

  it('takes an answer that is no step result as a failed call', async () => {
    const backend = fakeBackend()
    const items = stepList(6)
    const done = runStep(context(backend), 6, items, '7.1')
    backend.calls[0].settle(true, null)
    await done
    expect(items[0].status).toBe('failed')
    expect(items[0].result?.error).toBe('unexpected answer to ExecuteWatchdogStep')
  })

  it.each([
    [1, '1.1', 'ExecuteBackupStep'],
    [3, '3.2.9', 'ExecuteServiceStep'],
    [4, '4.1', 'ExecuteConfigUpdate'],
    [4, '4.5', 'ExecuteDatabaseUpdate'],
    [5, '5.6', 'ExecuteRestartStep'],
    [6, '7.4', 'ExecuteWatchdogStep'],
  ] as const)('phase %s step %s calls %s', (phase, id, op) => expect(operationFor(phase as StepPhase, id)).toBe(op))
})

describe('a step started while it runs', () => {
  it('joins the run under way: one call, one outcome, whichever control started it', async () => {
    const backend = fakeBackend()
    const items = stepList(3)
    const ctx = { ...context(backend), inFlight: new Map<string, Promise<void>>() }
    const first = runStep(ctx, 3, items, '3.2.2')
    const second = runStep(ctx, 3, items, '3.2.2')
    expect(second).toBe(first)
    expect(backend.calls).toHaveLength(1)
    backend.calls[0].settle(true, stepResult('3.2.2', true))
    await Promise.all([first, second])
    expect(items[3].status).toBe('success')
    // Once it has answered the step can run again.
    const again = runStep(ctx, 3, items, '3.2.2')
    expect(backend.calls).toHaveLength(2)
    backend.calls[1].settle(true, stepResult('3.2.2', false))
    await again
    expect(items[3].status).toBe('failed')
  })
})

describe('run-all', () => {
  async function drive(phase: StepPhase, fail: string[] = []) {
    const backend = fakeBackend()
    const items = stepList(phase)
    const order: string[] = []
    let paused = false
    const sleeps: number[] = []
    const run = runAll(
      items,
      (id) => {
        order.push(id)
        return runStep(context(backend), phase, items, id)
      },
      () => paused,
      async (ms) => {
        sleeps.push(ms)
        await flush()
      },
    )
    return { backend, items, order, run, sleeps, pause: (v: boolean) => (paused = v), fail }
  }

  const answerNext = async (d: Awaited<ReturnType<typeof drive>>, index: number) => {
    await flush()
    const c = d.backend.calls[index]
    const id = c.args[1] as string
    c.settle(true, stepResult(id, !d.fail.includes(id)))
    await flush()
  }

  it('runs every step of phase 1 in order, one at a time, past a failed one', async () => {
    const d = await drive(1, ['1.3'])
    for (let i = 0; i < 8; i++) {
      await flush()
      expect(d.backend.calls).toHaveLength(i + 1) // the next one starts only after the answer
      await answerNext(d, i)
    }
    await d.run
    expect(d.order).toEqual(['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8'])
    expect(d.items.map((i) => i.status)).toEqual(['success', 'success', 'failed', 'success', 'success', 'success', 'success', 'success'])
  })

  it('stops starting steps while paused and resumes on continue', async () => {
    const d = await drive(3)
    await answerNext(d, 0)
    d.pause(true) // during step 2
    await answerNext(d, 1)
    for (let i = 0; i < 5; i++) await flush()
    expect(d.backend.calls).toHaveLength(2)
    expect(d.sleeps.length).toBeGreaterThan(0)
    expect(new Set(d.sleeps)).toEqual(new Set([500]))
    d.pause(false)
    for (let i = 2; i < 11; i++) await answerNext(d, i)
    await d.run
    expect(d.items.every((i) => i.status === 'success')).toBe(true)
  })

  it('ends before the next step once stopped, also while paused', async () => {
    const backend = fakeBackend()
    const items = stepList(1)
    let paused = false
    let stopped = false
    const run = runAll(
      items,
      (id) => runStep(context(backend), 1, items, id),
      { paused: () => paused, stopped: () => stopped },
      async () => {
        await flush()
      },
    )
    await flush()
    backend.calls[0].settle(true, stepResult('1.1', true))
    await flush()
    paused = true
    backend.calls[1].settle(true, stepResult('1.2', true))
    for (let i = 0; i < 5; i++) await flush()
    stopped = true
    await run
    expect(backend.calls.map((c) => c.args[1])).toEqual(['1.1', '1.2'])
    expect(items.map((i) => i.status)).toEqual(['success', 'success', ...Array(6).fill('pending')])
  })

  it('starts 5.7 and 5.8 together and goes on only when both have answered', async () => {
    const d = await drive(5)
    for (let i = 0; i < 6; i++) await answerNext(d, i)
    await flush()
    expect(d.backend.calls.map((c) => c.args[1])).toEqual(['5.1', '5.2', '5.3', '5.4', '5.5', '5.6', '5.7', '5.8'])
    expect(d.items.slice(6).map((i) => i.status)).toEqual(['running', 'running'])
    // 5.8 answers first; the run-all is not done until 5.7 has answered as well.
    let finished = false
    void d.run.then(() => (finished = true))
    d.backend.calls[7].settle(true, stepResult('5.8', true))
    await flush()
    expect(finished).toBe(false)
    d.backend.calls[6].settle(true, stepResult('5.7', true))
    await d.run
    expect(d.items.map((i) => i.status)).toEqual(Array(8).fill('success'))
  })
})

describe('effects of a finished step', () => {
  const withStatuses = (phase: StepPhase, statuses: string[]): StepItem[] => stepList(phase).map((item, i) => ({ ...item, status: statuses[i] }))

  it.each([
    ['4.5 failed alone', 4, '4.5', ['pending', 'pending', 'pending', 'pending', 'failed'], true, null],
    ['4.3 with others pending', 4, '4.3', ['success', 'success', 'success', 'pending', 'pending'], false, null],
    ['4.4 completing phase 4', 4, '4.4', ['success', 'success', 'success', 'success', 'success'], true, null],
    ['7.4 completing phase 6', 6, '7.4', ['success', 'success', 'success', 'success'], false, 7],
    ['7.4 completing phase 6 past a warning', 6, '7.4', ['success', 'warning', 'success', 'success'], false, 7],
    ['7.4 with 7.2 failed', 6, '7.4', ['success', 'failed', 'success', 'success'], false, null],
    ['phase 5 all success', 5, '5.8', Array(8).fill('success'), false, null],
  ] as const)('%s', (_name, phase, id, statuses, prompt, move) => {
    expect(effectsOf(phase, id, withStatuses(phase, [...statuses]))).toEqual({ showSwitchPrompt: prompt, moveToPhase: move })
  })
})
