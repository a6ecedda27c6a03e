import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ValidationView from './ValidationView.vue'
import { useLocale } from '../composables/useLocale'
import { useMessageBox } from '../composables/useMessageBox'
import { initialConfig } from '../lib/ipchangeConfig'
import { useValidationRun, exportReport } from '../composables/useValidationRun'
import type { AllValidationResult } from '../lib/validationView'
import { api } from '../api'
import { gate, installFakeBackend } from '../test-support/fakeBackend'

const here = dirname(fileURLToPath(new URL(import.meta.url, 'file://')))
// The answers and the reports the program makes of them, which its own report tests hold.
const fixture = (name: string) => readFileSync(join(here, '../../../tests/unit/fixtures/validation', name), 'utf8')
const summaryOf = (passed: number) => ({
  summary: `验证完成: ${passed}/4 台服务器通过检查`,
  summaryParts: [{ key: 'validationSummary', values: { passed: String(passed), total: '4' } }],
})
// As the program answers: the summary by its key, and the report in both languages.
const answer = (): AllValidationResult => ({
  ...JSON.parse(fixture('validation-answer.json')),
  ...summaryOf(2),
  report: { en: fixture('report-en.txt'), zh: fixture('report-zh.txt') },
})

function allPassing(): AllValidationResult {
  const a = answer()
  a.success = true
  Object.assign(a, summaryOf(4))
  for (const s of Object.values(a.servers!)) {
    s.success = true
    s.items = [{ name: 'Nginx', process: 'nginx', ports: '80|443', minPort: 2, success: true, message: '', messageKey: 'checkPassed' }]
  }
  return a
}

let backend: ReturnType<typeof installFakeBackend>
const locale = useLocale()
const box = useMessageBox()

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  locale.setLocale('en')
})
afterEach(() => {
  box.dismissAll()
  backend?.remove()
  vi.restoreAllMocks()
  vi.useRealTimers()
  locale.setLocale('en')
})

const record = initialConfig()

describe('the validation view', () => {
  it("validates with the record, busy meanwhile, then shows the servers in the answer's order", async () => {
    const g = gate()
    backend = installFakeBackend({ ValidateAllServers: () => g.promise })
    const w = mount(ValidationView, { props: { record, state: useValidationRun() } })
    const start = () => w.get('[data-testid="start-validation"]')
    expect(start().text()).toBe('Start Validation')
    expect(w.find('[data-testid="validation-result"]').exists()).toBe(false)
    await start().trigger('click')
    expect(start().text()).toBe('Validating...')
    expect(start().attributes('disabled')).toBeDefined()
    // Sent in the order the servers were validated; shown as CM, Hub, Proxy, SBC.
    const sent = answer()
    const s = sent.servers!
    sent.servers = { CM: s.CM, SBC: s.SBC, Proxy: s.Proxy, Hub: s.Hub }
    g.resolve(sent)
    await flushPromises()
    expect(backend.calls).toEqual([expect.objectContaining({ name: 'ValidateAllServers', args: [record] })])

    expect(w.get('[data-testid="validation-result"] h3').text()).toBe('Step 7: Service Validation')
    const summary = w.get('[data-testid="validation-summary"]')
    expect(summary.text()).toBe('❌ Validation completed: 2/4 servers passed')
    expect(summary.classes()).toContain('text-destructive')
    const servers = w.findAll('[data-testid^="validation-server-"]')
    expect(servers.map((s) => s.get('[data-testid="server-heading"]').text())).toEqual([
      '✅ CM - 203.0.113.11 (3s)',
      '❌ Hub - 192.0.2.14 (0s)',
      '❌ Proxy - 203.0.113.13 (2s)',
      '✅ SBC - 203.0.113.12 (4s)',
    ])
    expect(servers[1].get('[data-testid="server-summary"]').text()).toBe('Hub validation completed: 0/0 checks passed')
    expect(servers[1].findAll('[data-testid="check-row"]')).toHaveLength(0)
    const proxyRows = servers[2].findAll('[data-testid="check-row"]')
    expect(
      proxyRows[0]
        .findAll('td')
        .slice(0, 4)
        .map((c) => c.text()),
    ).toEqual(['Nginx', 'nginx', '80|443', '❌'])
    expect(proxyRows[0].get('[data-testid="check-hint"]').text()).toBe('Look at: process nginx, ports 80|443')
    expect(proxyRows[0].get('[data-testid="check-message"]').text()).toBe('⚠️ Process running, but port 80|443 not listening')
    expect(proxyRows[1].get('[data-testid="check-message"]').text()).toBe('❌ Process opensips not running')
    // A passed item has no hint.
    expect(servers[0].findAll('[data-testid="check-hint"]')).toHaveLength(0)
    expect(servers[0].get('[data-testid="check-message"]').text()).toBe('✅ Process running, port 3306 listening')
    expect(w.find('[data-testid="validation-celebration"]').exists()).toBe(false)
    expect(start().text()).toBe('🔁 Validate Again')
    expect(w.find('[data-testid="server-failure"]').exists()).toBe(false)
  })

  it('says why a server without checks failed', async () => {
    const a = answer()
    a.servers!.Hub.summary = 'SSH 连接失败: failed to dial: No route to host'
    a.servers!.Hub.summaryParts = [{ key: 'sshFailedWith', values: { detail: 'failed to dial: No route to host' } }]
    backend = installFakeBackend({ ValidateAllServers: () => a })
    const w = mount(ValidationView, { props: { record, state: useValidationRun() } })
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    // In the English page the backend's fixed words are English too; the cause is kept as it came.
    expect(w.findAll('[data-testid="server-failure"]').map((p) => p.text())).toEqual(['SSH connection failed: failed to dial: No route to host'])
    expect(w.get('[data-testid="validation-server-Hub"] [data-testid="server-failure"]').classes()).toContain('text-destructive')
    locale.setLocale('zh')
    await flushPromises()
    expect(w.get('[data-testid="server-failure"]').text()).toBe('SSH 连接失败: failed to dial: No route to host')
  })

  it('shows the green summary and the celebration when all four pass, in Chinese too', async () => {
    backend = installFakeBackend({ ValidateAllServers: () => allPassing() })
    locale.setLocale('zh')
    const w = mount(ValidationView, { props: { record, state: useValidationRun() } })
    expect(w.get('[data-testid="start-validation"]').text()).toBe('开始验证')
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    const summary = w.get('[data-testid="validation-summary"]')
    expect(summary.text()).toBe('✅ 验证完成: 4/4 台服务器通过检查')
    expect(summary.classes()).toContain('text-green-600')
    expect(w.get('[data-testid="validation-celebration"]').text()).toBe('🎉 所有验证通过！所有服务器的进程和端口验证通过，IP 更换成功完成！')
    expect(w.get('[data-testid="validation-server-SBC"] [data-testid="check-message"]').text()).toBe('✅ 进程运行正常，端口 80|443 已监听')
    expect(w.get('[data-testid="validation-server-CM"] [data-testid="server-summary"]').text()).toBe('CM 验证完成: 1/1 项通过')
    expect(w.get('[data-testid="validation-server-CM"] th').text()).toBe('检查项')
  })

  it('discards the previous answer when validating again, and a failed call leaves none with its box', async () => {
    let fail = false
    backend = installFakeBackend({
      ValidateAllServers: () => {
        if (fail) throw new Error('backend gone')
        return answer()
      },
    })
    const state = useValidationRun()
    const w = mount(ValidationView, { props: { record, state } })
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    expect(state.answer).not.toBeNull()
    fail = true
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe('Validation failed: backend gone')
    expect(state.answer).toBeNull()
    expect(w.find('[data-testid="validation-result"]').exists()).toBe(false)
    expect(w.get('[data-testid="start-validation"]').text()).toBe('Start Validation')
    // The failure stays in view, copyable, once its box is closed; a good run takes it away.
    box.dismissAll()
    await flushPromises()
    expect(w.get('[data-testid="validation-error"]').text()).toBe('Validation failedbackend gone')
    expect(w.get('[data-testid="validation-error"] pre').text()).toBe('backend gone')
    fail = false
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="validation-error"]').exists()).toBe(false)
  })

  it('shows a validation under way with its time and cancels it without a failure box', async () => {
    const g = gate()
    backend = installFakeBackend({ ValidateAllServers: () => g.promise, CancelCall: () => true })
    const w = mount(ValidationView, { props: { record, state: useValidationRun() } })
    expect(w.find('[data-testid="validation-cancel"]').exists()).toBe(false)
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="validation-clock"]').text()).toBe('0 s')
    await w.get('[data-testid="validation-cancel"]').trigger('click')
    await flushPromises()
    const run = backend.calls.find((c) => c.name === 'ValidateAllServers')!
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [run.id] })
    g.reject(new Error('ValidateAllServers: cancelled by the operator'))
    await flushPromises()
    expect(box.current.value).toBeNull()
    expect(w.find('[data-testid="validation-error"]').exists()).toBe(false)
    expect(w.get('[data-testid="start-validation"]').attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['en', 'report-en.txt'],
    ['zh', 'report-zh.txt'],
  ])("exports the program's report in the interface language (%s) through ExportValidationReport", async (lang, file) => {
    backend = installFakeBackend({ ValidateAllServers: () => answer(), ExportValidationReport: () => null })
    locale.setLocale(lang)
    const w = mount(ValidationView, { props: { record, state: useValidationRun() } })
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="export-report"]').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['ValidateAllServers', 'ExportValidationReport'])
    expect(backend.calls[1].args).toEqual([fixture(file)])
    // A saved or cancelled dialog says nothing.
    expect(box.current.value).toBeNull()
  })

  it('shows a failed export with its text', async () => {
    backend = installFakeBackend({
      ValidateAllServers: () => answer(),
      ExportValidationReport: () => {
        throw new Error('failed to write file: Permission denied')
      },
    })
    const w = mount(ValidationView, { props: { record, state: useValidationRun() } })
    await w.get('[data-testid="start-validation"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="export-report"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe('Export failed: failed to write file: Permission denied')
  })

  it('exporting before any validation shows the no-result message and calls nothing', async () => {
    backend = installFakeBackend({ ExportValidationReport: () => null })
    const { t } = locale
    expect(await exportReport(useValidationRun(), api, t, 'en')).toBe('No validation result to export')
    locale.setLocale('zh')
    expect(await exportReport(useValidationRun(), api, t, 'zh')).toBe('没有验证结果可导出')
    expect(backend.calls).toEqual([])
  })
})
