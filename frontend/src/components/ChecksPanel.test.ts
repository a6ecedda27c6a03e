import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ChecksPanel from './ChecksPanel.vue'
import { useLocale } from '../composables/useLocale'
import { useChecks } from '../composables/useChecks'
import { initialConfig } from '../lib/ipchangeConfig'
import { gate, installFakeBackend } from '../test-support/fakeBackend'

let backend: ReturnType<typeof installFakeBackend>
const locale = useLocale()
let logged: string[]

beforeEach(() => {
  logged = []
  vi.spyOn(console, 'log').mockImplementation((line: string) => void logged.push(line))
  locale.setLocale('en')
})
afterEach(() => {
  backend?.remove()
  vi.restoreAllMocks()
  locale.setLocale('en')
})

function record() {
  const r = initialConfig()
  r.newIPs = { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' }
  r.domains = { cm: 'cm.tesk.test', sbc: 'stale.sbc.tesk.test', proxy: 'gone.tesk.test' }
  r.cmServer.sshPassword = 'pw-cm'
  // As handed on: every public server at its new address, the Hub inside behind the SBC.
  r.cmServer.publicIP = r.newIPs.cm
  r.sbcServer.publicIP = r.newIPs.sbc
  r.proxyServer.publicIP = r.newIPs.proxy
  r.internalIPs.hub = '192.0.2.14'
  r.hubServer.jumpHost = { ...r.sbcServer }
  return r
}

// The answer lists its members in the backend's order: cm, proxy, sbc.
const dnsAnswer = {
  cm: { domain: 'cm.tesk.test', expectedIp: '203.0.113.11', resolvedIp: '203.0.113.11', match: true },
  proxy: { domain: 'gone.tesk.test', expectedIp: '203.0.113.13', resolvedIp: '', match: false, error: '域名解析失败: no such host' },
  sbc: { domain: 'stale.sbc.tesk.test', expectedIp: '203.0.113.12', resolvedIp: '198.51.100.12', match: false },
}

describe('phase 2, DNS', () => {
  it("shows one box per member in the answer's order with matched, not matched and not resolved", async () => {
    const g = gate()
    backend = installFakeBackend({ CheckAllDNS: () => g.promise })
    const r = record()
    const w = mount(ChecksPanel, { props: { record: r, state: useChecks() } })
    const button = () => w.get('[data-testid="check-dns"]')
    expect(button().text()).toBe('Check All Domains')
    await button().trigger('click')
    expect(button().text()).toBe('Checking...')
    expect(button().attributes('disabled')).toBeDefined()
    g.resolve(dnsAnswer)
    await flushPromises()
    expect(backend.calls).toEqual([expect.objectContaining({ name: 'CheckAllDNS', args: [r] })])
    expect(button().text()).toBe('Check All Domains')
    expect(button().attributes('disabled')).toBeUndefined()

    const boxes = w.findAll('[data-testid^="dns-"][data-match]')
    expect(boxes.map((b) => b.get('[data-testid="dns-heading"]').text())).toEqual(['CM DNS Resolution', 'PROXY DNS Resolution', 'SBC DNS Resolution'])
    expect(boxes.map((b) => b.get('[data-testid="dns-verdict"]').text())).toEqual(['✅ Matched', '❌ Not Matched', '❌ Not Matched'])
    expect(boxes.map((b) => b.get('[data-testid="dns-resolved"]').text())).toEqual([
      'Resolved IP: 203.0.113.11',
      'Resolved IP: Not Resolved',
      'Resolved IP: 198.51.100.12',
    ])
    expect(boxes[2].get('[data-testid="dns-expected"]').text()).toBe('Expected IP: 203.0.113.12')
    expect(boxes[1].get('[data-testid="dns-domain"]').text()).toBe('gone.tesk.test')
    expect(boxes[0].get('[data-testid="dns-verdict"]').classes()).toContain('text-green-600')
    expect(boxes[1].get('[data-testid="dns-verdict"]').classes()).toContain('text-destructive')
  })

  it('keeps the previous boxes when a later call fails, writing only to the debug console', async () => {
    let fail = false
    backend = installFakeBackend({
      CheckAllDNS: () => {
        if (fail) throw new Error('backend gone')
        return dnsAnswer
      },
    })
    const state = useChecks()
    const w = mount(ChecksPanel, { props: { record: record(), state } })
    await w.get('[data-testid="check-dns"]').trigger('click')
    await flushPromises()
    fail = true
    await w.get('[data-testid="check-dns"]').trigger('click')
    await flushPromises()
    expect(w.findAll('[data-match]')).toHaveLength(3)
    expect(Object.keys(state.dns)).toEqual(['cm', 'proxy', 'sbc'])
    expect(logged.some((l) => l.includes('backend gone'))).toBe(true)
  })

  it('shows the Chinese texts', async () => {
    backend = installFakeBackend({ CheckAllDNS: () => dnsAnswer })
    locale.setLocale('zh')
    const w = mount(ChecksPanel, { props: { record: record(), state: useChecks() } })
    expect(w.get('[data-testid="check-dns"]').text()).toBe('检查所有域名')
    await w.get('[data-testid="check-dns"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="dns-proxy"] [data-testid="dns-resolved"]').text()).toBe('解析 IP: 未解析')
    expect(w.get('[data-testid="dns-cm"] [data-testid="dns-verdict"]').text()).toBe('✅ 匹配')
    expect(w.get('[data-testid="firewall-warning"]').text()).toBe('⚠ 请确保新公网IP在防火墙中的开放要求要与旧的环境一致')
  })
})

describe('phase 2, clock', () => {
  const clockAnswer = (success: boolean, maxDiff: number) => ({
    success,
    items: [
      { serverType: 'sbc', serverName: 'sbc (203.0.113.12)', time: '2025-03-07 14:05:09', error: '' },
      { serverType: 'hub', serverName: 'hub ()', time: '', error: 'failed to dial: connection refused' },
      { serverType: 'vcm', serverName: 'vcm (203.0.113.11)', time: '2025-03-07 14:05:49', error: '' },
    ],
    maxDiff,
    message: '',
  })

  it('asks with the four server records under vcm, sbc, proxy and hub and shows each time or the error in red', async () => {
    const g = gate()
    backend = installFakeBackend({ CheckTimeSync: () => g.promise })
    const r = record()
    const w = mount(ChecksPanel, { props: { record: r, state: useChecks() } })
    expect(w.find('[data-testid="time-verdict"]').exists()).toBe(false)
    await w.get('[data-testid="check-time"]').trigger('click')
    expect(w.get('[data-testid="check-time"]').text()).toBe('Checking...')
    expect(w.get('[data-testid="check-time"]').attributes('disabled')).toBeDefined()
    g.resolve(clockAnswer(false, 40))
    await flushPromises()
    const args = backend.calls[0].args[0] as Record<string, unknown>
    expect(Object.keys(args)).toEqual(['vcm', 'sbc', 'proxy', 'hub'])
    expect(args).toEqual({ vcm: r.cmServer, sbc: r.sbcServer, proxy: r.proxyServer, hub: r.hubServer })
    expect(w.get('[data-testid="check-time"]').text()).toBe('🕐 Check Time Sync')

    const verdict = w.get('[data-testid="time-verdict"]')
    expect(verdict.text()).toBe('✗ Time out of sync (Max diff: 40s)')
    expect(verdict.classes()).toContain('text-destructive')
    // In the form's order, whatever order they answered in; the Hub by its inside address, and a
    // failure with its own text.
    const rows = w.findAll('li[data-testid^="time-"]')
    expect(rows.map((row) => [row.get('[data-testid="time-name"]').text(), row.get('[data-testid="time-value"]').text()])).toEqual([
      ['CM (203.0.113.11)', '2025-03-07 14:05:49'],
      ['SBC (203.0.113.12)', '2025-03-07 14:05:09'],
      ['Hub (192.0.2.14)', 'Failed to get time failed to dial: connection refused'],
    ])
    expect(w.get('[data-testid="time-hub"] [data-testid="time-error-text"]').text()).toBe('failed to dial: connection refused')
    expect(w.get('[data-testid="time-hub"] [data-testid="time-value"]').classes()).toContain('text-destructive')
    expect(w.get('[data-testid="time-sbc"] [data-testid="time-value"]').classes()).not.toContain('text-destructive')
  })

  it('reads in sync in green, and keeps the answer when the next call fails', async () => {
    let answer: unknown = clockAnswer(true, 2)
    backend = installFakeBackend({
      CheckTimeSync: () => {
        if (answer instanceof Error) throw answer
        return answer
      },
    })
    const w = mount(ChecksPanel, { props: { record: record(), state: useChecks() } })
    await w.get('[data-testid="check-time"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="time-verdict"]').text()).toBe('✓ Time in sync (Max diff: 2s)')
    expect(w.get('[data-testid="time-verdict"]').classes()).toContain('text-green-600')
    answer = new Error('no answer')
    await w.get('[data-testid="check-time"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="time-verdict"]').text()).toBe('✓ Time in sync (Max diff: 2s)')
    expect(logged.some((l) => l.includes('no answer'))).toBe(true)
  })
})

describe('phase 2, failures in view', () => {
  it.each([
    ['DNS', 'CheckAllDNS', 'check-dns', 'dns-error', 'The DNS check could not run'],
    ['clock', 'CheckTimeSync', 'check-time', 'time-error', 'The time check could not run'],
  ])('a failed %s call shows its text in the panel until a call succeeds', async (_name, operation, button, errorBox, heading) => {
    let fail = true
    backend = installFakeBackend({
      [operation]: () => {
        if (fail) throw new Error(`${operation}: failed to create SSH executor: connection refused`)
        return operation === 'CheckAllDNS' ? dnsAnswer : { success: true, items: [], maxDiff: 0, message: 'Time sync OK, max diff: 0s' }
      },
    })
    const w = mount(ChecksPanel, { props: { record: record(), state: useChecks() } })
    await w.get(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    const shown = w.get(`[data-testid="${errorBox}"]`)
    expect(shown.text()).toBe(`${heading}${operation}: failed to create SSH executor: connection refused`)
    expect(shown.get('pre').text()).toBe(`${operation}: failed to create SSH executor: connection refused`)
    fail = false
    await w.get(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(w.find(`[data-testid="${errorBox}"]`).exists()).toBe(false)
  })

  it('a clock answer from fewer than two servers reads "not checked" with the backend\'s message', async () => {
    backend = installFakeBackend({
      CheckTimeSync: () => ({
        success: false,
        items: [
          { serverType: 'vcm', serverName: 'vcm (203.0.113.11)', time: '2025-03-07 14:05:49', error: '' },
          { serverType: 'sbc', serverName: 'sbc (203.0.113.12)', time: '', error: 'failed to dial: timeout' },
          { serverType: 'proxy', serverName: 'proxy (203.0.113.13)', time: '', error: 'failed to dial: timeout' },
          { serverType: 'hub', serverName: 'hub ()', time: '', error: 'failed to dial: timeout' },
        ],
        maxDiff: 0,
        message: 'Time not checked: 1 of 4 servers answered',
      }),
    })
    const w = mount(ChecksPanel, { props: { record: record(), state: useChecks() } })
    await w.get('[data-testid="check-time"]').trigger('click')
    await flushPromises()
    const verdict = w.get('[data-testid="time-verdict"]')
    expect(verdict.text()).toBe('⚠ Time not checked')
    expect(w.get('[data-testid="time-message"]').text()).toBe('Time not checked: 1 of 4 servers answered')
    expect(verdict.attributes('data-verdict')).toBe('notChecked')
    expect(verdict.text()).not.toContain('out of sync')
    expect(verdict.text()).not.toContain('Max diff')
  })

  it.each([
    ['DNS', 'CheckAllDNS', 'check-dns', 'dns'],
    ['clock', 'CheckTimeSync', 'check-time', 'time'],
  ])('a running %s check shows its time and can be cancelled', async (_name, operation, button, prefix) => {
    const g = gate()
    backend = installFakeBackend({ [operation]: () => g.promise, CancelCall: () => true })
    const state = useChecks()
    const w = mount(ChecksPanel, { props: { record: record(), state } })
    expect(w.find(`[data-testid="${prefix}-cancel"]`).exists()).toBe(false)
    await w.get(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(w.get(`[data-testid="${prefix}-clock"]`).text()).toBe('0 s')
    await w.get(`[data-testid="${prefix}-cancel"]`).trigger('click')
    await flushPromises()
    const check = backend.calls.find((c) => c.name === operation)!
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [check.id] })
    g.reject(new Error(`${operation}: cancelled by the operator`))
    await flushPromises()
    // Cancelled on purpose: no failure to report, and the button is back.
    expect(w.find(`[data-testid="${prefix}-error"]`).exists()).toBe(false)
    expect(w.find(`[data-testid="${prefix}-cancel"]`).exists()).toBe(false)
    expect(w.get(`[data-testid="${button}"]`).attributes('disabled')).toBeUndefined()
  })
})

describe('phase 2, readability', () => {
  it('breaks a long domain after its dots only', async () => {
    backend = installFakeBackend({ CheckAllDNS: () => dnsAnswer })
    const w = mount(ChecksPanel, { props: { record: record(), state: useChecks() } })
    await w.get('[data-testid="check-dns"]').trigger('click')
    await flushPromises()
    const domain = w.get('[data-testid="dns-sbc"] [data-testid="dns-domain"]')
    expect(domain.text()).toBe('stale.sbc.tesk.test')
    // Each label with its dot is one box, with a break chance after it.
    const labels = domain.findAll('[data-testid="dns-label"]')
    expect(labels.map((l) => l.text())).toEqual(['stale.', 'sbc.', 'tesk.', 'test'])
    for (const label of labels) expect(label.classes()).toContain('inline-block')
    expect(domain.html()).toMatch(/sbc\.<\/span><wbr>/)
    expect(domain.classes()).not.toContain('break-all')
    expect(domain.classes()).toContain('break-normal')
  })
})
