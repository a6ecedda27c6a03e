import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import IPChangeView from './IPChangeView.vue'
import { useMessageBox } from '../composables/useMessageBox'
import { keptPasswords, localCopyText, initialConfig } from '../lib/ipchangeConfig'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { discoveryHandlers, resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
let backend: ReturnType<typeof installFakeBackend>

resetAroundEachTest()

const result = (id: string, success: boolean, extra: Record<string, unknown> = {}) => ({
  stepId: id, name: 'n', server: 'CM', command: `sudo run ${id}`, success, message: success ? '成功' : '失败',
  output: success ? `out ${id}` : '', error: success ? '' : `err ${id}`, startTime: '', endTime: '', duration: 1.234, ...extra,
})

async function enterConsole(w: VueWrapper) {
  for (const [k, v] of [['newIPs-cm', '203.0.113.11'], ['newIPs-sbc', '203.0.113.12'], ['newIPs-proxy', '203.0.113.13']]) {
    await w.get(`[data-testid="field-${k}"]`).setValue(v)
  }
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) await w.get(`[data-testid="field-${s}-sshPassword"]`).setValue('pw')
  await w.get('[data-testid="next-step"]').trigger('click')
  await flushPromises()
}

const statuses = (w: VueWrapper, phase: number) =>
  w.get(`[data-testid="phase-panel-${phase}"]`).findAll('tr[data-status]').map((r) => r.attributes('data-status'))

describe('entering the console', () => {
  it('discovers what the record lacks, in order, and keeps it (but no password) in the local copy', async () => {
    backend = installFakeBackend(discoveryHandlers)
    const w = mount(IPChangeView)
    await enterConsole(w)
    expect(backend.calls.map((c) => c.name)).toEqual(['GetClusterName', 'GetMySQLPassword', 'GetCMVersion', 'ResolveClusterFiles'])
    expect(backend.calls[3].args).toEqual([expect.objectContaining({ publicIP: '203.0.113.11' }), 'tesk01'])
    expect(w.find('[data-testid="console"]').exists()).toBe(true)
    const copy = JSON.parse(localStorage.getItem('ipChangeConfig')!)
    expect(copy).toMatchObject({ clusterName: 'tesk01', cmVersion: '87.18.0.46', clusterSBCFile: 'tesk01-sbc-b-2.ini', mysqlPassword: '' })
    expect(w.get('[data-testid="current-step"]').text()).toBe('Current: 1 / 7')
    expect(w.get('[data-testid="total-steps"]').text()).toBe('Total Steps: 7')
  })

  it('makes no discovery call for a record that has everything', async () => {
    const stored = { ...initialConfig(), clusterName: 'c', cmVersion: 'v', clusterSBCFile: 's.ini', clusterProxyFile: 'p.ini' }
    localStorage.setItem('ipChangeConfig', localCopyText(stored))
    // The database password found earlier in this run.
    keptPasswords.mysql = 'db'
    backend = installFakeBackend({})
    const again = mount(IPChangeView)
    await enterConsole(again)
    expect(backend.calls).toEqual([])
    expect(again.find('[data-testid="console"]').exists()).toBe(true)
  })

  it('stops at the first failing call with the failure box and its hint, and stays on the form', async () => {
    backend = installFakeBackend({
      ...discoveryHandlers,
      GetMySQLPassword: () => {
        throw new Error('failed to read the MySQL password: no mysql= line')
      },
    })
    const w = mount(IPChangeView)
    await enterConsole(w)
    expect(box.current.value?.text).toBe(
      'Configuration validation failed: failed to read the MySQL password: no mysql= line\n\n' +
        'Please manually click the "Fetch Cluster Name" and "Fetch MySQL Password" buttons',
    )
    expect(backend.calls.map((c) => c.name)).toEqual(['GetClusterName', 'GetMySQLPassword'])
    expect(w.find('[data-testid="config-input"]').exists()).toBe(true)
    expect(JSON.parse(localStorage.getItem('ipChangeConfig')!).clusterName).toBe('tesk01')
  })
})

describe('the console', () => {
  async function consoleWith(handlers: Record<string, (...args: unknown[]) => unknown>) {
    backend = installFakeBackend({ ...discoveryHandlers, ...handlers })
    const w = mount(IPChangeView, { attachTo: document.body })
    await enterConsole(w)
    backend.calls.length = 0
    return w
  }

  it('runs phase 1 all in order past a failed step, and shows a result\'s details', async () => {
    const w = await consoleWith({ ExecuteBackupStep: (_r, id) => result(String(id), id !== '1.3') })
    await w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').trigger('click')
    expect(w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').text()).toBe('Executing...')
    await vi.waitFor(() => expect(backend.calls).toHaveLength(8))
    await flushPromises()
    expect(backend.calls.map((c) => c.args[1])).toEqual(['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8'])
    // Every call carries the whole record, discovery's values included.
    expect(backend.calls[0].args[0]).toMatchObject({ clusterName: 'tesk01', mysqlPassword: "Sim'pass#42", cmVersion: '87.18.0.46' })
    expect(statuses(w, 1)).toEqual(['success', 'success', 'failed', 'success', 'success', 'success', 'success', 'success'])
    expect(w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').text()).toBe('Execute All')

    await w.get('[data-testid="step-1.3"] [data-testid="details"]').trigger('click')
    const d = w.get('[data-testid="details-dialog"]')
    expect(d.get('[data-testid="details-name"]').text()).toBe('Backup SBC config.ini')
    expect(d.get('[data-testid="details-status"]').text()).toBe('❌ Failed')
    expect(d.get('[data-testid="details-message"]').text()).toBe('失败')
    expect(d.get('[data-testid="details-command"]').text()).toBe('sudo run 1.3')
    expect(d.find('[data-testid="details-output"]').exists()).toBe(false)
    expect(d.get('[data-testid="details-error"]').text()).toBe('err 1.3')
    expect(d.get('[data-testid="details-duration"]').text()).toBe('Duration: 1.23 seconds')
    await d.trigger('click') // outside the box
    expect(w.find('[data-testid="details-dialog"]').exists()).toBe(false)
    w.unmount()
  })

  it('pauses a run-all between steps and continues', async () => {
    const answers: Array<ReturnType<typeof gate>> = []
    const w = await consoleWith({
      ExecuteServiceStep: () => {
        const g = gate()
        answers.push(g)
        return g.promise
      },
    })
    await w.get('[data-testid="phase-3"]').trigger('click')
    const panel = () => w.get('[data-testid="phase-panel-3"]')
    await panel().get('[data-testid="execute-all"]').trigger('click')
    await vi.waitFor(() => expect(answers).toHaveLength(1))
    await panel().get('[data-testid="pause"]').trigger('click')
    expect(panel().get('[data-testid="pause"]').text()).toBe('▶️ Continue')
    answers[0].resolve(result('3.1.1', true))
    await new Promise((r) => setTimeout(r, 700))
    expect(answers).toHaveLength(1) // the running step finished; no further one started
    expect(statuses(w, 3).slice(0, 2)).toEqual(['success', 'pending'])
    await panel().get('[data-testid="pause"]').trigger('click')
    await vi.waitFor(() => expect(answers).toHaveLength(2), { timeout: 2000 })
    for (let i = 1; i < 11; i++) {
      await vi.waitFor(() => expect(answers.length).toBeGreaterThan(i))
      answers[i].resolve(result('x', true))
    }
    await vi.waitFor(() => expect(statuses(w, 3).every((s) => s === 'success')).toBe(true))
    w.unmount()
  })

  it('replaces a failed call\'s result and shows the switch place after 4.5 even when it failed', async () => {
    const w = await consoleWith({})
    await w.get('[data-testid="phase-4"]').trigger('click')
    expect(w.find('[data-testid="switch-prompt-place"]').exists()).toBe(false)
    await w.get('[data-testid="step-4.5"] [data-testid="execute"]').trigger('click')
    await flushPromises()
    await vi.waitFor(() => expect(statuses(w, 4)[4]).toBe('failed'))
    expect(backend.calls.map((c) => c.name)).toEqual(['ExecuteDatabaseUpdate'])
    expect(w.find('[data-testid="switch-prompt-place"]').exists()).toBe(true)
    await w.get('[data-testid="step-4.5"] [data-testid="details"]').trigger('click')
    expect(w.get('[data-testid="details-message"]').text()).toBe('unknown operation "ExecuteDatabaseUpdate"')
    expect(w.get('[data-testid="details-duration"]').text()).toBe('Duration: 0.00 seconds')
    w.unmount()
  })

  it('moves to phase 7 by itself when all four watchdogs are back', async () => {
    const w = await consoleWith({ ExecuteWatchdogStep: (_r, id) => result(String(id), true) })
    await w.get('[data-testid="phase-6"]').trigger('click')
    await w.get('[data-testid="phase-panel-6"] [data-testid="execute-all"]').trigger('click')
    await vi.waitFor(() => expect(w.get('[data-testid="current-step"]').text()).toBe('Current: 7 / 7'))
    expect(w.get('[data-testid="phase-7"]').attributes('aria-current')).toBe('step')
    w.unmount()
  })

  it('shows a running step\'s clock and cancels it through CancelCall with the call\'s identity', async () => {
    const g = gate()
    const w = await consoleWith({ ExecuteRestartStep: () => g.promise, CancelCall: () => null })
    await w.get('[data-testid="phase-5"]').trigger('click')
    await w.get('[data-testid="step-5.6"] [data-testid="execute"]').trigger('click')
    await flushPromises()
    const row = () => w.get('[data-testid="step-5.6"]')
    expect(row().get('[data-testid="execute"]').attributes('disabled')).toBeDefined()
    expect(row().get('[data-testid="clock"]').text()).toBe('0 s · at least 60 s to go')
    await new Promise((r) => setTimeout(r, 1100))
    expect(row().get('[data-testid="clock"]').text()).toBe('1 s · at least 59 s to go')
    const stepCall = backend.calls.find((c) => c.name === 'ExecuteRestartStep')!
    await row().get('[data-testid="cancel"]').trigger('click')
    await flushPromises()
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [stepCall.id] })
    g.resolve(result('5.6', false, { message: '已被操作员取消' }))
    await vi.waitFor(() => expect(row().attributes('data-status')).toBe('failed'))
    expect(row().find('[data-testid="cancel"]').exists()).toBe(false)
    w.unmount()
  })

  it('goes back only when confirmed: statuses pending, results kept, form restored', async () => {
    const w = await consoleWith({ ExecuteBackupStep: (_r, id) => result(String(id), true) })
    await w.get('[data-testid="step-1.1"] [data-testid="execute"]').trigger('click')
    await vi.waitFor(() => expect(statuses(w, 1)[0]).toBe('success'))
    await w.get('[data-testid="phase-4"]').trigger('click')

    await w.get('[data-testid="back"]').trigger('click')
    expect(box.current.value?.text).toBe('Are you sure you want to return to configuration phase? Current progress will be lost.')
    box.current.value!.answer(false)
    await flushPromises()
    expect(w.find('[data-testid="console"]').exists()).toBe(true)

    await w.get('[data-testid="back"]').trigger('click')
    box.current.value!.answer(true)
    await flushPromises()
    expect(w.find('[data-testid="config-input"]').exists()).toBe(true)
    // The new form shows this run's passwords again.
    expect((w.get('[data-testid="field-hubServer-sshPassword"]').element as HTMLInputElement).value).toBe('pw')
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    expect(backend.calls.filter((c) => c.name.startsWith('Get'))).toEqual([])
    expect(w.get('[data-testid="current-step"]').text()).toBe('Current: 1 / 7')
    expect(statuses(w, 1)[0]).toBe('pending')
    expect(w.find('[data-testid="step-1.1"] [data-testid="details"]').exists()).toBe(true)
    w.unmount()
  })
})
