import { afterEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import IPChangeView from './IPChangeView.vue'
import AppLayout from './AppLayout.vue'
import MessageBoxHost from './MessageBoxHost.vue'
import ConfigInput from './ConfigInput.vue'
import type { IPChangeRecord } from '../lib/ipchangeConfig'
import { useMessageBox } from '../composables/useMessageBox'
import { keptPasswords, localCopyText, initialConfig } from '../lib/ipchangeConfig'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { stepAnswer } from '../test-support/samples'
import { discoveryHandlers, resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
let backend: ReturnType<typeof installFakeBackend>

resetAroundEachTest()
// A console left mounted by a failed test would still answer the header's questions.
enableAutoUnmount(afterEach)

const result = (id: string, success: boolean, extra: Record<string, unknown> = {}) => ({
  ...stepAnswer(id, {
    command: `sudo run ${id}`,
    success,
    message: success ? '成功' : '失败',
    output: success ? `out ${id}` : '',
    error: success ? '' : `err ${id}`,
    duration: 1.234,
  }),
  ...extra,
})

async function enterConsole(w: VueWrapper) {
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
}

const statuses = (w: VueWrapper, phase: number) =>
  w
    .get(`[data-testid="phase-panel-${phase}"]`)
    .findAll('tr[data-status]')
    .map((r) => r.attributes('data-status'))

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

  it("runs phase 1 all in order past a failed step, and shows a result's details", async () => {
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

  it("replaces a failed call's result and shows the switch place after 4.5 even when it failed", async () => {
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

  it("shows a running step's clock and cancels it through CancelCall with the call's identity", async () => {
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

// A backend whose step answers the test releases by hand, step by step.
function gatedSteps(operation: string) {
  const pending = new Map<string, ReturnType<typeof gate>[]>()
  const handler = (_r: unknown, id: unknown) => {
    const g = gate()
    const list = pending.get(String(id)) ?? []
    list.push(g)
    pending.set(String(id), list)
    return g.promise
  }
  const release = (id: string, success = true) => {
    const g = pending.get(id)?.shift()
    if (!g) throw new Error(`step ${id} is not waiting`)
    g.resolve(result(id, success))
  }
  return { handlers: { [operation]: handler, CancelCall: () => true }, release, pending }
}

const stepCalls = (operation: string) => backend.calls.filter((c) => c.name === operation).map((c) => String(c.args[1]))

async function consoleOf(handlers: Record<string, (...args: unknown[]) => unknown>) {
  backend = installFakeBackend({ ...discoveryHandlers, ...handlers })
  const w = mount(IPChangeView, { attachTo: document.body })
  await enterConsole(w)
  backend.calls.length = 0
  return w
}

describe('a step runs at most once at a time', () => {
  it('a run-all reaching a step started by its own button waits for that run instead of starting it again', async () => {
    const steps = gatedSteps('ExecuteBackupStep')
    const w = await consoleOf(steps.handlers)
    await w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').trigger('click')
    await vi.waitFor(() => expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1']))
    await w.get('[data-testid="step-1.3"] [data-testid="execute"]').trigger('click')
    await vi.waitFor(() => expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1', '1.3']))
    steps.release('1.1')
    await vi.waitFor(() => expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1', '1.3', '1.2']))
    steps.release('1.2')
    await flushPromises()
    await new Promise((r) => setTimeout(r, 50))
    // The run-all is at 1.3 now: no second call, and the row keeps its clock and Cancel.
    expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1', '1.3', '1.2'])
    const row = w.get('[data-testid="step-1.3"]')
    expect(row.attributes('data-status')).toBe('running')
    expect(row.find('[data-testid="clock"]').exists()).toBe(true)
    expect(row.find('[data-testid="cancel"]').exists()).toBe(true)
    steps.release('1.3')
    await vi.waitFor(() => expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1', '1.3', '1.2', '1.4']))
    expect(statuses(w, 1).slice(0, 4)).toEqual(['success', 'success', 'success', 'running'])
    for (const id of ['1.4', '1.5', '1.6', '1.7', '1.8']) {
      await vi.waitFor(() => expect(steps.pending.get(id)?.length).toBe(1))
      steps.release(id)
    }
    await vi.waitFor(() => expect(w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').text()).toBe('Execute All'))
    expect(stepCalls('ExecuteBackupStep').filter((id) => id === '1.3')).toHaveLength(1)
    w.unmount()
  })
})

describe('ending a run', () => {
  const panel3 = (w: VueWrapper) => w.get('[data-testid="phase-panel-3"]')

  async function runPhase3(w: VueWrapper) {
    await w.get('[data-testid="phase-3"]').trigger('click')
    await panel3(w).get('[data-testid="execute-all"]').trigger('click')
    await vi.waitFor(() => expect(stepCalls('ExecuteServiceStep')).toEqual(['3.1.1']))
  }

  it('Stop ends a run-all after the step under way', async () => {
    const steps = gatedSteps('ExecuteServiceStep')
    const w = await consoleOf(steps.handlers)
    expect(panel3(w).find('[data-testid="stop"]').exists()).toBe(false)
    await runPhase3(w)
    await panel3(w).get('[data-testid="stop"]').trigger('click')
    expect(panel3(w).get('[data-testid="stop"]').text()).toBe('Stopping after this step…')
    expect(w.get('[data-testid="step-3.1.1"]').attributes('data-status')).toBe('running')
    steps.release('3.1.1')
    await vi.waitFor(() => expect(panel3(w).get('[data-testid="execute-all"]').text()).toBe('Execute All'))
    await new Promise((r) => setTimeout(r, 50))
    expect(stepCalls('ExecuteServiceStep')).toEqual(['3.1.1'])
    expect(statuses(w, 3).slice(0, 3)).toEqual(['success', 'pending', 'pending'])
    expect(panel3(w).find('[data-testid="stop"]').exists()).toBe(false)
    w.unmount()
  })

  it.each([
    ['cancelled', 'stop', true],
    ['allowed to finish', 'finish', false],
  ])('Back with a step running asks first; the step is %s and no further step starts', async (_how, choice, cancels) => {
    const steps = gatedSteps('ExecuteServiceStep')
    const w = await consoleOf(steps.handlers)
    await runPhase3(w)
    const stepCall = backend.calls.find((c) => c.name === 'ExecuteServiceStep')!

    await w.get('[data-testid="back"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe(
      'Are you sure you want to return to configuration phase? Current progress will be lost.\n\n' +
        'Still running: 3.1.1 Stop DM Server. No further step will start. Cancel the running steps, or let them finish?',
    )
    // The answer that keeps everything has the focus.
    expect(box.current.value?.focus).toBe('cancel')
    box.current.value!.choose(choice)
    await flushPromises()
    expect(w.find('[data-testid="config-input"]').exists()).toBe(true)
    expect(backend.calls.filter((c) => c.name === 'CancelCall').map((c) => c.args)).toEqual(cancels ? [[stepCall.id]] : [])

    steps.release('3.1.1', !cancels)
    await flushPromises()
    await new Promise((r) => setTimeout(r, 600))
    expect(stepCalls('ExecuteServiceStep')).toEqual(['3.1.1'])

    // Back in the console the run is over: Execute All starts a fresh run, from the first step.
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    expect(panel3(w).get('[data-testid="execute-all"]').text()).toBe('Execute All')
    expect(w.get('[data-testid="step-3.1.1"]').attributes('data-status')).toBe(cancels ? 'failed' : 'success')
    w.unmount()
  })

  it('Back with the dialog answered Cancel leaves the run going', async () => {
    const steps = gatedSteps('ExecuteServiceStep')
    const w = await consoleOf(steps.handlers)
    await runPhase3(w)
    await w.get('[data-testid="back"]').trigger('click')
    await flushPromises()
    box.current.value!.choose('cancel')
    await flushPromises()
    expect(w.find('[data-testid="console"]').exists()).toBe(true)
    steps.release('3.1.1')
    await vi.waitFor(() => expect(stepCalls('ExecuteServiceStep')).toEqual(['3.1.1', '3.1.2']))
    expect(backend.calls.some((c) => c.name === 'CancelCall')).toBe(false)
    w.unmount()
  })

  it('Back from a paused run-all ends it, and Next Step does not start a second one beside it', async () => {
    const steps = gatedSteps('ExecuteServiceStep')
    const w = await consoleOf(steps.handlers)
    await runPhase3(w)
    await panel3(w).get('[data-testid="pause"]').trigger('click')
    steps.release('3.1.1')
    await flushPromises()

    await w.get('[data-testid="back"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe(
      'Are you sure you want to return to configuration phase? Current progress will be lost.\n\nThe paused run ends; no further step will start.',
    )
    expect(box.current.value?.focus).toBe('cancel')
    box.current.value!.answer(true)
    await flushPromises()
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    await vi.waitFor(() => expect(panel3(w).get('[data-testid="execute-all"]').text()).toBe('Execute All'), { timeout: 2000 })
    await new Promise((r) => setTimeout(r, 600))
    expect(stepCalls('ExecuteServiceStep')).toEqual(['3.1.1'])
    w.unmount()
  })

  it('while a step still finishes after Back, the table of the new console shows its run as under way', async () => {
    const steps = gatedSteps('ExecuteServiceStep')
    const w = await consoleOf(steps.handlers)
    await runPhase3(w)
    await w.get('[data-testid="back"]').trigger('click')
    await flushPromises()
    box.current.value!.choose('finish')
    await flushPromises()
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    const executeAll = () => panel3(w).get('[data-testid="execute-all"]')
    expect(executeAll().attributes('disabled')).toBeDefined()
    expect(w.get('[data-testid="step-3.1.1"]').attributes('data-status')).toBe('running')
    await executeAll().trigger('click')
    await w.get('[data-testid="step-3.1.1"] [data-testid="execute"]').trigger('click')
    steps.release('3.1.1')
    await vi.waitFor(() => expect(executeAll().text()).toBe('Execute All'))
    await new Promise((r) => setTimeout(r, 50))
    expect(stepCalls('ExecuteServiceStep')).toEqual(['3.1.1'])
    w.unmount()
  })
})

describe('logout during a run', () => {
  // The working area as the page has it: the header around the console, gone at logout.
  const Shell = defineComponent({
    setup() {
      const loggedIn = ref(true)
      return () => [
        loggedIn.value
          ? h(AppLayout, { onLogout: () => (loggedIn.value = false) }, () => h(IPChangeView))
          : h('p', { 'data-testid': 'logged-out' }, 'out'),
        h(MessageBoxHost),
      ]
    },
  })

  async function shellWithRun() {
    const steps = gatedSteps('ExecuteBackupStep')
    backend = installFakeBackend({ ...discoveryHandlers, ...steps.handlers })
    const w = mount(Shell, { attachTo: document.body })
    const form = w.findComponent(ConfigInput)
    await enterConsole(w)
    const handedOn = form.emitted('next')![0][0] as IPChangeRecord
    backend.calls.length = 0
    await w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').trigger('click')
    await vi.waitFor(() => expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1']))
    return { w, steps, handedOn }
  }

  it('logs out at once when nothing runs', async () => {
    backend = installFakeBackend(discoveryHandlers)
    const w = mount(Shell, { attachTo: document.body })
    await enterConsole(w)
    await w.get('[data-testid="logout"]').trigger('click')
    await flushPromises()
    expect(box.current.value).toBeNull()
    expect(w.find('[data-testid="logged-out"]').exists()).toBe(true)
    w.unmount()
  })

  it('asks first, and Cancel keeps the operator and the run', async () => {
    const { w, steps } = await shellWithRun()
    await w.get('[data-testid="logout"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe(
      'A run is in progress. Log out anyway?\n\nStill running: 1.1 Backup Cluster Configuration. No further step will start. Cancel the running steps, or let them finish?',
    )
    expect(document.activeElement?.getAttribute('data-testid')).toBe('message-box-cancel')
    box.current.value!.choose('cancel')
    await flushPromises()
    expect(w.find('[data-testid="console"]').exists()).toBe(true)
    steps.release('1.1')
    await vi.waitFor(() => expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1', '1.2']))
    w.unmount()
  })

  it.each([
    ['cancels the running step', 'stop', true],
    ['lets the running step finish', 'finish', false],
  ])('%s, starts nothing more and drops the record with its passwords', async (_name, choice, cancels) => {
    const { w, steps, handedOn } = await shellWithRun()
    const stepCall = backend.calls.find((c) => c.name === 'ExecuteBackupStep')!
    expect(handedOn.cmServer.sshPassword).toBe('pw')
    await w.get('[data-testid="logout"]').trigger('click')
    await flushPromises()
    box.current.value!.choose(choice)
    await flushPromises()
    expect(w.find('[data-testid="logged-out"]').exists()).toBe(true)
    expect(backend.calls.filter((c) => c.name === 'CancelCall').map((c) => c.args)).toEqual(cancels ? [[stepCall.id]] : [])
    steps.release('1.1')
    await flushPromises()
    await new Promise((r) => setTimeout(r, 600))
    expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1'])
    for (const server of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer'] as const) expect(handedOn[server].sshPassword).toBe('')
    expect(handedOn.hubServer.jumpHost?.sshPassword).toBe('')
    expect(handedOn.mysqlPassword).toBe('')
    w.unmount()
  })

  it('a paused run-all ends at logout instead of waiting for ever', async () => {
    const { w, steps } = await shellWithRun()
    await w.get('[data-testid="phase-panel-1"] [data-testid="pause"]').trigger('click')
    steps.release('1.1')
    await flushPromises()
    await w.get('[data-testid="logout"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe('A run is in progress. Log out anyway?\n\nThe paused run ends; no further step will start.')
    box.current.value!.answer(true)
    await flushPromises()
    expect(w.find('[data-testid="logged-out"]').exists()).toBe(true)
    await new Promise((r) => setTimeout(r, 700))
    expect(stepCalls('ExecuteBackupStep')).toEqual(['1.1'])
    w.unmount()
  })
})

describe('the form while discovery runs', () => {
  it('is read-only from hand-on: typing, Enter and import change nothing; a failed discovery gives it back', async () => {
    const g = gate()
    backend = installFakeBackend({ ...discoveryHandlers, GetClusterName: () => g.promise, LoadConfigFromFile: () => '{"hubServer":{"type":"hub"}}' })
    const w = mount(IPChangeView, { attachTo: document.body })
    const form = w.findComponent(ConfigInput)
    await enterConsole(w)
    const handedOn = form.emitted('next')![0][0] as IPChangeRecord
    const cm = () => w.get('[data-testid="field-newIPs-cm"]')
    expect(cm().attributes('readonly')).toBeDefined()
    await cm().setValue('203.0.113.99')
    await cm().trigger('keydown', { key: 'Enter' })
    expect((cm().element as HTMLInputElement).value).toBe('203.0.113.11')
    expect(handedOn.newIPs.cm).toBe('203.0.113.11')
    expect(w.get('[data-testid="import-config"]').attributes('disabled')).toBeDefined()
    await w.get('[data-testid="import-config"]').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['GetClusterName'])
    expect(handedOn.hubServer.jumpHost?.publicIP).toBe('203.0.113.12')
    expect(form.emitted('next')).toHaveLength(1)

    g.reject(new Error('failed to read the cluster name'))
    await flushPromises()
    box.dismissAll()
    await flushPromises()
    expect(cm().attributes('readonly')).toBeUndefined()
    await cm().setValue('203.0.113.99')
    expect(handedOn.newIPs.cm).toBe('203.0.113.99')
  })

  it('shows that discovery runs, for how long, and cancels it without a failure box', async () => {
    const g = gate()
    backend = installFakeBackend({ ...discoveryHandlers, GetClusterName: () => g.promise, CancelCall: () => true })
    const w = mount(IPChangeView, { attachTo: document.body })
    await enterConsole(w)
    expect(w.get('[data-testid="discovery-running"]').text()).toContain('Reading the cluster from the CM…')
    expect(w.get('[data-testid="discovery-clock"]').text()).toBe('0 s')
    await w.get('[data-testid="discovery-cancel"]').trigger('click')
    await flushPromises()
    const asked = backend.calls.find((c) => c.name === 'GetClusterName')!
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [asked.id] })
    g.reject(new Error('GetClusterName: cancelled by the operator'))
    await flushPromises()
    expect(box.current.value).toBeNull()
    expect(w.find('[data-testid="discovery-running"]').exists()).toBe(false)
    expect(w.find('[data-testid="config-input"]').exists()).toBe(true)
    expect(w.get('[data-testid="next-step"]').attributes('disabled')).toBeUndefined()
  })
})

describe('what discovery found', () => {
  it('the failure box fetches the cluster name and the MySQL password it names, showing each answer or error', async () => {
    let passwordFails = true
    backend = installFakeBackend({
      ...discoveryHandlers,
      GetMySQLPassword: () => {
        if (passwordFails) throw new Error('failed to read the MySQL password: no mysql= line')
        return "Sim'pass#42"
      },
    })
    const w = mount(IPChangeView, { attachTo: document.body })
    const form = w.findComponent(ConfigInput)
    await enterConsole(w)
    const handedOn = form.emitted('next')![0][0] as IPChangeRecord
    const current = box.current.value!
    expect(current.actions.map((a) => a.labelKey)).toEqual(['ipchange.fetchClusterName', 'ipchange.fetchMySQLPassword'])

    handedOn.clusterName = ''
    backend.calls.length = 0
    const [fetchName, fetchPassword] = current.actions
    const { runAction } = await import('../composables/useMessageBox')
    await runAction(current, fetchName)
    expect(backend.calls.map((c) => [c.name, c.args])).toEqual([['GetClusterName', [handedOn.cmServer]]])
    expect(current.outcomes.clusterName).toEqual({ running: false, text: 'Cluster name: tesk01', failed: false })
    expect(handedOn.clusterName).toBe('tesk01')
    await runAction(current, fetchPassword)
    expect(current.outcomes.mysqlPassword).toEqual({ running: false, text: 'failed to read the MySQL password: no mysql= line', failed: true })
    passwordFails = false
    await runAction(current, fetchPassword)
    expect(current.outcomes.mysqlPassword.failed).toBe(false)
    expect(current.outcomes.mysqlPassword.text).not.toContain("Sim'pass#42")
    expect(handedOn.mysqlPassword).toBe("Sim'pass#42")
    // Next Step goes on from what was fetched.
    box.dismissAll()
    await flushPromises()
    backend.calls.length = 0
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['GetCMVersion', 'ResolveClusterFiles'])
    expect(w.find('[data-testid="console"]').exists()).toBe(true)
  })

  it('shows the cluster, its version and layout and its files above the console, and Discover again reads them afresh', async () => {
    let name = 'tesk01'
    backend = installFakeBackend({
      ...discoveryHandlers,
      GetClusterName: () => name,
      GetCMVersion: () => (name === 'tesk01' ? '87.18.0.46' : '87.17.9.0'),
      ResolveClusterFiles: (_s, cluster) => ({ sbcFile: `${cluster}-sbc.ini`, proxyFile: `${cluster}-proxy.ini` }),
    })
    const w = mount(IPChangeView, { attachTo: document.body })
    await enterConsole(w)
    const shown = () => ['cluster', 'version', 'layout', 'files'].map((k) => w.find(`[data-testid="discovered-${k}"]`).text())
    expect(shown()).toEqual(['tesk01', '87.18.0.46', '(container layout)', 'tesk01-sbc.ini, tesk01-proxy.ini'])

    name = 'tesk02'
    backend.calls.length = 0
    await w.get('[data-testid="discover-again"]').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['GetClusterName', 'GetMySQLPassword', 'GetCMVersion', 'ResolveClusterFiles'])
    expect(shown()).toEqual(['tesk02', '87.17.9.0', '(host layout)', 'tesk02-sbc.ini, tesk02-proxy.ini'])
    const stepped = installFakeBackend({ ExecuteBackupStep: (_r, id) => result(String(id), true) })
    await w.get('[data-testid="step-1.1"] [data-testid="execute"]').trigger('click')
    await flushPromises()
    expect(stepped.calls[0].args[0]).toMatchObject({ clusterName: 'tesk02', cmVersion: '87.17.9.0', clusterSBCFile: 'tesk02-sbc.ini' })

    // A second look that fails keeps what the console works with, and says why.
    backend = installFakeBackend({
      ...discoveryHandlers,
      GetClusterName: () => {
        throw new Error('failed to create SSH executor: connection refused')
      },
    })
    await w.get('[data-testid="discover-again"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe(
      'Configuration validation failed: failed to create SSH executor: connection refused\n\n' +
        'Please manually click the "Fetch Cluster Name" and "Fetch MySQL Password" buttons',
    )
    expect(shown()).toEqual(['tesk02', '87.17.9.0', '(host layout)', 'tesk02-sbc.ini, tesk02-proxy.ini'])
  })
})

describe('the console, readability', () => {
  it('marks each phase in the sidebar as not started, running, done or failed', async () => {
    const steps = gatedSteps('ExecuteWatchdogStep')
    const w = await consoleOf({ ...steps.handlers, ExecuteBackupStep: (_r, id) => result(String(id), id !== '1.3') })
    const marks = () => [1, 2, 3, 4, 5, 6, 7].map((n) => w.get(`[data-testid="phase-${n}"]`).attributes('data-mark'))
    expect(marks()).toEqual(Array(7).fill('notStarted'))
    await w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').trigger('click')
    await vi.waitFor(() => expect(w.get('[data-testid="phase-panel-1"] [data-testid="execute-all"]').text()).toBe('Execute All'))
    await w.get('[data-testid="step-7.1"] [data-testid="execute"]').trigger('click')
    await flushPromises()
    expect(marks()).toEqual(['failed', 'notStarted', 'notStarted', 'notStarted', 'notStarted', 'running', 'notStarted'])
    expect(w.get('[data-testid="phase-1"] [data-testid="phase-mark"]').attributes('aria-label')).toBe('Failed')
    steps.release('7.1')
    await flushPromises()
    expect(marks()[5]).toBe('partial')
    for (const id of ['7.2', '7.3', '7.4']) {
      await w.get(`[data-testid="step-${id}"] [data-testid="execute"]`).trigger('click')
      steps.release(id)
      await flushPromises()
    }
    expect(marks()[5]).toBe('done')
    expect(w.get('[data-testid="phase-6"] [data-testid="phase-mark"]').text()).toBe('✓')
  })

  it('shows no output box for an output of blanks alone', async () => {
    const w = await consoleOf({ ExecuteBackupStep: (_r, id) => result(String(id), true, { output: ' \n\t \n' }) })
    await w.get('[data-testid="step-1.2"] [data-testid="execute"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="step-1.2"] [data-testid="details"]').trigger('click')
    expect(w.find('[data-testid="details-dialog"]').exists()).toBe(true)
    expect(w.find('[data-testid="details-output"]').exists()).toBe(false)
  })
})
