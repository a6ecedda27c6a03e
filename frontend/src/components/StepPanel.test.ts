import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import StepPanel from './StepPanel.vue'
import { useLocale } from '../composables/useLocale'
import { stepList } from '../lib/steps'
import type { MessagePart } from '../api'
import { resetAroundEachTest } from '../test-support/componentSetup'

resetAroundEachTest()

function panelWithResult() {
  const items = stepList(1)
  items[1].status = 'failed'
  items[1].result = {
    stepId: '1.2',
    name: '',
    server: 'CM',
    command: 'sudo cp a b',
    success: false,
    message: '备份失败',
    output: '',
    error: 'failed to run command: exit status 1',
    startTime: '',
    endTime: '',
    duration: 0.25,
  }
  return mount(StepPanel, { props: { title: 'Step 1', items }, attachTo: document.body })
}

describe('the Details dialog and the keyboard', () => {
  it('takes the focus, keeps Tab inside, closes on Esc and returns the focus to its Details button', async () => {
    const w = panelWithResult()
    const details = w.get('[data-testid="step-1.2"] [data-testid="details"]')
    ;(details.element as HTMLElement).focus()
    await details.trigger('click')
    await flushPromises()
    expect(document.activeElement).toBe(w.get('[data-testid="details-close"]').element)
    const dialog = w.get('[role="dialog"]')
    for (const shiftKey of [false, true, true, false]) {
      await dialog.trigger('keydown', { key: 'Tab', shiftKey })
      expect(dialog.element.contains(document.activeElement)).toBe(true)
    }
    await w.get('[data-testid="details-dialog"]').trigger('keydown', { key: 'Escape' })
    expect(w.find('[data-testid="details-dialog"]').exists()).toBe(false)
    await flushPromises()
    expect(document.activeElement).toBe(details.element)
    w.unmount()
  })
})

describe('the Details dialog in one language', () => {
  const withMessage = (message: string, messageParts?: MessagePart[]) => {
    const items = stepList(3)
    items[0].status = 'success'
    items[0].result = {
      stepId: '3.1.1',
      name: '',
      server: 'CM',
      command: '',
      success: true,
      message,
      ...(messageParts ? { messageParts } : {}),
      output: '',
      error: '',
      startTime: '',
      endTime: '',
      duration: 1,
    }
    return mount(StepPanel, { props: { title: 'Step 3', items }, attachTo: document.body })
  }

  // The message as the program sends it: its key and values beside the text.
  const finished = [{ key: 'finished', values: {} }]
  it.each([
    ['en', '执行完成', 'Finished', '(执行完成)', finished],
    ['en', '操作员已取消', 'Cancelled by the operator', '(操作员已取消)', [{ key: 'cancelledByOperator', values: {} }]],
    [
      'en',
      '完成 6/7 个配置更新',
      '6 of 7 configuration updates done',
      '(完成 6/7 个配置更新)',
      [{ key: 'configUpdatesDone', values: { done: '6', total: '7' } }],
    ],
    ['en', 'a message the page does not know', 'a message the page does not know', null, undefined],
    ['zh', '执行完成', '执行完成', null, finished],
  ])('in %s, %s reads %s with the original %s beside it', async (lang, message, shown, original, parts) => {
    const locale = useLocale()
    locale.setLocale(lang)
    try {
      const w = withMessage(message, parts)
      await w.get('[data-testid="step-3.1.1"] [data-testid="details"]').trigger('click')
      expect(w.get('[data-testid="details-message"]').text()).toBe(shown)
      const beside = w.find('[data-testid="details-message-original"]')
      expect(beside.exists() ? beside.text() : null).toBe(original)
      w.unmount()
    } finally {
      locale.setLocale('en')
    }
  })
})

describe('passing over a step', () => {
  it('is offered for a step that failed or was interrupted, never for one done, running or not yet run, and a skipped one shows so', async () => {
    const items = stepList(1)
    const states = ['failed', 'interrupted', 'success', 'warning', 'running', 'pending', 'skipped', 'pending']
    states.forEach((s, i) => (items[i].status = s))
    const w = mount(StepPanel, { props: { title: 'Step 1', items }, attachTo: document.body })
    const offered = items.map((i) => w.find(`[data-testid="step-${i.id}"] [data-testid="skip"]`).exists())
    expect(offered).toEqual([true, true, false, false, false, false, false, false])
    expect(w.get('[data-testid="step-1.7"] [data-testid="status"]').text()).toBe('⏭️ Skipped')
    await w.get('[data-testid="step-1.2"] [data-testid="skip"]').trigger('click')
    expect(w.emitted('skip')).toEqual([['1.2']])
    w.unmount()
  })
})
