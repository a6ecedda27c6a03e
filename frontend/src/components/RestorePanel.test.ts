// Putting phase 1's copies back from the console: the copies listed when the console opens and
// when phase 1's steps finish, each backup's Restore, and Restore all in the order that undoes
// the change, always asked first and never beside a running step.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import IPChangeView from './IPChangeView.vue'
import { useMessageBox } from '../composables/useMessageBox'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { discoveryHandlers, resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
let backend: ReturnType<typeof installFakeBackend>

resetAroundEachTest()
enableAutoUnmount(afterEach)

const UNDO = ['1.8', '1.4', '1.3', '1.1', '1.7', '1.6', '1.5', '1.2']
const TARGETS: Record<string, [server: string, target: string, copy: string]> = {
  '1.1': ['CM', '/home/clusters/tesk01', '/tmp/clusters_20261216101500'],
  '1.2': ['CM', '/home/env/config.ini', '/tmp/cm_config_20261216101500.ini'],
  '1.3': ['SBC', '/home/env/config.ini', '/tmp/sbc_config_20261216101500.ini'],
  '1.4': ['Proxy', '/home/env/config.ini', '/tmp/proxy_config_20261216101500.ini'],
  '1.5': ['CM', '/etc/profile', '/tmp/profile_20261216101500.bak'],
  '1.6': ['CM', '/vldata/server/cmenv/nginx/conf/vhosts/dm.conf', '/tmp/dm.conf_20261216101500.bak'],
  '1.7': ['CM', '/vldata/server/cmenv/rocketmq/conf/broker.conf', '/tmp/broker.conf_20261216101500.bak'],
  '1.8': ['CM', 'database vl_dm', '/tmp/backdb_20261216101500.sql'],
}

// The copies of `ids` as BackupCopies answers them.
const copiesOf = (ids: string[]) => ({
  change: ids.length ? '20261216-101500-0a1b2c' : '',
  copies: ids.map((backupId) => {
    const [server, target, copy] = TARGETS[backupId]
    return { backupId, server, copy, target, size: 1024, sha256: 'ab'.repeat(32) }
  }),
  order: UNDO.filter((id) => ids.includes(id)),
})

// As the program answers: the message's key beside its text.
const restored = (
  backupId: string,
  success: boolean,
  message = success ? '恢复成功' : '恢复失败',
  key = success ? 'restoreSucceeded' : 'restoreFailed',
) => ({
  stepId: `R${backupId}`,
  name: `恢复 ${backupId}`,
  server: TARGETS[backupId][0],
  command: `restore ${backupId}`,
  success,
  message,
  messageParts: [{ key, values: {} }],
  output: success ? `restored ${TARGETS[backupId][1]}` : '',
  error: success ? '' : `sha256 of ${TARGETS[backupId][2]} differs`,
  startTime: '',
  endTime: '',
  duration: 0.5,
})

const stepResult = (id: string) => ({
  stepId: id,
  name: 'n',
  server: 'CM',
  command: `backup ${id}`,
  success: true,
  message: '备份成功',
  messageParts: [{ key: 'backupSucceeded', values: {} }],
  output: '',
  error: '',
  startTime: '',
  endTime: '',
  duration: 0.1,
})

async function openConsole(handlers: Record<string, (...args: unknown[]) => unknown>) {
  backend = installFakeBackend({ ...discoveryHandlers, ...handlers })
  const w = mount(IPChangeView, { attachTo: document.body })
  for (const [k, v] of [
    ['newIPs-cm', '203.0.113.11'],
    ['newIPs-sbc', '203.0.113.12'],
    ['newIPs-proxy', '203.0.113.13'],
  ]) {
    await w.get(`[data-testid="field-${k}"]`).setValue(v)
  }
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) await w.get(`[data-testid="field-${s}-sshPassword"]`).setValue('pw')
  await w.get('[data-testid="next-step"]').trigger('click')
  await flushPromises()
  backend.calls.length = 0
  return w
}

const listings = () => backend.changeCalls.filter((c) => c.name === 'BackupCopies').length
const restoreButtons = (w: VueWrapper) =>
  w
    .get('[data-testid="phase-panel-1"]')
    .findAll('tr[data-status]')
    .map((r) => [r.attributes('data-testid'), r.get('[data-testid="restore"]').attributes('disabled') === undefined])
const restoreAllEnabled = (w: VueWrapper) => w.get('[data-testid="restore-all"]').attributes('disabled') === undefined
const results = (w: VueWrapper) =>
  w
    .get('[data-testid="restore-results"]')
    .findAll('tbody tr')
    .map((r) => [r.attributes('data-testid'), r.attributes('data-state'), r.get('[data-testid="restore-message"]').text()])

describe('Restore all', () => {
  it('asks with the undo order, then puts the backups back one after another in that order, showing each result, stops at the first that fails, and says what is left to do', async () => {
    const answers: Array<{ id: string; g: ReturnType<typeof gate> }> = []
    const w = await openConsole({
      BackupCopies: () => copiesOf(UNDO),
      RestoreBackup: (_record, id) => {
        const g = gate()
        answers.push({ id: String(id), g })
        return g.promise
      },
    })
    expect(listings()).toBe(1) // when the console opened
    expect(w.get('[data-testid="restore-source"]').text()).toBe('Copies recorded by change 20261216-101500-0a1b2c: 8 backup(s)')
    expect(restoreButtons(w).every(([, enabled]) => enabled)).toBe(true)
    expect(w.find('[data-testid="restore-results"]').exists()).toBe(false)

    // Asked first; Cancel has the focus and puts nothing back.
    await w.get('[data-testid="restore-all"]').trigger('click')
    expect(box.current.value?.text).toBe(
      'Restore every copy phase 1 made, in this order?\n\n' +
        '1. 1.8 Backup CM Database\n2. 1.4 Backup Proxy config.ini\n3. 1.3 Backup SBC config.ini\n4. 1.1 Backup Cluster Configuration\n' +
        '5. 1.7 Backup RocketMQ Configuration\n6. 1.6 Backup Nginx Configuration\n7. 1.5 Backup System Variables\n8. 1.2 Backup CM config.ini\n\n' +
        'The first one that cannot be put back stops the rest. The database dump overwrites its tables: rows written since phase 1 are lost, so stop the services first (phase 3). Services are left as they are.',
    )
    expect(box.current.value?.focus).toBe('cancel')
    box.current.value!.answer(false)
    await flushPromises()
    expect(backend.calls).toEqual([])

    await w.get('[data-testid="restore-all"]').trigger('click')
    box.current.value!.answer(true)
    const tried = UNDO.slice(0, UNDO.indexOf('1.3') + 1)
    for (let i = 0; i < tried.length; i++) {
      await vi.waitFor(() => expect(answers).toHaveLength(i + 1))
      await flushPromises()
      // One at a time: the next starts only once this one has answered.
      expect(answers).toHaveLength(i + 1)
      expect(answers[i].id).toBe(UNDO[i])
      expect(w.get(`[data-testid="restore-R${UNDO[i]}"]`).attributes('data-state')).toBe('running')
      expect(restoreAllEnabled(w)).toBe(false)
      expect(restoreButtons(w).some(([, enabled]) => enabled)).toBe(false)
      expect(w.find('[data-testid="restore-note"]').exists()).toBe(false)
      if (UNDO[i] === '1.3') answers[i].g.resolve(restored('1.3', false, '备份副本校验失败', 'copyCheckFailed'))
      else answers[i].g.resolve(restored(UNDO[i], true))
    }
    await flushPromises()

    expect(backend.calls.map((c) => [c.name, c.args[1]])).toEqual(tried.map((id) => ['RestoreBackup', id]))
    expect(backend.calls[0].args[0]).toMatchObject({ clusterName: 'tesk01', newIPs: { cm: '203.0.113.11' } })
    expect(results(w)).toEqual([
      ['restore-R1.8', 'success', 'Restore succeeded'],
      ['restore-R1.4', 'success', 'Restore succeeded'],
      ['restore-R1.3', 'failed', 'The backup copy failed its check'],
    ])
    expect(w.get('[data-testid="restore-R1.8"] td:nth-child(2)').text()).toBe('Restore CM Database')
    expect(w.get('[data-testid="restore-note"]').text()).toBe(
      '⚠️ Services are left as they are: run phase 5 (Restart Services) again to start them. The switch to the new addresses and the watchdogs are not undone.',
    )
    expect(restoreAllEnabled(w)).toBe(true)

    // A result's details, as a step's.
    await w.get('[data-testid="restore-R1.3"] [data-testid="details"]').trigger('click')
    const d = w.get('[data-testid="restore-panel"] [data-testid="details-dialog"]')
    expect(d.get('[data-testid="details-name"]').text()).toBe('R1.3 Restore SBC config.ini')
    expect(d.get('[data-testid="details-status"]').text()).toBe('❌ Failed')
    expect(d.get('[data-testid="details-message"]').text()).toBe('The backup copy failed its check')
    expect(d.get('[data-testid="details-message-original"]').text()).toBe('(备份副本校验失败)')
    expect(d.get('[data-testid="details-error"]').text()).toBe('sha256 of /tmp/sbc_config_20261216101500.ini differs')
    await w.get('[data-testid="restore-panel"] [data-testid="details-close"]').trigger('click')
    expect(w.find('[data-testid="details-dialog"]').exists()).toBe(false)
  })
})

describe("a backup's own Restore", () => {
  it('is offered only for a backup with copies (listed again as phase 1 finishes), never while a step runs, and asks naming what it overwrites', async () => {
    let recorded: string[] = []
    const backups: Array<ReturnType<typeof gate>> = []
    const w = await openConsole({
      BackupCopies: () => copiesOf(recorded),
      ExecuteBackupStep: () => {
        const g = gate()
        backups.push(g)
        return g.promise
      },
      RestoreBackup: (_record, id) => restored(String(id), true),
    })
    expect(w.get('[data-testid="restore-source"]').text()).toBe('No copy is recorded yet: phase 1 makes them.')
    expect(restoreButtons(w).some(([, enabled]) => enabled)).toBe(false)
    expect(restoreAllEnabled(w)).toBe(false)

    // 1.2 runs and records its copy; the copies are listed again once it has finished.
    await w.get('[data-testid="step-1.2"] [data-testid="execute"]').trigger('click')
    await vi.waitFor(() => expect(backups).toHaveLength(1))
    recorded = ['1.2']
    expect(listings()).toBe(1)
    backups[0].resolve(stepResult('1.2'))
    await flushPromises()
    expect(listings()).toBe(2)
    expect(
      restoreButtons(w)
        .filter(([, enabled]) => enabled)
        .map(([row]) => row),
    ).toEqual(['step-1.2'])
    expect(restoreAllEnabled(w)).toBe(true)

    // While another step runs, nothing is put back.
    await w.get('[data-testid="step-1.3"] [data-testid="execute"]').trigger('click')
    await vi.waitFor(() => expect(backups).toHaveLength(2))
    expect(restoreButtons(w).some(([, enabled]) => enabled)).toBe(false)
    expect(restoreAllEnabled(w)).toBe(false)
    expect(w.get('[data-testid="restore-all"]').attributes('title')).toBe('Wait until no step is running')
    recorded = ['1.2', '1.3']
    backups[1].resolve(stepResult('1.3'))
    await flushPromises()
    expect(
      restoreButtons(w)
        .filter(([, enabled]) => enabled)
        .map(([row]) => row),
    ).toEqual(['step-1.2', 'step-1.3'])

    await w.get('[data-testid="step-1.2"] [data-testid="restore"]').trigger('click')
    expect(box.current.value?.text).toBe(
      'Restore 1.2 Backup CM config.ini?\n\nThese are overwritten with the copies phase 1 made:\nCM: /home/env/config.ini ← /tmp/cm_config_20261216101500.ini\n\nServices are left as they are.',
    )
    box.current.value!.answer(true)
    await flushPromises()
    expect(backend.calls.filter((c) => c.name === 'RestoreBackup').map((c) => c.args[1])).toEqual(['1.2'])
    expect(results(w)).toEqual([['restore-R1.2', 'success', 'Restore succeeded']])
    expect(w.find('[data-testid="restore-note"]').exists()).toBe(true)
  })

  it('says why when the copies cannot be listed, and offers nothing to restore', async () => {
    const w = await openConsole({
      BackupCopies: () => {
        throw new Error('cannot read the journal folder: permission denied')
      },
    })
    expect(w.get('[data-testid="restore-copies-error"]').text()).toBe(
      'The copies cannot be listed: cannot read the journal folder: permission denied',
    )
    expect(restoreButtons(w).some(([, enabled]) => enabled)).toBe(false)
    expect(restoreAllEnabled(w)).toBe(false)
  })
})
