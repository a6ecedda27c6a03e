import { describe, expect, it } from 'vitest'
import { copiesOf, restoredRows, undoOrder } from './useRestore'

const copy = (backupId: string) => ({ backupId, server: 'CM', copy: `/tmp/${backupId}`, target: `/etc/${backupId}`, size: 1, sha256: '0'.repeat(64) })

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
