import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { createPageI18n } from '../i18n'
import {
  buildValidationReport,
  checkMessage,
  reportDate,
  serverEntries,
  type AllValidationResult,
  type ValidationCheckItem,
} from './validationReport'

// jsdom gives import.meta.url a path without its file scheme, so resolve from this file's folder.
const here = dirname(fileURLToPath(new URL(import.meta.url, 'file://')))
const fixture = (name: string) => readFileSync(join(here, 'fixtures', name), 'utf8')
const answer = (): AllValidationResult => JSON.parse(fixture('validation-answer.json'))
const translate = (locale: string) => {
  const i18n = createPageI18n(locale)
  return (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})
}
const when = new Date(2025, 2, 7, 14, 5, 9)

describe('validation report', () => {
  it.each([
    ['en', true, 'report-en.txt'],
    ['zh', false, 'report-zh.txt'],
  ])('matches the saved text in %s', (locale, english, file) => {
    expect(buildValidationReport(answer(), translate(locale), english, when)).toBe(fixture(file))
  })

  it.each([
    ['en', true, 'report-all-passed-en.txt'],
    ['zh', false, 'report-all-passed-zh.txt'],
  ])('matches the saved all-passed text in %s, a Hub without an address included', (locale, english, file) => {
    const passed: AllValidationResult = JSON.parse(fixture('validation-all-passed.json'))
    expect(buildValidationReport(passed, translate(locale), english, when)).toBe(fixture(file))
  })

  it('writes the all-passed report with the title line and no message lines', () => {
    const all = answer()
    all.success = true
    for (const [, s] of serverEntries(all)) {
      s.success = true
      s.items = (s.items ?? []).map((i) => ({ ...i, success: true, messageKey: 'checkPassed' }))
    }
    const text = buildValidationReport(all, translate('en'), true, when)
    const lines = text.split('\n')
    expect(lines[1]).toBe('       TESK Cluster Validation Report')
    expect(lines[6]).toBe('Overall Result: ✅ Passed')
    expect(lines[7]).toBe('Summary: Validation completed: 4/4 servers passed')
    expect(text).not.toContain('Message: ')
    expect(text).not.toContain('\r')
    expect(text.endsWith('==========================================\n')).toBe(true)
  })

  it('writes a long item name whole and shifts the row', () => {
    const text = buildValidationReport(answer(), translate('en'), true, when)
    expect(text).toContain('1     Cluster API service for SBC nodesclusterapi     8081           ✅ Passed  \n')
  })

  it('counts characters above the basic plane as two', () => {
    const a = answer()
    a.servers!.CM.items = [{ name: '𝒳', process: 'p', ports: '1', success: true, messageKey: 'checkPassed' }]
    const text = buildValidationReport(a, translate('en'), true, when)
    expect(text).toContain('1     𝒳' + ' '.repeat(23) + 'p')
  })

  it('lists servers as CM, Hub, Proxy, SBC whatever order the answer has them in', () => {
    const a = answer()
    // The backend may write them in the order it validated them.
    const s = a.servers!
    a.servers = { CM: s.CM, SBC: s.SBC, Proxy: s.Proxy, Hub: s.Hub }
    const text = buildValidationReport(a, translate('en'), true, when)
    const heads = text.split('\n').filter((l) => l.startsWith('### '))
    expect(heads).toEqual(['### CM Server ###', '### Hub Server ###', '### Proxy Server ###', '### SBC Server ###'])
  })
})

describe('report date', () => {
  it.each([
    [new Date(2025, 2, 7, 14, 5, 9), '3/7/2025, 2:05:09 PM', '2025/3/7 14:05:09'],
    [new Date(2025, 11, 31, 0, 0, 0), '12/31/2025, 12:00:00 AM', '2025/12/31 00:00:00'],
    [new Date(2026, 0, 1, 12, 30, 5), '1/1/2026, 12:30:05 PM', '2026/1/1 12:30:05'],
  ])('%s', (d, en, zh) => {
    expect(reportDate(d, true)).toBe(en)
    expect(reportDate(d, false)).toBe(zh)
  })
})

describe('check message', () => {
  const item = (messageKey?: string): ValidationCheckItem => ({
    name: 'Nginx',
    process: 'nginx',
    ports: '80|443',
    success: false,
    message: 'backend text',
    messageKey,
  })
  it.each([
    ['checkPassed', '✅ Process running, port 80|443 listening', '✅ 进程运行正常，端口 80|443 已监听'],
    ['processNotRunning', '❌ Process nginx not running', '❌ 进程 nginx 未运行'],
    ['portNotListening', '⚠️ Process running, but port 80|443 not listening', '⚠️ 进程运行正常，但端口 80|443 未监听'],
    ['processCheckFailed', '❌ Process check failed', '❌ 进程检查失败'],
    ['portCheckFailed', '❌ Port check failed', '❌ 端口检查失败'],
    ['somethingNew', 'backend text', 'backend text'],
    [undefined, 'backend text', 'backend text'],
  ])('%s', (key, en, zh) => {
    expect(checkMessage(item(key), translate('en'))).toBe(en)
    expect(checkMessage(item(key), translate('zh'))).toBe(zh)
  })
  it('is empty without key or message', () => {
    expect(checkMessage({ name: '', process: '', ports: '', success: false }, translate('en'))).toBe('')
  })
})
