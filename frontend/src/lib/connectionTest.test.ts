import { describe, expect, it } from 'vitest'
import { createPageI18n } from '../i18n'
import { movingRecord } from '../test-support/samples'
import { connectionSummary, connectionTestTargets, describeTarget, summaryEntry } from './connectionTest'

const tIn = (locale: string) => {
  const { global } = createPageI18n(locale)
  return (key: string, values?: Record<string, unknown>) => (values ? global.t(key, values) : global.t(key))
}

describe('connection test targets', () => {
  it('tests every server at its new address and the Hub through a copy of the SBC', () => {
    const r = movingRecord()
    const targets = connectionTestTargets(r)
    expect(targets.map((x) => [x.label, x.server.publicIP])).toEqual([
      ['CM', '203.0.113.11'],
      ['SBC', '203.0.113.12'],
      ['Proxy', '203.0.113.13'],
      ['Hub', ''],
    ])
    const hub = targets[3].server
    expect(hub.type).toBe('hub')
    expect(hub.privateIP).toBe('192.0.2.14')
    expect(hub.sshPassword).toBe('h')
    expect(hub.jumpHost).toEqual({ ...r.sbcServer, publicIP: '203.0.113.12' })
    // Copies: the record keeps its own addresses.
    expect(r.cmServer.publicIP).toBe('198.51.100.11')
    expect(describeTarget('Hub', hub)).toBe('Hub: velmora@192.0.2.14:1022 via 203.0.113.12:1022')
    expect(describeTarget('Hub', hub)).not.toContain('h@')
  })
})

describe('summary', () => {
  const results = {
    ok: { success: true, message: 'SSH connection successful', error: '' },
    hub: { success: false, message: 'SSH connection failed', error: 'failed to dial jump target: No route to host' },
    msgOnly: { success: false, message: 'could not connect', error: '' },
  }

  it('lists the Hub as the one failed server (English)', () => {
    const entries = [
      summaryEntry('CM', results.ok),
      summaryEntry('SBC', results.ok),
      summaryEntry('Proxy', results.ok),
      summaryEntry('Hub', results.hub),
    ]
    expect(connectionSummary(entries, tIn('en'))).toBe(
      'Connection Test Complete!\n\nSuccess: 3/4\nFailed: 1/4\n\nFailed Servers:\n- Hub: failed to dial jump target: No route to host',
    )
  })

  it('names the message where the error is empty, in test order (Chinese)', () => {
    const entries = [
      summaryEntry('CM', results.msgOnly),
      summaryEntry('SBC', results.ok),
      summaryEntry('Proxy', null),
      summaryEntry('Hub', results.hub),
    ]
    expect(connectionSummary(entries, tIn('zh'))).toBe(
      '连接测试完成！\n\n成功: 1/4\n失败: 3/4\n\n失败的服务器:\n- CM: could not connect\n- Proxy: \n- Hub: failed to dial jump target: No route to host',
    )
  })

  it('shows a keyed error in the page language, naming the setting to tick', () => {
    const detail =
      'failed to dial: dial tcp 10.0.0.5:22: kex error : no match for method kex algos: server [diffie-hellman-group14-sha1], client [curve25519-sha256]'
    const keyed = {
      success: false,
      message: 'Failed to create SSH connection',
      error: `SSH 连接失败: 服务器只提供本工具默认不用的较旧算法，请为此服务器勾选“允许较旧的算法”(allowOlderAlgorithms): ${detail}`,
      errorParts: [{ key: 'sshOlderAlgorithms', values: { detail } }],
    }
    const ppk = {
      success: false,
      message: 'Failed to create SSH connection',
      error: 'whatever the backend wrote',
      errorParts: [{ key: 'sshPuttyKey', values: { file: 'C:\\keys\\ops.ppk' } }],
    }
    const cases: Array<[string, string[]]> = [
      [
        'en',
        [
          '- CM: SSH connection failed: the server offers only older algorithms',
          'tick "Allow older algorithms" for this server',
          `: ${detail}`,
          '- SBC: Cannot use the key file C:\\keys\\ops.ppk: it is a PuTTY key (.ppk)',
          'Conversions > Export OpenSSH key',
        ],
      ],
      ['zh', [`- CM: ${keyed.error}`, '- SBC: 无法使用私钥文件 C:\\keys\\ops.ppk: 这是 PuTTY 格式 (.ppk) 的私钥']],
    ]
    for (const [locale, wanted] of cases) {
      const summary = connectionSummary([summaryEntry('CM', keyed), summaryEntry('SBC', ppk)], tIn(locale))
      for (const w of wanted) expect(summary, locale).toContain(w)
      expect(summary).not.toContain('whatever the backend wrote')
    }
  })

  it('says all connected when none failed', () => {
    const entries = (['CM', 'SBC', 'Proxy', 'Hub'] as const).map((l) => summaryEntry(l, results.ok))
    expect(connectionSummary(entries, tIn('en'))).toBe(
      'Connection Test Complete!\n\nSuccess: 4/4\nFailed: 0/4\n\nAll servers connected successfully! ✅',
    )
  })
})
