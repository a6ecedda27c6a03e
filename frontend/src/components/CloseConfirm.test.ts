// The close box as the window uses it: the window names the calls its dispatcher has under way
// through the page's global, the page names the steps it started, and the operator's answer
// goes back through the bridge.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import CloseConfirm from './CloseConfirm.vue'
import { pageStarter as startCall } from '../api'
import { useLocale } from '../composables/useLocale'

type Scope = {
  QWebChannel?: unknown
  qt?: unknown
  __teskConfirmClose?: (calls: Array<{ id: string; name: string }>, question: number) => boolean
}
const scope = window as unknown as Scope

// The window's side of the channel: calls are never answered (they stay under way), and the
// close answers are recorded with the number of the question they answer.
const sent: Array<{ id: string; name: string; argsJson: string }> = []
const closeAnswers: Array<[number, boolean]> = []
const bridge = {
  call: (id: string, name: string, argsJson: string) => void sent.push({ id, name, argsJson }),
  reply: { connect: () => {} },
  answerClose: (question: number, close: boolean) => void closeAnswers.push([question, close]),
}

beforeAll(() => {
  scope.QWebChannel = class {
    constructor(_transport: unknown, ready: (channel: unknown) => void) {
      setTimeout(() => ready({ objects: { bridge } }), 0)
    }
  }
  scope.qt = { webChannelTransport: {} }
})

afterAll(() => {
  delete scope.QWebChannel
  delete scope.qt
})

let wrapper: VueWrapper | null = null
afterEach(async () => {
  wrapper?.unmount()
  wrapper = null
  await flushPromises()
  closeAnswers.length = 0
  useLocale().setLocale('en')
})

const shownCalls = (w: VueWrapper) => w.findAll('[data-testid="close-confirm-calls"] li').map((li) => li.text())

async function askWith(extra: Array<{ id: string; name: string }> = []) {
  wrapper = mount(CloseConfirm, { attachTo: document.body })
  // Steps the page started, with a record that carries a password, and a check.
  const step = startCall('ExecuteRestartStep', { cmServer: { sshPassword: 'Pw-S3cret' } }, '5.5')
  const shared = startCall('ExecuteServiceStep', {}, '3.2.7')
  const check = startCall('RunPreCheckAll', {})
  // The channel opens on a later turn, as the real one does.
  await new Promise((resolve) => setTimeout(resolve, 0))
  await flushPromises()
  expect(sent.map((s) => s.name)).toContain('ExecuteRestartStep')
  const calls = [
    { id: step.id, name: 'ExecuteRestartStep' },
    { id: shared.id, name: 'ExecuteServiceStep' },
    { id: check.id, name: 'RunPreCheckAll' },
    ...extra,
  ]
  expect(scope.__teskConfirmClose?.(calls, 7)).toBe(true)
  await flushPromises()
  return wrapper
}

describe('the close box', () => {
  it('lists the running steps and calls, with the focus on Cancel; Cancel keeps the window', async () => {
    const w = await askWith([{ id: 'from-before-a-reload', name: 'ExecuteServiceStep' }])
    expect(w.find('[data-testid="close-confirm"]').exists()).toBe(true)
    expect(w.get('#close-confirm-title').text()).toBe('⚠️ Steps are still running')
    // A name several steps share is told apart by its server; a call from before a reload of
    // the page is named by its operation.
    expect(shownCalls(w)).toEqual(['5.5 Restart Java (Hub)', '3.2.7 Stop Watchdog (Hub)', 'RunPreCheckAll', 'ExecuteServiceStep'])
    expect(w.text()).not.toContain('S3cret')
    expect(document.activeElement).toBe(w.get('[data-testid="close-confirm-cancel"]').element)

    // Enter on the focused button is a click on it: the window stays.
    await w.get('[data-testid="close-confirm-cancel"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="close-confirm"]').exists()).toBe(false)
    expect(closeAnswers).toEqual([[7, false]])
  })

  it('Escape keeps the window too', async () => {
    const w = await askWith()
    await w.get('[data-testid="close-confirm"]').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(w.find('[data-testid="close-confirm"]').exists()).toBe(false)
    expect(closeAnswers).toEqual([[7, false]])
  })

  it('closing answers once and shows that the steps are being stopped until the window goes', async () => {
    const w = await askWith()
    await w.get('[data-testid="close-confirm-close"]').trigger('click')
    await flushPromises()
    expect(closeAnswers).toEqual([[7, true]])
    expect(w.get('[data-testid="close-confirm-stopping"]').text()).toBe('Stopping the running steps…')
    expect(w.get('[data-testid="close-confirm-cancel"]').attributes()).toHaveProperty('disabled')
    expect(w.get('[data-testid="close-confirm-close"]').attributes()).toHaveProperty('disabled')
    await w.get('[data-testid="close-confirm"]').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(closeAnswers).toEqual([[7, true]])
  })

  // The window asks again when the operator closes again while it asks (a reloaded page has
  // lost its box); the answer to the older question is told apart by its number.
  it('a second question replaces an open one, which is answered as kept', async () => {
    const w = await askWith()
    expect(scope.__teskConfirmClose?.([{ id: 'other', name: 'GetConfigFile' }], 8)).toBe(true)
    await flushPromises()
    expect(shownCalls(w)).toEqual(['GetConfigFile'])
    expect(closeAnswers).toEqual([[7, false]])
    await w.get('[data-testid="close-confirm-close"]').trigger('click')
    await flushPromises()
    expect(closeAnswers).toEqual([
      [7, false],
      [8, true],
    ])
  })

  it('speaks Chinese when the page does', async () => {
    useLocale().setLocale('zh')
    const w = await askWith()
    expect(w.get('#close-confirm-title').text()).toBe('⚠️ 仍有步骤正在运行')
    expect(w.get('[data-testid="close-confirm-close"]').text()).toBe('停止并关闭')
    expect(shownCalls(w)[0]).toBe('5.5 重启 Java（Hub）')
  })

  it('without the box on the page the window gets no answer, and the global is gone', async () => {
    wrapper = mount(CloseConfirm)
    expect(typeof scope.__teskConfirmClose).toBe('function')
    wrapper.unmount()
    wrapper = null
    expect(scope.__teskConfirmClose).toBeUndefined()
  })
})
