// The resume box and a resumed console: what the box offers for each state of the journal, and a
// resume that puts the change's record into the form without passwords and opens the console
// where the change stopped, with every step's row as the journal left it.
import { afterEach, describe, expect, it } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import IPChangeView from './IPChangeView.vue'
import { useMessageBox } from '../composables/useMessageBox'
import { handOn, initialConfig, withoutPasswords } from '../lib/ipchangeConfig'
import { changeView, installFakeBackend } from '../test-support/fakeBackend'
import { discoveryHandlers, resetAroundEachTest } from '../test-support/componentSetup'
import { changeTime } from '../lib/resume'

const box = useMessageBox()
resetAroundEachTest()
enableAutoUnmount(afterEach)

const ID = '20261216-101500-0a1b2c'
const summary = (extra: Record<string, unknown> = {}) => ({
  id: ID,
  began: '2026-12-16T10:15:00Z',
  state: 'unfinished',
  cluster: '192.0.2.11',
  by: { user: 'operator', machine: 'desk', program: 'window', pid: 4242, since: '2026-12-16T10:15:00Z' },
  stoppedAt: '3.2.2',
  stoppedState: 'interrupted',
  heldBy: null,
  ...extra,
})
const item = (id: string, phase: number, state: string) => ({
  id,
  phase,
  server: id.startsWith('3.2') ? 'SBC' : 'CM',
  state,
  started: '2026-12-16T10:20:00Z',
  ended: state === 'interrupted' ? '' : '2026-12-16T10:20:03Z',
  message: `${id} ${state}`,
  error: '',
  command: `sudo systemctl stop svc-${id}`,
})
// The handed-on record as the journal keeps it: no password of any kind.
const journalRecord = () => {
  const r = handOn({
    ...initialConfig(),
    oldIPs: { cm: '192.0.2.11', sbc: '192.0.2.12', proxy: '192.0.2.13' },
    newIPs: { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' },
    clusterName: 'tesk01',
    cmVersion: '87.18.0.46',
    clusterSBCFile: 'tesk01-sbc-b-2.ini',
    clusterProxyFile: 'tesk01-proxy-b-2.ini',
  })
  const copy = withoutPasswords(r) as Record<string, unknown>
  delete copy.mysqlPassword
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) delete (copy[s] as Record<string, unknown>).sshPassword
  return copy
}
const PHASE1 = ['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8'].map((id) => item(id, 1, 'success'))
const stoppedInPhase3 = () =>
  changeView(journalRecord(), {
    items: [
      item('discovery', 0, 'success'),
      ...PHASE1,
      item('dns', 2, 'success'),
      item('timesync', 2, 'success'),
      item('3.1.1', 3, 'success'),
      item('3.1.2', 3, 'failed'),
      item('3.2.1', 3, 'success'),
      item('3.2.2', 3, 'interrupted'),
    ],
    stoppedAt: '3.2.2',
    stoppedState: 'interrupted',
    resumeFrom: '3.2.2',
    resumeAsks: true,
    notDone: ['3.1.2', '3.2.2'],
  })

const statuses = (w: VueWrapper, phase: number) =>
  Object.fromEntries(
    w
      .get(`[data-testid="phase-panel-${phase}"]`)
      .findAll('tr[data-status]')
      .map((r) => [r.attributes('data-testid')!.slice(5), r.attributes('data-status')]),
  )

describe('the resume box', () => {
  it.each([
    ['no unfinished change', [], null],
    ['an unfinished change', [summary()], { held: false, resume: true, discard: true, view: true }],
    [
      'a change another program holds',
      [summary({ heldBy: { user: 'bob', machine: 'laptop', program: 'run', pid: 77, since: '2026-12-16T11:00:00Z' } })],
      { held: true, resume: false, discard: false, view: true },
    ],
  ])('%s', async (_name, list, wanted) => {
    const backend = installFakeBackend({ UnfinishedChanges: () => list })
    const w = mount(IPChangeView)
    await flushPromises()
    expect(backend.changeCalls.map((c) => c.name)).toEqual(['UnfinishedChanges'])
    const shown = w.find('[data-testid="resume-box"]')
    if (!wanted) {
      expect(shown.exists()).toBe(false)
      return
    }
    expect(w.get('[data-testid="resume-text"]').text()).toBe(
      `⏸️ An unfinished change from ${changeTime('2026-12-16T10:15:00Z', 'en')}, stopped at 3.2.2 Stop Cluster Service (SBC)`,
    )
    const enabled = (id: string) => w.get(`[data-testid="resume-${id}"]`).attributes('disabled') === undefined
    expect({
      held: w.find('[data-testid="resume-held"]').exists(),
      resume: enabled('resume'),
      discard: enabled('discard'),
      view: enabled('view'),
    }).toEqual(wanted)
    expect(w.get('[data-testid="resume-resume"]').text()).toContain('Resume')
    expect(w.get('[data-testid="resume-view"]').text()).toBe('View')
    expect(w.get('[data-testid="resume-discard"]').text()).toBe('Discard')
    if (wanted.held) expect(w.get('[data-testid="resume-held"]').text()).toContain('bob on laptop (run, process 77)')
  })

  it('discards only once confirmed, then asks again and shows nothing more', async () => {
    let list = [summary()]
    const backend = installFakeBackend({
      UnfinishedChanges: () => list,
      DiscardChange: () => {
        list = []
        return null
      },
    })
    const w = mount(IPChangeView)
    await flushPromises()
    await w.get('[data-testid="resume-discard"]').trigger('click')
    expect(box.current.value?.text).toMatch(/^Discard the unfinished change from/)
    box.current.value!.answer(false)
    await flushPromises()
    expect(backend.changeCalls.map((c) => c.name)).toEqual(['UnfinishedChanges'])
    await w.get('[data-testid="resume-discard"]').trigger('click')
    box.current.value!.answer(true)
    await flushPromises()
    expect(backend.changeCalls.map((c) => [c.name, c.args])).toEqual([
      ['UnfinishedChanges', []],
      ['DiscardChange', [ID]],
      ['UnfinishedChanges', []],
    ])
    expect(w.find('[data-testid="resume-box"]').exists()).toBe(false)
  })

  it('View lists the items read-only with their states, and exports the change record as text', async () => {
    const backend = installFakeBackend({ UnfinishedChanges: () => [summary()], ReadChange: () => stoppedInPhase3(), ExportChangeRecord: () => null })
    const w = mount(IPChangeView, { attachTo: document.body })
    await flushPromises()
    await w.get('[data-testid="resume-view"]').trigger('click')
    await flushPromises()
    const rows = w.findAll('[data-testid^="change-item-"]')
    expect(rows.map((r) => [r.attributes('data-testid')!.slice(12), r.attributes('data-state')])).toEqual(
      (stoppedInPhase3().items as Array<{ id: string; state: string }>).map((i) => [i.id, i.state]),
    )
    expect(w.get('[data-testid="change-item-3.2.2"]').text()).toContain('interrupted')
    await w.get('[data-testid="change-export"]').trigger('click')
    await flushPromises()
    expect(backend.changeCalls.map((c) => [c.name, c.args])).toEqual([
      ['UnfinishedChanges', []],
      ['ReadChange', [ID]],
      ['ExportChangeRecord', [ID, 'text']],
    ])
    // Nothing was taken over.
    expect(backend.calls).toEqual([])
  })
})

describe('a resumed change', () => {
  async function resume() {
    const backend = installFakeBackend({ ...discoveryHandlers, UnfinishedChanges: () => [summary()], ResumeChange: () => stoppedInPhase3() })
    const w = mount(IPChangeView)
    await flushPromises()
    await w.get('[data-testid="resume-resume"]').trigger('click')
    await flushPromises()
    return { backend, w }
  }

  it('puts the record into the form with every password empty; Next Step fetches only the database password and opens phase 3 with the rows restored, without beginning a change', async () => {
    const { backend, w } = await resume()
    expect(w.find('[data-testid="resume-box"]').exists()).toBe(false)
    expect(w.get('[data-testid="resume-note"]').text()).toContain('type the four SSH passwords again')
    expect((w.get('[data-testid="field-newIPs-sbc"]').element as HTMLInputElement).value).toBe('203.0.113.12')
    expect((w.get('[data-testid="field-oldIPs-cm"]').element as HTMLInputElement).value).toBe('192.0.2.11')
    for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) {
      expect((w.get(`[data-testid="field-${s}-sshPassword"]`).element as HTMLInputElement).value).toBe('')
      await w.get(`[data-testid="field-${s}-sshPassword"]`).setValue('pw')
    }
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()

    expect(backend.calls.map((c) => c.name)).toEqual(['GetMySQLPassword'])
    // The console, once open, lists the copies phase 1 recorded.
    expect(backend.changeCalls.map((c) => c.name)).toEqual(['UnfinishedChanges', 'ResumeChange', 'BackupCopies'])
    expect(w.get('[data-testid="current-step"]').text()).toBe('Current: 3 / 7')
    expect(Object.values(statuses(w, 1))).toEqual(Array(8).fill('success'))
    expect(statuses(w, 3)).toMatchObject({ '3.1.1': 'success', '3.1.2': 'failed', '3.2.1': 'success', '3.2.2': 'interrupted', '3.2.3': 'pending' })
    expect(Object.values(statuses(w, 4))).toEqual(Array(5).fill('pending'))
    expect(w.get('[data-testid="phase-3"]').attributes('data-mark')).toBe('failed')

    const row = w.get('[data-testid="phase-panel-3"] [data-testid="step-3.2.2"]')
    expect(row.get('[data-testid="status"]').text()).toBe('⚠️ Interrupted')
    expect(row.get('[data-testid="status"]').attributes('title')).toMatch(/Check the server before running it again/)
    await row.get('[data-testid="details"]').trigger('click')
    const dialog = w.get('[data-testid="phase-panel-3"] [data-testid="details-dialog"]')
    expect(dialog.get('[data-testid="details-status"]').text()).toBe('⚠️ Interrupted')
    expect(dialog.get('[data-testid="details-command"]').text()).toBe('sudo systemctl stop svc-3.2.2')

    // The step runs again on the record with the passwords typed and the one discovered.
    backend.handlers.ExecuteServiceStep = (_r: unknown, id: unknown) => ({
      stepId: id,
      success: true,
      message: 'ok',
      command: 'c',
      output: '',
      error: '',
      name: '',
      server: 'SBC',
      startTime: '',
      endTime: '',
      duration: 1,
    })
    await w.get('[data-testid="phase-panel-3"] [data-testid="step-3.2.2"] [data-testid="execute"]').trigger('click')
    await flushPromises()
    expect(statuses(w, 3)['3.2.2']).toBe('success')
    const sent = backend.calls.at(-1)!
    expect(sent.args[0]).toMatchObject({
      mysqlPassword: "Sim'pass#42",
      cmServer: { sshPassword: 'pw', publicIP: '203.0.113.11' },
      clusterName: 'tesk01',
    })
  })

  it('a fresh change begins once discovery is done; a cluster held elsewhere keeps the console shut with the reason', async () => {
    const backend = installFakeBackend({
      ...discoveryHandlers,
      BeginChange: () => {
        throw new Error('the cluster of CM 192.0.2.11 is being changed by run (bob@laptop, process 77) since 2026-12-16T11:00:00Z')
      },
    })
    const w = mount(IPChangeView)
    await flushPromises()
    for (const [k, v] of [
      ['oldIPs-cm', '192.0.2.11'],
      ['newIPs-cm', '203.0.113.11'],
      ['newIPs-sbc', '203.0.113.12'],
      ['newIPs-proxy', '203.0.113.13'],
    ])
      await w.get(`[data-testid="field-${k}"]`).setValue(v)
    for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) await w.get(`[data-testid="field-${s}-sshPassword"]`).setValue('pw')
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    expect(backend.changeCalls.map((c) => c.name)).toEqual(['UnfinishedChanges', 'BeginChange'])
    expect(backend.changeCalls[1].args[0]).toMatchObject({ clusterName: 'tesk01', oldIPs: { cm: '192.0.2.11' } })
    expect(box.current.value?.text).toBe(
      'The console cannot open: the cluster of CM 192.0.2.11 is being changed by run (bob@laptop, process 77) since 2026-12-16T11:00:00Z',
    )
    expect(w.find('[data-testid="console"]').exists()).toBe(false)

    box.current.value!.answer(true)
    await flushPromises()
    backend.handlers.BeginChange = (record: unknown) => changeView(record)
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="console"]').exists()).toBe(true)
    expect(backend.changeCalls.map((c) => c.name)).toEqual(['UnfinishedChanges', 'BeginChange', 'BeginChange', 'BackupCopies'])
    // Phase 7 offers the change record of this change beside the report.
    backend.handlers.ExportChangeRecord = () => null
    backend.handlers.ValidateAllServers = () => ({ success: true, servers: {}, summary: 'ok' })
    await w.get('[data-testid="phase-7"]').trigger('click')
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="export-change-record"]').trigger('click')
    await flushPromises()
    expect(backend.changeCalls.at(-1)).toMatchObject({ name: 'ExportChangeRecord', args: ['20261216-101500-0a1b2c', 'text'] })
    expect(box.current.value).toBeNull()
  })
})
