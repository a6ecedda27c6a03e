// The console's course without its drawing: the change it holds in the journal, where a step
// leads, and what the end of the console leaves behind.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { defineComponent } from 'vue'
import { useIPChange } from './useIPChange'
import { useMessageBox } from './useMessageBox'
import { changeView, gate, installFakeBackend } from '../test-support/fakeBackend'
import { stepAnswer } from '../test-support/samples'
import { resetAroundEachTest } from '../test-support/componentSetup'
import { handOn, initialConfig, type IPChangeRecord } from '../lib/ipchangeConfig'

const box = useMessageBox()
resetAroundEachTest()
enableAutoUnmount(afterEach)

// A course in a component of its own, since it lives and ends with one.
function course() {
  let made!: ReturnType<typeof useIPChange>
  const host = mount(
    defineComponent({
      setup() {
        made = useIPChange()
        return () => null
      },
    }),
  )
  return { c: made, host }
}

// A record discovery has nothing to add to, its passwords typed.
function ready(cm = '192.0.2.11'): IPChangeRecord {
  const r = handOn({
    ...initialConfig(),
    oldIPs: { cm, sbc: '192.0.2.12', proxy: '192.0.2.13' },
    newIPs: { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' },
    clusterName: 'tesk01',
    cmVersion: '87.18.0.46',
    clusterSBCFile: 's.ini',
    clusterProxyFile: 'p.ini',
  })
  r.mysqlPassword = 'db'
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer'] as const) r[s].sshPassword = 'pw'
  return r
}

// Back to the form, confirmed.
async function goBack(c: ReturnType<typeof useIPChange>) {
  const back = c.backToConfig()
  await flushPromises()
  box.current.value!.answer(true)
  await back
}

const answerOf = (id: string, success = true) => stepAnswer(id, { success })

const journalItem = (id: string, phase: number, state = 'success') => ({
  id,
  phase,
  server: 'CM',
  state,
  started: '',
  ended: '',
  message: '',
  error: '',
  command: '',
})

describe('the change the console holds', () => {
  it('goes on with the same change after a return to the form, and leaves it for a new one when the record names another CM', async () => {
    const backend = installFakeBackend({
      BeginChange: (r) => changeView(r, { id: `c-${(r as IPChangeRecord).oldIPs.cm}`, cluster: (r as IPChangeRecord).oldIPs.cm }),
    })
    const { c } = course()
    await c.enterConsole(ready())
    expect([c.viewPhase.value, c.changeId.value, c.changeHeld.value]).toEqual(['execution', 'c-192.0.2.11', true])
    await goBack(c)
    expect(c.viewPhase.value).toBe('config')
    await c.enterConsole(ready())
    await goBack(c)
    await c.enterConsole(ready('192.0.2.21'))
    expect(backend.changeCalls.map((call) => call.name).filter((n) => n !== 'BackupCopies')).toEqual(['BeginChange', 'LeaveChange', 'BeginChange'])
    expect([c.viewPhase.value, c.changeId.value]).toEqual(['execution', 'c-192.0.2.21'])
    // Nothing was read from the CM: the record had it all.
    expect(backend.calls).toEqual([])
  })

  it('is let go once validation passed', async () => {
    installFakeBackend({
      ValidateAllServers: () => ({ success: true, servers: {}, summary: 'ok' }),
      ReadChange: () => changeView({}, { state: 'completed' }),
    })
    const { c } = course()
    await c.enterConsole(ready())
    expect(c.changeHeld.value).toBe(true)
    c.validation.answer = { success: false, servers: {}, summary: '' } as unknown as typeof c.validation.answer
    await flushPromises()
    expect(c.changeHeld.value).toBe(true)
    c.validation.answer = { success: true, servers: {}, summary: 'ok' } as unknown as typeof c.validation.answer
    await flushPromises()
    expect(c.changeHeld.value).toBe(false)
  })

  it('stays held when validation passed with a step left undone, and says which', async () => {
    installFakeBackend({
      ReadChange: () => changeView({}, { state: 'unfinished', notDone: ['4.2'] }),
    })
    const { c } = course()
    await c.enterConsole(ready())
    c.validation.answer = { success: true, servers: {}, summary: 'ok' } as unknown as typeof c.validation.answer
    await flushPromises()
    expect(box.current.value?.text).toContain('not done: 4.2')
    box.current.value!.answer(true)
    await flushPromises()
    expect(c.changeHeld.value).toBe(true)
  })

  it('passes over a failed step once the operator says so, recording it, and its phase counts as passed', async () => {
    const backend = installFakeBackend({ SkipStep: () => null })
    const { c } = course()
    await c.enterConsole(ready())
    c.lists[6].forEach((i) => (i.status = 'success'))
    c.lists[6][1].status = 'failed'
    const asked = c.skipStep(6, c.lists[6][1].id)
    await flushPromises()
    expect(box.current.value?.text).toContain('Pass over')
    box.current.value!.answer(false)
    await asked
    expect(backend.calls.filter((call) => call.name === 'SkipStep')).toEqual([])
    expect(c.lists[6][1].status).toBe('failed')

    const again = c.skipStep(6, c.lists[6][1].id)
    await flushPromises()
    box.current.value!.answer(true)
    await again
    expect(backend.calls.filter((call) => call.name === 'SkipStep').map((call) => call.args)).toEqual([[c.lists[6][1].id]])
    expect(c.lists[6][1].status).toBe('skipped')
    expect(c.marks.value[6]).toBe('done')
    expect(c.currentPhase.value).toBe(7)
  })

  it('a resumed change opens where it stopped: after the database update, at phase 4 with the switch to make; the switch leads to the restarts', async () => {
    const items = [
      ...['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8'].map((id) => journalItem(id, 1)),
      ...['4.1', '4.2', '4.3', '4.4', '4.5'].map((id) => journalItem(id, 4)),
    ]
    const backend = installFakeBackend({})
    const { c } = course()
    c.resume(changeView(ready(), { items, stoppedAt: '4.5', stoppedState: 'success' }) as never)
    expect(c.lists[4].map((i) => i.status)).toEqual(Array(5).fill('success'))
    expect(c.marks.value[4]).toBe('done')
    await c.enterConsole(ready())
    expect(backend.changeCalls.map((call) => call.name)).toEqual(['BackupCopies'])
    expect([c.viewPhase.value, c.currentPhase.value, c.showSwitchPrompt.value]).toEqual(['execution', 4, true])
    c.switched()
    expect([c.currentPhase.value, c.showSwitchPrompt.value]).toEqual([5, false])
  })
})

describe('while a step runs', () => {
  it('nothing is put back; phase 1 lists its copies again once its step has ended', async () => {
    const g = gate()
    const backend = installFakeBackend({
      ExecuteBackupStep: () => g.promise,
      BackupCopies: () => ({
        change: 'c',
        copies: [{ backupId: '1.2', server: 'CM', copy: '/tmp/c', target: '/etc/c', size: 1, sha256: '0' }],
        order: ['1.2'],
      }),
    })
    const { c } = course()
    await c.enterConsole(ready())
    await flushPromises()
    expect(c.copiesFor('1.2')).toBe(1)
    const step = c.executeStep(1, '1.1')
    await vi.waitFor(() => expect(c.busyStepping.value).toBe(true))
    expect(c.restoreBlocked.value).toBe(true)
    c.askRestore('1.2')
    c.askRestoreAll()
    await flushPromises()
    expect(box.current.value).toBeNull()
    const listed = backend.changeCalls.filter((call) => call.name === 'BackupCopies').length
    g.resolve(answerOf('1.1'))
    await step
    await flushPromises()
    expect(c.restoreBlocked.value).toBe(false)
    expect(backend.changeCalls.filter((call) => call.name === 'BackupCopies')).toHaveLength(listed + 1)
    c.askRestore('1.2')
    await flushPromises()
    expect(box.current.value?.text).toContain('/etc/c ← /tmp/c')
  })

  it('the end of the console blanks the passwords at once and leaves the change only once the step has been recorded', async () => {
    const g = gate()
    const backend = installFakeBackend({ ExecuteBackupStep: () => g.promise })
    const { c, host } = course()
    const record = ready()
    await c.enterConsole(record)
    void c.executeStep(1, '1.1')
    await vi.waitFor(() => expect(c.busyStepping.value).toBe(true))
    host.unmount()
    await flushPromises()
    expect([record.cmServer.sshPassword, record.hubServer.sshPassword, record.mysqlPassword]).toEqual(['', '', ''])
    expect(c.record.value).toBeNull()
    expect(backend.changeCalls.map((call) => call.name)).not.toContain('LeaveChange')
    g.resolve(answerOf('1.1'))
    await vi.waitFor(() => expect(backend.changeCalls.map((call) => call.name)).toContain('LeaveChange'))
    expect(c.lists[1][0].status).toBe('success')
  })
})
