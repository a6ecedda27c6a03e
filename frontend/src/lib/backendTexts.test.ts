import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { createLocaleState } from '../composables/useLocale'
import { backendTemplates, backendText } from './backendTexts'

const locale = createLocaleState({ storage: null })
locale.setLocale('en')
const t = locale.t

describe("the backend's fixed texts in the English page", () => {
  it.each([
    ['备份成功', 'Backup succeeded'],
    ['执行完成', 'Finished'],
    ['操作员已取消', 'Cancelled by the operator'],
    ['SSH 连接失败', 'SSH connection failed'],
    ['完成 6/7 个配置更新', '6 of 7 configuration updates done'],
    ['完成 8/8 个数据库更新', '8 of 8 database updates done'],
    ['SSH 连接失败: failed to dial: connection refused', 'SSH connection failed: failed to dial: connection refused'],
    ['Swap未关闭，建议关闭', 'Swap is on; turning it off is advised'],
    ['用户velmora拥有NOPASSWD权限', 'User velmora may use sudo without a password'],
    [
      '系统盘 / : 总计=20G 已用=5G 可用=15G 使用率=25% | 挂载盘 /data : 总计=100G 已用=1G 可用=99G 使用率=1%',
      'System disk / : total=20G used=5G free=15G usage=25% | Mounted disk /data : total=100G used=1G free=99G usage=1%',
    ],
    [
      '系统盘 / : 总计=20G 已用=5G 可用=15G 使用率=25% | 未检测到额外挂载盘（已跳过）',
      'System disk / : total=20G used=5G free=15G usage=25% | No additional mounted disk found (skipped)',
    ],
    ['进程 nginx 未运行', 'Process nginx not running'],
    ['域名解析失败: lookup cm.tesk.test: no such host', 'Domain lookup failed: lookup cm.tesk.test: no such host'],
  ])('%s reads %s, keeping the original', (chinese, english) => {
    expect(backendText(chinese, t, 'en')).toEqual({ text: english, original: chinese })
  })

  it.each([
    ['a text the table does not know', '新的提示'],
    ['an English text', 'Time sync OK, max diff: 1s'],
    ['a join with an unknown part', '挂载盘 /d : 总计=1 已用=1 可用=1 使用率=1% | 别的'],
    ['empty text', ''],
  ])('%s is shown as it came', (_name, text) => {
    expect(backendText(text, t, 'en')).toEqual({ text, original: null })
  })

  it("the Chinese page shows the backend's text as it came", () => {
    expect(backendText('备份失败', t, 'zh')).toEqual({ text: '备份失败', original: null })
  })

  // Each template is the backend's own text: with its placeholders as the backend's format
  // fields, it occurs in the backend's sources.
  it('every template is a text the backend writes', () => {
    const root = join(dirname(fileURLToPath(new URL(import.meta.url, 'file://'))), '../../../src')
    const sources = ['precheck', 'ipchange', 'app']
      .flatMap((dir) =>
        readdirSync(join(root, dir))
          .filter((f) => f.endsWith('.cpp'))
          .map((f) => readFileSync(join(root, dir, f), 'utf8')),
      )
      .join('\n')
    const missing = backendTemplates().filter((template) => !sources.includes(`"${template.replace(/\{[A-Za-z]+\}/g, '{}')}"`))
    expect(missing).toEqual([])
  })
})
