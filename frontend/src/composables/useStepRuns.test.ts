import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { useStepRuns } from './useStepRuns'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { stepAnswer } from '../test-support/samples'
import { resetAroundEachTest } from '../test-support/componentSetup'
import type { StepPhase } from '../lib/steps'

resetAroundEachTest()

const answer = (id: string, success = true) => stepAnswer(id, { success, command: `run ${id}` })

// The backup steps answer when the test lets them, in the order they were asked.
function gatedBackups(extra: Record<string, (...args: unknown[]) => unknown> = {}) {
  const waiting: Array<{ id: string; g: ReturnType<typeof gate> }> = []
  const backend = installFakeBackend({
    ExecuteBackupStep: (_r, id) => {
      const g = gate()
      waiting.push({ id: String(id), g })
      return g.promise
    },
    ...extra,
  })
  const release = async (success = true) => {
    const next = waiting.shift()!
    next.g.resolve(answer(next.id, success))
    await flushPromises()
  }
  return { backend, waiting, release }
}

function runsWith(hooks: { alert?: (text: string) => Promise<void> } = {}) {
  const seen: Array<[string, StepPhase, string]> = []
  const runs = useStepRuns({
    record: () => ({ clusterName: 'c' }),
    t: (key) => key,
    alert: hooks.alert ?? (async () => {}),
    afterStep: (phase, id) => seen.push(['step', phase, id]),
    afterRunAll: (phase) => seen.push(['all', phase, '']),
  })
  return { runs, seen }
}

describe("a phase's steps", () => {
  it('Execute All runs them in order; each finished step is reported once, then the end of the run', async () => {
    const { backend, waiting, release } = gatedBackups()
    const { runs, seen } = runsWith()
    const done = runs.executeAll(1)
    const ids = runs.lists[1].map((i) => i.id)
    for (let i = 0; i < ids.length; i++) {
      await vi.waitFor(() => expect(waiting.map((w) => w.id)).toEqual([ids[i]]))
      const call = backend.calls.at(-1)!
      // While it runs the row shows it, with the identity its Cancel takes.
      expect(runs.running[ids[i]]?.callId).toBe(call.id)
      expect([runs.busy.value, runs.executing.value]).toEqual([true, true])
      await release(i !== 2)
    }
    await done
    expect(seen).toEqual([...ids.map((id) => ['step', 1, id]), ['all', 1, '']])
    expect(runs.lists[1].map((i) => i.status)).toEqual(ids.map((_, i) => (i === 2 ? 'failed' : 'success')))
    expect(backend.calls.map((c) => c.args)).toEqual(ids.map((id) => [{ clusterName: 'c' }, id]))
    expect([runs.busy.value, runs.executing.value, Object.keys(runs.running)]).toEqual([false, false, []])
    expect(runs.runs[1]).toEqual({ executing: false, paused: false, stopping: false })
  })

  it("ending with 'cancel' cancels the step under way and starts no further one; 'finish' lets it end", async () => {
    for (const mode of ['cancel', 'finish'] as const) {
      const { backend, waiting, release } = gatedBackups({ CancelCall: () => true })
      const { runs, seen } = runsWith()
      const done = runs.executeAll(1)
      await vi.waitFor(() => expect(waiting).toHaveLength(1))
      const stepCall = backend.calls[0]
      runs.endRuns(mode)
      await flushPromises()
      expect(runs.runs[1].stopping).toBe(true)
      expect(backend.calls.filter((c) => c.name === 'CancelCall').map((c) => c.args)).toEqual(mode === 'cancel' ? [[stepCall.id]] : [])
      await release(mode !== 'cancel')
      await done
      expect(backend.calls.filter((c) => c.name === 'ExecuteBackupStep')).toHaveLength(1)
      expect(seen).toEqual([
        ['step', 1, '1.1'],
        ['all', 1, ''],
      ])
      expect(runs.runs[1].stopping).toBe(false)
    }
  })

  it('a cancel the backend refuses says why', async () => {
    const { waiting, release } = gatedBackups({
      CancelCall: () => {
        throw new Error('no such call')
      },
    })
    const alerts: string[] = []
    const { runs } = runsWith({ alert: async (text) => void alerts.push(text) })
    const done = runs.executeStep(1, '1.2')
    await vi.waitFor(() => expect(waiting).toHaveLength(1))
    await runs.cancelStep('1.2')
    expect(alerts).toEqual(['ipchange.executeFailed: no such call'])
    // A step that is not running has nothing to cancel.
    await runs.cancelStep('1.3')
    expect(alerts).toHaveLength(1)
    await release()
    await done
  })

  it('back at the form every row is pending again with its result, except one still running', async () => {
    const { waiting, release } = gatedBackups()
    const { runs } = runsWith()
    const first = runs.executeStep(1, '1.1')
    await vi.waitFor(() => expect(waiting).toHaveLength(1))
    await release()
    await first
    const second = runs.executeStep(1, '1.2')
    await vi.waitFor(() => expect(waiting).toHaveLength(1))
    runs.resetStatuses()
    expect(runs.lists[1].slice(0, 3).map((i) => [i.status, i.result?.stepId])).toEqual([
      ['pending', '1.1'],
      ['running', undefined],
      ['pending', undefined],
    ])
    let settled = false
    const allSettled = runs.settled().then(() => (settled = true))
    await flushPromises()
    expect(settled).toBe(false)
    await release()
    await allSettled
    await second
    expect(runs.lists[1][1].status).toBe('success')
  })
})
