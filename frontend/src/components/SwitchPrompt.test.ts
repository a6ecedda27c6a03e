// The switch prompt and the phase-2 and phase-7 panels as the console holds them.
import { describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import IPChangeView from './IPChangeView.vue'
import { useMessageBox } from '../composables/useMessageBox'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { stepAnswer } from '../test-support/samples'
import { discoveryHandlers, resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
let backend: ReturnType<typeof installFakeBackend>

resetAroundEachTest()

const stepResult = (id: string, success: boolean) => stepAnswer(id, { success })

async function consoleWith(handlers: Record<string, (...args: unknown[]) => unknown>) {
  backend = installFakeBackend({ ...discoveryHandlers, ExecuteDatabaseUpdate: () => stepResult('4.5', true), ...handlers })
  const w = mount(IPChangeView, { attachTo: document.body })
  const values: [string, string][] = [
    ['oldIPs-cm', '198.51.100.11'],
    ['newIPs-cm', '203.0.113.11'],
    ['oldIPs-sbc', '198.51.100.12'],
    ['newIPs-sbc', '203.0.113.12'],
    ['oldIPs-proxy', '198.51.100.13'],
    ['newIPs-proxy', '203.0.113.13'],
  ]
  for (const [k, v] of values) await w.get(`[data-testid="field-${k}"]`).setValue(v)
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) await w.get(`[data-testid="field-${s}-sshPassword"]`).setValue('pw')
  await w.get('[data-testid="next-step"]').trigger('click')
  await flushPromises()
  await w.get('[data-testid="phase-4"]').trigger('click')
  await w.get('[data-testid="step-4.5"] [data-testid="execute"]').trigger('click')
  await flushPromises()
  backend.calls.length = 0
  return w
}

const current = (w: VueWrapper) => w.get('[data-testid="current-step"]').text()

describe('the switch prompt', () => {
  it('shows the old and new addresses; a successful switch shows the box, hides the prompt and opens phase 5', async () => {
    const g = gate()
    const w = await consoleWith({ SwitchToNewIP: () => g.promise })
    const prompt = w.get('[data-testid="switch-prompt-place"]')
    expect(prompt.get('h3').text()).toBe('⚠️ Switch to New IP')
    expect(prompt.text()).toContain('Configuration files updated, system will switch to new IP for subsequent operations')
    expect(prompt.findAll('[data-testid="switch-lines"] li').map((l) => l.text())).toEqual([
      'CM: 198.51.100.11 → 203.0.113.11',
      'SBC: 198.51.100.12 → 203.0.113.12',
      'Proxy: 198.51.100.13 → 203.0.113.13',
    ])
    const button = () => w.get('[data-testid="switch-confirm"]')
    expect(button().text()).toBe('Confirm Switch')
    await button().trigger('click')
    expect(button().text()).toBe('Testing Connection...')
    expect(button().attributes('disabled')).toBeDefined()
    expect(backend.calls).toEqual([
      expect.objectContaining({ name: 'SwitchToNewIP', args: [expect.objectContaining({ clusterName: 'tesk01', mysqlPassword: "Sim'pass#42" })] }),
    ])
    g.resolve([{ server: 'CM', success: true }])
    await flushPromises()
    expect(box.current.value?.text).toBe('IP switched successfully! Subsequent operations will use the new IP')
    expect(w.find('[data-testid="switch-prompt-place"]').exists()).toBe(false)
    expect(current(w)).toBe('Current: 5 / 7')
    w.unmount()
  })

  it('keeps the prompt and phase 4 after a failed switch, with the error in the box; the operator may retry', async () => {
    let attempts = 0
    const w = await consoleWith({
      SwitchToNewIP: () => {
        attempts++
        throw new Error('SBC 新 IP 连接失败: failed to dial: connection refused')
      },
    })
    await w.get('[data-testid="switch-confirm"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe('IP switch failed: SBC 新 IP 连接失败: failed to dial: connection refused')
    box.current.value!.answer(true)
    await flushPromises()
    expect(w.find('[data-testid="switch-prompt-place"]').exists()).toBe(true)
    expect(current(w)).toBe('Current: 4 / 7')
    // The error stays under the button, copyable, once the box is closed.
    expect(w.get('[data-testid="switch-error"] pre').text()).toBe('SBC 新 IP 连接失败: failed to dial: connection refused')
    expect(w.get('[data-testid="switch-confirm"]').attributes('disabled')).toBeUndefined()
    await w.get('[data-testid="switch-confirm"]').trigger('click')
    await flushPromises()
    expect(attempts).toBe(2)
    w.unmount()
  })
})

describe("the console keeps the panels' answers", () => {
  it('across phases and a return to the form', async () => {
    const w = await consoleWith({
      CheckAllDNS: () => ({ cm: { domain: 'cm.tesk.test', expectedIp: '203.0.113.11', resolvedIp: '203.0.113.11', match: true } }),
      ValidateAllServers: () => ({
        success: false,
        servers: { CM: { serverType: 'CM', serverName: '203.0.113.11', success: false, items: [], duration: 1 } },
        summary: '验证完成: 0/4 台服务器通过检查',
        summaryParts: [{ key: 'validationSummary', values: { passed: '0', total: '4' } }],
      }),
    })
    await w.get('[data-testid="phase-2"]').trigger('click')
    await w.get('[data-testid="check-dns"]').trigger('click')
    await w.get('[data-testid="phase-7"]').trigger('click')
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="back"]').trigger('click')
    box.current.value!.answer(true)
    await flushPromises()
    expect(w.find('[data-testid="config-input"]').exists()).toBe(true)
    await w.get('[data-testid="next-step"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="phase-2"]').trigger('click')
    expect(w.get('[data-testid="phase-panel-2"]').isVisible()).toBe(true)
    expect(w.get('[data-testid="dns-cm"] [data-testid="dns-verdict"]').text()).toBe('✅ Matched')
    await w.get('[data-testid="phase-7"]').trigger('click')
    expect(w.get('[data-testid="validation-summary"]').text()).toBe('❌ Validation completed: 0/4 servers passed')
    // The switch prompt went with the confirmed return.
    await w.get('[data-testid="phase-4"]').trigger('click')
    expect(w.find('[data-testid="switch-prompt-place"]').exists()).toBe(false)
    expect(backend.calls.filter((c) => c.name === 'CheckAllDNS' || c.name === 'ValidateAllServers')).toHaveLength(2)
    w.unmount()
  })
})
