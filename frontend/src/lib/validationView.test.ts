import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { createPageI18n } from '../i18n'
import { checkMessage, checksPassed, reportIn, serverEntries, type AllValidationResult, type ValidationCheckItem } from './validationView'

// jsdom gives import.meta.url a path without its file scheme, so resolve from this file's folder.
// The program's report tests keep the answers and the reports made of them.
const here = dirname(fileURLToPath(new URL(import.meta.url, 'file://')))
const fixture = (name: string) => readFileSync(join(here, '../../../tests/unit/fixtures/validation', name), 'utf8')
const answer = (): AllValidationResult => JSON.parse(fixture('validation-answer.json'))
const translate = (locale: string) => {
  const i18n = createPageI18n(locale)
  return (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})
}

describe('the validation view', () => {
  it('lists servers as CM, Hub, Proxy, SBC whatever order the answer has them in', () => {
    const a = answer()
    // The backend may write them in the order it validated them.
    const s = a.servers!
    a.servers = { CM: s.CM, SBC: s.SBC, Proxy: s.Proxy, Hub: s.Hub }
    expect(serverEntries(a).map(([label]) => label)).toEqual(['CM', 'Hub', 'Proxy', 'SBC'])
    expect(serverEntries(a).map(([, server]) => checksPassed(server))).toEqual([2, 0, 0, 1])
  })

  it.each([
    ['en', 'report-en.txt'],
    ['zh', 'report-zh.txt'],
    // A language the page has no report in gets the Chinese one, as its report always was.
    ['fr', 'report-zh.txt'],
  ])("saves the program's report in %s", (locale, file) => {
    const a = { ...answer(), report: { en: fixture('report-en.txt'), zh: fixture('report-zh.txt') } }
    expect(reportIn(a, locale)).toBe(fixture(file))
    expect(reportIn(answer(), locale)).toBeNull()
  })
})

describe('check message', () => {
  // As an older program's answer may read: without a key.
  const item = (messageKey?: string) =>
    ({
      name: 'Nginx',
      process: 'nginx',
      ports: '80|443',
      success: false,
      message: 'backend text',
      messageKey,
    }) as ValidationCheckItem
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
    expect(checkMessage({ name: '', process: '', ports: '', success: false } as ValidationCheckItem, translate('en'))).toBe('')
  })
})
