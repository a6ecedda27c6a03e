import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import MessageBoxHost from './MessageBoxHost.vue'
import { useMessageBox } from '../composables/useMessageBox'
import { resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
resetAroundEachTest()

// The host with a button that opens boxes, as a control of the page would.
function page() {
  const Page = defineComponent({
    setup: () => () => [h('button', { 'data-testid': 'opener' }, 'open'), h('input', { 'data-testid': 'outside' }), h(MessageBoxHost)],
  })
  const w = mount(Page, { attachTo: document.body })
  const opener = w.get('[data-testid="opener"]').element as HTMLElement
  opener.focus()
  return { w, opener }
}

const focused = () => document.activeElement?.getAttribute('data-testid')

describe('message boxes and the keyboard', () => {
  it.each([
    ['a message', () => box.alertBox('Saved'), 'message-box-ok'],
    ['a confirmation', () => box.confirmBox('Go on?'), 'message-box-ok'],
    ['a confirmation that loses work', () => box.confirmBox('Progress will be lost', { destructive: true }), 'message-box-cancel'],
    [
      'a choice',
      () =>
        box.choiceBox(
          'Steps run',
          [
            { key: 'cancel', labelKey: 'common.cancel' },
            { key: 'stop', labelKey: 'ipchange.cancelRunningSteps' },
          ],
          { focus: 'cancel', cancelKey: 'cancel' },
        ),
      'message-box-cancel',
    ],
  ])('%s takes the focus on its safe answer, keeps Tab inside, and gives the focus back on close', async (_name, open, first) => {
    const { w, opener } = page()
    void open()
    await flushPromises()
    expect(focused()).toBe(first)
    const dialog = w.get('[role="dialog"]')
    for (let i = 0; i < 5; i++) {
      await w.get('[data-testid="message-box"]').trigger('keydown', { key: 'Tab', shiftKey: i === 2 })
      expect(dialog.element.contains(document.activeElement)).toBe(true)
    }
    box.current.value!.answer(false)
    await flushPromises()
    expect(document.activeElement).toBe(opener)
    w.unmount()
  })

  it.each([
    ['a message', () => box.alertBox('Saved'), undefined],
    ['a confirmation', () => box.confirmBox('Progress will be lost', { destructive: true }), false],
    [
      'a choice',
      () =>
        box.choiceBox(
          'Steps run',
          [
            { key: 'cancel', labelKey: 'common.cancel' },
            { key: 'stop', labelKey: 'ipchange.cancelRunningSteps' },
          ],
          { focus: 'cancel', cancelKey: 'cancel' },
        ),
      'cancel',
    ],
  ])('Esc closes %s with its dismissal', async (_name, open, dismissed) => {
    const { w } = page()
    const answer = open()
    await flushPromises()
    await w.get('[data-testid="message-box"]').trigger('keydown', { key: 'Escape' })
    expect(await answer).toBe(dismissed)
    expect(w.find('[data-testid="message-box"]').exists()).toBe(false)
    w.unmount()
  })

  it('a double click on OK closes one box, not the next one unread', async () => {
    const { w } = page()
    const first = box.alertBox('first')
    const second = box.alertBox('second')
    await flushPromises()
    await w.get('[data-testid="message-box-ok"]').trigger('click', { detail: 1 })
    await first
    await flushPromises()
    expect(w.get('[data-testid="message-box-text"]').text()).toBe('second')
    expect(focused()).toBe('message-box-ok')
    // The second click of the same double click lands on the next box's OK.
    await w.get('[data-testid="message-box-ok"]').trigger('click', { detail: 2 })
    await flushPromises()
    expect(w.get('[data-testid="message-box-text"]').text()).toBe('second')
    await w.get('[data-testid="message-box-ok"]').trigger('click', { detail: 1 })
    await second
    expect(w.find('[data-testid="message-box"]').exists()).toBe(false)
    w.unmount()
  })

  it("a held-down Enter does not press the next box's button", async () => {
    const { w } = page()
    void box.alertBox('second')
    await flushPromises()
    const held = new KeyboardEvent('keydown', { key: 'Enter', repeat: true, bubbles: true, cancelable: true })
    ;(document.activeElement as HTMLElement).dispatchEvent(held)
    expect(held.defaultPrevented).toBe(true)
    const fresh = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
    ;(document.activeElement as HTMLElement).dispatchEvent(fresh)
    expect(fresh.defaultPrevented).toBe(false)
    w.unmount()
  })

  it("runs a box's actions in place and shows what each answered", async () => {
    const { w } = page()
    void box.alertBox('Discovery failed', {
      actions: [
        { key: 'name', labelKey: 'ipchange.fetchClusterName', run: async () => 'Cluster name: tesk01' },
        { key: 'pw', labelKey: 'ipchange.fetchMySQLPassword', run: async () => Promise.reject(new Error('no mysql= line')) },
      ],
    })
    await flushPromises()
    const name = () => w.get('[data-testid="message-box-action-name"]')
    const pw = () => w.get('[data-testid="message-box-action-pw"]')
    expect(name().get('[data-testid="action-run"]').text()).toBe('Fetch Cluster Name')
    expect(pw().get('[data-testid="action-run"]').text()).toBe('Fetch MySQL Password')
    await name().get('[data-testid="action-run"]').trigger('click')
    await pw().get('[data-testid="action-run"]').trigger('click')
    await flushPromises()
    expect(name().get('[data-testid="action-outcome"]').text()).toBe('Cluster name: tesk01')
    expect(pw().get('[data-testid="action-outcome"]').attributes('data-failed')).toBe('true')
    expect(pw().get('[data-testid="action-outcome"]').text()).toBe('no mysql= line')
    // The box stays open for the operator to read the answers.
    expect(w.find('[data-testid="message-box"]').exists()).toBe(true)
    w.unmount()
  })
})
