import { describe, expect, it } from 'vitest'
import { createLocaleState } from '../composables/useLocale'
import zh from '../i18n/zh'
import { readMessageParts, shownText, type MessagePart } from './messageText'

const inLocale = (language: string) => {
  const state = createLocaleState({ storage: null })
  state.setLocale(language)
  return state.t
}
const en = inLocale('en')
const zhT = inLocale('zh')

const part = (key: string, values: Record<string, string> = {}): MessagePart => ({ key, values })
const systemDisk = part('systemDisk', { total: '20G', used: '5G', free: '15G', usage: '25%' })

// The backend's text, the parts it came with, and what the English page shows.
const CASES: Array<[string, MessagePart[], string]> = [
  ['备份成功', [part('backupSucceeded')], 'Backup succeeded'],
  ['执行完成', [part('finished')], 'Finished'],
  ['操作员已取消', [part('cancelledByOperator')], 'Cancelled by the operator'],
  ['SSH 连接失败', [part('sshFailed')], 'SSH connection failed'],
  ['完成 6/7 个配置更新', [part('configUpdatesDone', { done: '6', total: '7' })], '6 of 7 configuration updates done'],
  ['完成 8/8 个数据库更新', [part('databaseUpdatesDone', { done: '8', total: '8' })], '8 of 8 database updates done'],
  [
    'SSH 连接失败: failed to dial: connection refused',
    [part('sshFailedWith', { detail: 'failed to dial: connection refused' })],
    'SSH connection failed: failed to dial: connection refused',
  ],
  ['Swap未关闭，建议关闭', [part('swapOn')], 'Swap is on; turning it off is advised'],
  ['用户velmora拥有NOPASSWD权限', [part('sudoOn')], 'User velmora may use sudo without a password'],
  [
    '系统盘 / : 总计=20G 已用=5G 可用=15G 使用率=25% | 挂载盘 /data : 总计=100G 已用=1G 可用=99G 使用率=1%',
    [systemDisk, part('mountedDisk', { mount: '/data', total: '100G', used: '1G', free: '99G', usage: '1%' })],
    'System disk / : total=20G used=5G free=15G usage=25% | Mounted disk /data : total=100G used=1G free=99G usage=1%',
  ],
  [
    '系统盘 / : 总计=20G 已用=5G 可用=15G 使用率=25% | 未检测到额外挂载盘（已跳过）',
    [systemDisk, part('noMountedDisk')],
    'System disk / : total=20G used=5G free=15G usage=25% | No additional mounted disk found (skipped)',
  ],
  ['进程 nginx 未运行', [part('processNotRunning', { process: 'nginx' })], 'Process nginx not running'],
  [
    '域名解析失败: lookup cm.tesk.test: no such host',
    [part('dnsLookupFailed', { detail: 'lookup cm.tesk.test: no such host' })],
    'Domain lookup failed: lookup cm.tesk.test: no such host',
  ],
]

describe("the backend's fixed texts, shown from their keys", () => {
  it.each(CASES)('%s reads in English as the key says, keeping the original', (chinese, parts, english) => {
    expect(shownText(chinese, parts, en, 'en')).toEqual({ text: english, original: chinese })
  })

  it.each(CASES)('%s reads in Chinese as the backend wrote it', (chinese, parts) => {
    expect(shownText(chinese, parts, zhT, 'zh')).toEqual({ text: chinese, original: null })
  })

  it('a language the page does not know shows the English text', () => {
    expect(shownText('备份失败', [part('backupFailed')], inLocale('fr'), 'fr')).toEqual({ text: 'Backup failed', original: '备份失败' })
  })

  it.each([
    ['a text without parts', '新的提示', undefined],
    ['an English text', 'Time sync OK, max diff: 1s', undefined],
    ['empty parts', '备份失败', []],
    ['a join with an unknown part', '挂载盘 /d : 总计=1 已用=1 可用=1 使用率=1% | 别的', [part('mountedDisk'), part('somethingNew')]],
    ['an unknown key', '新的提示', [part('somethingNew')]],
    ['empty text', '', undefined],
  ])('%s is shown as it came', (_name, text, parts) => {
    expect(shownText(text, parts, en, 'en')).toEqual({ text, original: null })
    expect(shownText(text, parts, zhT, 'zh')).toEqual({ text, original: null })
  })

  // Every template of the table, with each placeholder given a value: the Chinese page renders
  // the backend's own words, the English page a text with the same values and no placeholder left.
  it.each(Object.entries(zh.backendText as Record<string, string>))('%s renders in both languages', (key, template) => {
    const names = [...template.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1])
    const values = Object.fromEntries(names.map((name) => [name, `<${name}>`]))
    const chinese = template.replace(/\{([A-Za-z]+)\}/g, (_m, name: string) => `<${name}>`)
    expect(shownText(chinese, [part(key, values)], zhT, 'zh')).toEqual({ text: chinese, original: null })
    const english = shownText(chinese, [part(key, values)], en, 'en')
    expect(english.original).toBe(chinese)
    expect(english.text).not.toMatch(/\{[A-Za-z]+\}/)
    for (const v of Object.values(values)) expect(english.text).toContain(v)
  })
})

describe('parts read from an answer', () => {
  it('keeps keys and text values', () => {
    expect(
      readMessageParts([
        { key: 'swapOn', values: {} },
        { key: 'processNotRunning', values: { process: 'nginx', n: 3 } },
      ]),
    ).toEqual([part('swapOn'), part('processNotRunning', { process: 'nginx' })])
  })

  it.each([[undefined], [null], ['备份成功'], [[]], [[{ values: {} }]], [[42]]])('gives none for %j', (value) => {
    expect(readMessageParts(value)).toBeUndefined()
  })
})
