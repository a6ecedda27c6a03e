import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import StepPanel from './StepPanel.vue'
import { stepList } from '../lib/steps'
import { resetAroundEachTest } from '../test-support/componentSetup'

resetAroundEachTest()

function panelWithResult() {
  const items = stepList(1)
  items[1].status = 'failed'
  items[1].result = {
    stepId: '1.2', name: '', server: 'CM', command: 'sudo cp a b', success: false, message: '备份失败',
    output: '', error: 'failed to run command: exit status 1', startTime: '', endTime: '', duration: 0.25,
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
