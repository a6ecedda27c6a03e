import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ref } from 'vue'
import { copiesOf, restoredRows, undoOrder, useRestore } from './useRestore'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { stepAnswer } from '../test-support/samples'
import { resetAroundEachTest } from '../test-support/componentSetup'

resetAroundEachTest()

const copy = (backupId: string) => ({
  backupId,
  server: 'CM',
  copy: `/tmp/${backupId}`,
  target: `/etc/${backupId}`,
  size: 1,
  sha256: '0'.repeat(64),
  owner: 'root:root',
  mode: '600',
})

describe('the copies to put back', () => {
  it('restores in the order given, only backups that have a copy', () => {
    const state = { copies: { change: 'c', copies: [copy('1.2'), copy('1.8'), copy('1.1'), copy('1.1')], order: ['1.8', '1.4', '1.1', '1.2'] } }
    expect(undoOrder(state)).toEqual(['1.8', '1.1', '1.2'])
    expect(copiesOf(state, '1.1')).toHaveLength(2)
    expect(undoOrder({ copies: { change: '', copies: null, order: null } })).toEqual([])
    expect(undoOrder({ copies: null })).toEqual([])
  })

  it("brings back a resumed change's restores from its journal as their rows", () => {
    const item = (id: string, state: string, message: string) => ({
      id,
      phase: 1,
      server: 'CM',
      state,
      started: '2026-12-16T10:00:00Z',
      ended: '2026-12-16T10:00:02Z',
      message,
      error: '',
      command: `restore ${id}`,
    })
    const rows = restoredRows([
      item('1.8', 'success', '备份成功'),
      item('R1.8', 'success', '恢复成功'),
      item('R1.2', 'interrupted', ''),
      item('dns', 'success', ''),
    ])
    expect(rows.map((r) => [r.id, r.backupId, r.name, r.status, r.result?.message, r.result?.duration])).toEqual([
      ['R1.8', '1.8', 'backupCMDatabase', 'success', '恢复成功', 2],
      ['R1.2', '1.2', 'backupCMConfig', 'interrupted', '', 2],
    ])
  })
})

describe("the console's restores", () => {
  const putBack = (backupId: string) => stepAnswer(`R${backupId}`, { name: '' })

  it('ask nothing while a step runs; Restore all asks once, cancels the restore under way by its call and, stopped, starts no further one', async () => {
    const gates: Array<ReturnType<typeof gate>> = []
    const backend = installFakeBackend({
      BackupCopies: () => ({ change: 'c', copies: [copy('1.2'), copy('1.8')], order: ['1.8', '1.4', '1.2'] }),
      RestoreBackup: () => {
        const g = gate()
        gates.push(g)
        return g.promise
      },
      CancelCall: () => true,
    })
    const stepping = ref(true)
    const questions: string[] = []
    const r = useRestore({
      record: () => ({ clusterName: 'c' }),
      t: (key, values) => `${key} ${JSON.stringify(values ?? {})}`,
      confirm: async (text) => (questions.push(text), true),
      alert: async () => {},
      stepping: () => stepping.value,
    })
    await r.refresh()
    expect([r.copiesFor('1.8'), r.copiesFor('1.4'), r.blocked.value]).toEqual([1, 0, true])
    r.askOne('1.8')
    r.askAll()
    await flushPromises()
    expect(questions).toEqual([])

    stepping.value = false
    r.askAll()
    await vi.waitFor(() => expect(gates).toHaveLength(1))
    expect(questions).toHaveLength(1)
    expect(questions[0]).toContain('1. 1.8')
    expect(r.blocked.value).toBe(true)
    const call = backend.calls.find((c) => c.name === 'RestoreBackup')!
    expect(call.args).toEqual([{ clusterName: 'c' }, '1.8', false])
    await r.cancel()
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [call.id] })
    r.stop()
    gates[0].resolve(putBack('1.8'))
    await vi.waitFor(() => expect(r.state.runningAll).toBe(false))
    expect(gates).toHaveLength(1)
    expect(r.state.rows.map((row) => [row.id, row.status])).toEqual([['R1.8', 'success']])
    expect(r.blocked.value).toBe(false)
  })
})
