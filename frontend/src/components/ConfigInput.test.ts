import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ConfigInput from './ConfigInput.vue'
import { BackendError } from '../api'
import { useMessageBox } from '../composables/useMessageBox'
import { forgetPasswords, keptPasswords, type IPChangeRecord } from '../lib/ipchangeConfig'
import { installFakeBackend } from '../test-support/fakeBackend'
import { resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
let backend: ReturnType<typeof installFakeBackend>

resetAroundEachTest()

const field = (w: VueWrapper, key: string) => w.get(`[data-testid="field-${key}"]`)
const value = (w: VueWrapper, key: string) => (field(w, key).element as HTMLInputElement).value
const nextDisabled = (w: VueWrapper) => w.get('[data-testid="next-step"]').attributes('disabled') !== undefined

async function fillReady(w: VueWrapper) {
  await field(w, 'newIPs-cm').setValue('203.0.113.11')
  await field(w, 'newIPs-sbc').setValue('203.0.113.12')
  await field(w, 'newIPs-proxy').setValue('203.0.113.13')
  await field(w, 'internalIPs-hub').setValue('192.0.2.14')
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) await field(w, `${s}-sshPassword`).setValue(`pw ${s}`)
}

async function boxText() {
  await flushPromises()
  return box.current.value?.text
}

describe('ConfigInput', () => {
  it('starts with port 1022, user velmora and every other field empty; Next Step disabled', () => {
    const w = mount(ConfigInput)
    const inputs = w.findAll('input')
    expect(inputs).toHaveLength(37)
    for (const input of inputs) {
      const key = input.attributes('data-testid')!.replace('field-', '')
      if (input.attributes('type') === 'checkbox') {
        // One per server, off.
        expect([key, (input.element as HTMLInputElement).checked]).toEqual([key, false])
        expect(key).toMatch(/^(cm|sbc|proxy|hub)Server-allowOlderAlgorithms$/)
        continue
      }
      const expected = key.endsWith('sshPort') ? '1022' : key.endsWith('sshUser') ? 'velmora' : ''
      expect([key, (input.element as HTMLInputElement).value]).toEqual([key, expected])
    }
    expect(nextDisabled(w)).toBe(true)
    expect(w.findAll('[data-testid="wildcard-note"]').map((n) => n.text())).toEqual([
      "Use '11' to represent wildcard '*' (11 = *)",
      "Use '11' to represent wildcard '*' (11 = *)",
    ])
    expect(['cm', 'sbc', 'proxy'].map((s) => field(w, `domains-${s}`).attributes('placeholder'))).toEqual([
      'cm.example.com',
      '11.sbc.example.com',
      '11.proxy.example.com',
    ])
  })

  it('picks a key file with Browse…, keeps the path on cancel, and is ready with a key instead of a password', async () => {
    let answer: string | null = '/home/op/.ssh/proxy_ed25519'
    backend = installFakeBackend({ ChooseKeyFile: () => answer })
    const w = mount(ConfigInput)
    await fillReady(w)
    await field(w, 'proxyServer-sshPassword').setValue('')
    expect(nextDisabled(w)).toBe(true)
    expect(w.get('[data-testid="browse-proxyServer-sshKeyFile"]').text()).toBe('Browse…')
    await w.get('[data-testid="browse-proxyServer-sshKeyFile"]').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['ChooseKeyFile'])
    expect(value(w, 'proxyServer-sshKeyFile')).toBe('/home/op/.ssh/proxy_ed25519')
    expect(nextDisabled(w)).toBe(false)
    expect(field(w, 'proxyServer-sshKeyPassphrase').attributes('type')).toBe('password')
    answer = null
    await w.get('[data-testid="browse-proxyServer-sshKeyFile"]').trigger('click')
    await flushPromises()
    expect(value(w, 'proxyServer-sshKeyFile')).toBe('/home/op/.ssh/proxy_ed25519')
  })

  it('follows the readiness rule at every change', async () => {
    const w = mount(ConfigInput)
    await fillReady(w)
    expect(nextDisabled(w)).toBe(false)
    await field(w, 'proxyServer-sshPassword').setValue('')
    expect(nextDisabled(w)).toBe(true)
  })

  it('keeps only digits in a port field and stores a number', async () => {
    const w = mount(ConfigInput)
    await field(w, 'sbcServer-sshPort').setValue('22a2-')
    expect(value(w, 'sbcServer-sshPort')).toBe('222')
    expect(JSON.parse(localStorage.getItem('ipChangeConfig')!).sbcServer.sshPort).toBe(222)
    await field(w, 'sbcServer-sshPort').setValue('')
    expect(JSON.parse(localStorage.getItem('ipChangeConfig')!).sbcServer).not.toHaveProperty('sshPort')
  })

  it('shows and masks each password on its own', async () => {
    const w = mount(ConfigInput)
    const types = () => ['cmServer', 'sbcServer', 'proxyServer', 'hubServer'].map((s) => field(w, `${s}-sshPassword`).attributes('type'))
    expect(types()).toEqual(['password', 'password', 'password', 'password'])
    expect(w.get('[data-testid="eye-sbcServer-sshPassword"]').text()).toBe('👁️‍🗨️')
    await w.get('[data-testid="eye-sbcServer-sshPassword"]').trigger('click')
    expect(types()).toEqual(['password', 'text', 'password', 'password'])
    expect(w.get('[data-testid="eye-sbcServer-sshPassword"]').text()).toBe('👁️')
  })

  it("keeps a local copy without passwords, restored by the next form with this run's passwords", async () => {
    const w = mount(ConfigInput)
    await fillReady(w)
    await field(w, 'domains-sbc').setValue('11.sbc.tesk.test')
    const copy = localStorage.getItem('ipChangeConfig')!
    expect(copy).not.toMatch(/pw /)
    expect(copy).not.toContain('\n')
    w.unmount()

    const again = mount(ConfigInput)
    expect(value(again, 'domains-sbc')).toBe('11.sbc.tesk.test')
    expect(value(again, 'hubServer-sshPassword')).toBe('pw hubServer')
    again.unmount()

    forgetPasswords(keptPasswords) // a new run of the program
    const fresh = mount(ConfigInput)
    expect(value(fresh, 'domains-sbc')).toBe('11.sbc.tesk.test')
    expect(value(fresh, 'hubServer-sshPassword')).toBe('')
    expect(nextDisabled(fresh)).toBe(true)
  })

  it('tests the four servers one at a time at their new addresses and sums them up', async () => {
    const order: string[] = []
    backend = installFakeBackend({
      TestSSHConnection: (server: unknown) => {
        const s = server as Record<string, unknown>
        order.push(String(s.type))
        return s.type === 'hub'
          ? { success: false, message: 'SSH 连接失败', error: 'failed to dial jump target: No route to host' }
          : { success: true, message: 'ok', error: '' }
      },
    })
    const w = mount(ConfigInput)
    await fillReady(w)
    await w.get('[data-testid="test-connections"]').trigger('click')
    expect(w.get('[data-testid="test-connections"]').attributes('disabled')).toBeDefined()
    expect(await boxText()).toBe(
      'Connection Test Complete!\n\nSuccess: 3/4\nFailed: 1/4\n\nFailed Servers:\n- Hub: failed to dial jump target: No route to host',
    )
    expect(w.get('[data-testid="test-connections"]').attributes('disabled')).toBeUndefined()
    expect(order).toEqual(['cm', 'sbc', 'proxy', 'hub'])
    const hub = backend.calls[3].args[0] as Record<string, Record<string, unknown>>
    expect(hub.jumpHost.publicIP).toBe('203.0.113.12')
    expect(hub.privateIP).toBe('192.0.2.14')
    // Debug lines never carry a password.
    const logged = (console.log as unknown as { mock: { calls: unknown[][] } }).mock.calls.flat().join('\n')
    expect(logged).toContain('=== 开始测试连接 ===')
    expect(logged).not.toContain('pw ')
  })

  it("ticks older algorithms per server: kept in the local copy, sent with that server only, the SBC's with the Hub's jump host", async () => {
    backend = installFakeBackend({ TestSSHConnection: () => ({ success: true, message: 'ok', error: '' }) })
    const w = mount(ConfigInput)
    await fillReady(w)
    expect(w.get('[data-testid="section-sbc"]').text()).toContain('Allow older algorithms')
    await field(w, 'sbcServer-allowOlderAlgorithms').setValue(true)
    const saved = () => JSON.parse(localStorage.getItem('ipChangeConfig')!) as Record<string, Record<string, unknown>>
    expect(saved().sbcServer.allowOlderAlgorithms).toBe(true)
    expect(saved().cmServer).not.toHaveProperty('allowOlderAlgorithms')
    await w.get('[data-testid="test-connections"]').trigger('click')
    await boxText()
    const sent = backend.calls.map((c) => c.args[0] as Record<string, unknown>)
    expect(sent.map((s) => s.allowOlderAlgorithms)).toEqual([undefined, true, undefined, undefined])
    expect((sent[3].jumpHost as Record<string, unknown>).allowOlderAlgorithms).toBe(true)
    await field(w, 'sbcServer-allowOlderAlgorithms').setValue(false)
    expect(saved().sbcServer).not.toHaveProperty('allowOlderAlgorithms')
  })

  it('stops at a test call that fails as a call', async () => {
    backend = installFakeBackend({
      TestSSHConnection: (server: unknown) => {
        if ((server as { type: string }).type === 'sbc') throw new Error('TestSSHConnection: argument 1 must be a server record')
        return { success: true, message: '', error: '' }
      },
    })
    const w = mount(ConfigInput)
    await w.get('[data-testid="test-connections"]').trigger('click')
    expect(await boxText()).toBe('Connection Test Failed: TestSSHConnection: argument 1 must be a server record')
    expect(backend.calls).toHaveLength(2)
  })

  it('exports the text without passwords; a cancelled dialog says nothing', async () => {
    let answer: 'ok' | 'cancel' | 'fail' = 'ok'
    backend = installFakeBackend({
      SaveConfigToFile: () => {
        if (answer === 'cancel') throw new BackendError('cancelled', 'user cancelled')
        if (answer === 'fail') throw new Error('failed to write file: permission denied')
        return null
      },
    })
    const w = mount(ConfigInput)
    await fillReady(w)
    await w.get('[data-testid="export-config"]').trigger('click')
    expect(await boxText()).toBe('Configuration saved!')
    const text = backend.calls[0].args[0] as string
    expect(text).toContain('\n  "cmServer": {\n    "type": "cm",')
    expect(text).not.toMatch(/pw /)
    box.dismissAll()
    answer = 'cancel'
    await w.get('[data-testid="export-config"]').trigger('click')
    expect(await boxText()).toBeUndefined()
    answer = 'fail'
    await w.get('[data-testid="export-config"]').trigger('click')
    expect(await boxText()).toBe('Failed to export configuration: failed to write file: permission denied')
  })

  it('tells a cancelled dialog by the kind of failure, not by its words', async () => {
    backend = installFakeBackend({
      SaveConfigToFile: () => {
        throw new Error('failed to write file: user cancelled')
      },
    })
    const w = mount(ConfigInput)
    await fillReady(w)
    await w.get('[data-testid="export-config"]').trigger('click')
    expect(await boxText()).toBe('Failed to export configuration: failed to write file: user cancelled')
  })

  it('imports member by member; cancel and broken files change nothing', async () => {
    let file = ''
    backend = installFakeBackend({ LoadConfigFromFile: () => file })
    const w = mount(ConfigInput)
    await fillReady(w)
    const before = localStorage.getItem('ipChangeConfig')

    await w.get('[data-testid="import-config"]').trigger('click')
    expect(await boxText()).toBeUndefined()
    file = '{not json'
    await w.get('[data-testid="import-config"]').trigger('click')
    expect(await boxText()).toMatch(/^Failed to import configuration: .+/)
    box.dismissAll()
    expect(localStorage.getItem('ipChangeConfig')).toBe(before)
    expect(value(w, 'cmServer-sshPassword')).toBe('pw cmServer')

    file = JSON.stringify({ cmServer: { type: 'cm', sshUser: 'root', sshPassword: 'from file' }, domains: { cm: 'cm.tesk.test' }, extra: 1 })
    await w.get('[data-testid="import-config"]').trigger('click')
    expect(await boxText()).toBe('Configuration imported successfully!')
    expect(value(w, 'cmServer-sshPort')).toBe('')
    expect(value(w, 'cmServer-sshUser')).toBe('root')
    expect(value(w, 'cmServer-sshPassword')).toBe('from file')
    expect(value(w, 'domains-sbc')).toBe('')
    expect(value(w, 'sbcServer-sshPassword')).toBe('pw sbcServer')
    expect(JSON.parse(localStorage.getItem('ipChangeConfig')!).extra).toBe(1)
  })

  it('hands on the record itself with the new addresses and the Hub behind the SBC', async () => {
    const w = mount(ConfigInput)
    await fillReady(w)
    await w.get('[data-testid="next-step"]').trigger('click')
    const [[record]] = w.emitted('next') as [[IPChangeRecord]]
    expect(record.cmServer.publicIP).toBe('203.0.113.11')
    expect(record.hubServer.jumpHost).toMatchObject({ type: 'sbc', publicIP: '203.0.113.12', sshPassword: 'pw sbcServer' })
    expect(record.hubServer.privateIP).toBe('192.0.2.14')
    const copy = JSON.parse(localStorage.getItem('ipChangeConfig')!)
    expect(copy.hubServer.jumpHost.sshPassword).toBe('')
    expect(Object.keys(copy.hubServer)).toEqual(['type', 'publicIP', 'sshPort', 'sshUser', 'sshPassword', 'jumpHost', 'privateIP'])
  })
})

describe('ConfigInput, keyboard and readability', () => {
  it('Enter in a field runs Next Step once the form is ready, and only then', async () => {
    const w = mount(ConfigInput)
    await field(w, 'newIPs-cm').setValue('203.0.113.11')
    await field(w, 'newIPs-cm').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('next')).toBeUndefined()
    await fillReady(w)
    await field(w, 'domains-cm').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('next')).toHaveLength(1)
    // Enter on a button does what the button does, not Next Step.
    await w.get('[data-testid="eye-cmServer-sshPassword"]').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('next')).toHaveLength(1)
  })

  it("shows each server's progress while the connection test runs", async () => {
    const answers: Array<(v: unknown) => void> = []
    backend = installFakeBackend({ TestSSHConnection: () => new Promise((resolve) => answers.push(resolve)) })
    const w = mount(ConfigInput)
    await fillReady(w)
    expect(w.find('[data-testid="test-progress"]').exists()).toBe(false)
    await w.get('[data-testid="test-connections"]').trigger('click')
    await flushPromises()
    const states = () => ['CM', 'SBC', 'Proxy', 'Hub'].map((l) => w.get(`[data-testid="test-progress-${l}"]`).attributes('data-state'))
    expect(states()).toEqual(['testing', 'waiting', 'waiting', 'waiting'])
    expect(w.get('[data-testid="test-progress-CM"]').text()).toBe('🔄 CM: testing…')
    answers[0]({ success: true, message: 'ok', error: '' })
    await flushPromises()
    expect(states()).toEqual(['ok', 'testing', 'waiting', 'waiting'])
    answers[1]({ success: false, message: 'SSH connection test failed', error: 'connection refused' })
    await flushPromises()
    expect(states()).toEqual(['ok', 'failed', 'testing', 'waiting'])
    expect(w.get('[data-testid="test-progress-SBC"]').text()).toBe('❌ SBC: failed')
    answers[2]({ success: true, message: 'ok', error: '' })
    await flushPromises()
    answers[3]({ success: true, message: 'ok', error: '' })
    await flushPromises()
    expect(w.find('[data-testid="test-progress"]').exists()).toBe(false)
  })
})

// The colour tokens of the page's style sheet, light and dark, as [hue, saturation, lightness].
const styleSheet = readFileSync(join(dirname(fileURLToPath(new URL(import.meta.url, 'file://'))), '../style.css'), 'utf8')
function tokensOf(selector: string): Record<string, number[]> {
  const block = styleSheet.slice(styleSheet.indexOf(`${selector} {`))
  const body = block.slice(0, block.indexOf('}'))
  return Object.fromEntries(
    [...body.matchAll(/--([a-z-]+):\s*([\d.]+) ([\d.]+)% ([\d.]+)%;/g)].map((m) => [m[1], [Number(m[2]), Number(m[3]), Number(m[4])]]),
  )
}
function luminance([h, s, l]: number[]): number {
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100)
  const channel = (n: number) => {
    const k = (n + h / 30) % 12
    const c = l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * channel(0) + 0.7152 * channel(8) + 0.0722 * channel(4)
}
const contrast = (a: number[], b: number[]) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

describe('Test All Connections is legible', () => {
  const light = tokensOf(':root')
  const dark = { ...light, ...tokensOf("[data-theme='dark']") }

  it.each([
    ['light', light],
    ['dark', dark],
  ])('in the %s theme its text stands out from its fill by at least 4.5:1', (_theme, tokens) => {
    const w = mount(ConfigInput)
    const classes = w.get('[data-testid="test-connections"]').classes()
    const token = (prefix: string) => classes.map((c) => c.slice(prefix.length)).find((c, i) => classes[i].startsWith(prefix) && c in tokens)
    const fill = token('bg-')
    const text = token('text-')
    expect([fill, text].every(Boolean)).toBe(true)
    expect(contrast(tokens[fill!], tokens[text!])).toBeGreaterThanOrEqual(4.5)
  })
})

describe('ConfigInput host keys', () => {
  it('shows first-use and changed host keys and replaces one only after a confirmation that names the offered fingerprint', async () => {
    const recorded = 'SHA256:Rc0rdedRc0rdedRc0rdedRc0rdedRc0rdedRc0rded0'
    const offered = 'SHA256:0fferedOfferedOfferedOfferedOfferedOffered1'
    const keys: Record<string, unknown> = {
      cm: { address: '203.0.113.11:1022', status: 'new', keyType: 'ssh-ed25519', fingerprint: 'SHA256:NewNewNewNewNewNewNewNewNewNewNewNewNewNewNe' },
      sbc: {
        address: '203.0.113.12:1022',
        status: 'known',
        keyType: 'ssh-ed25519',
        fingerprint: 'SHA256:KnownKnownKnownKnownKnownKnownKnownKnownKno',
      },
      proxy: {
        address: '203.0.113.13:1022',
        status: 'changed',
        keyType: 'ssh-ed25519',
        fingerprint: offered,
        recordedKeyType: 'ssh-rsa',
        recordedFingerprint: recorded,
      },
      // The Hub's jump host was the one refused: its replacement names the SBC's record.
      hub: {
        address: '203.0.113.12:1022',
        status: 'changed',
        keyType: 'ssh-ed25519',
        fingerprint: offered,
        recordedKeyType: 'ssh-ed25519',
        recordedFingerprint: recorded,
      },
    }
    backend = installFakeBackend({
      TestSSHConnection: (server: unknown) => {
        const type = (server as { type: string }).type
        const changed = type === 'proxy' || type === 'hub'
        return {
          success: !changed,
          message: changed ? 'Failed to create SSH connection' : 'SSH connection successful',
          error: changed ? 'host key verification failed' : '',
          hostKey: keys[type],
        }
      },
      ReplaceHostKey: (server: unknown, fingerprint: unknown) => {
        if ((server as { type: string }).type === 'sbc') {
          throw new Error(
            `the host key of 203.0.113.12:1022 was not replaced: the server now offers the ssh-ed25519 key SHA256:other, not the confirmed ${String(fingerprint)}`,
          )
        }
        return { address: '203.0.113.13:1022', status: 'known', keyType: 'ssh-ed25519', fingerprint }
      },
    })
    const w = mount(ConfigInput)
    await fillReady(w)
    await w.get('[data-testid="test-connections"]').trigger('click')
    await boxText()
    box.dismissAll()
    await flushPromises()
    const shownKeys = w.findAll('[data-testid^="host-key-"][data-status]').map((li) => [li.attributes('data-testid'), li.attributes('data-status')])
    expect(shownKeys).toEqual([
      ['host-key-CM', 'new'],
      ['host-key-Proxy', 'changed'],
      ['host-key-Hub', 'changed'],
    ])
    const cm = w.get('[data-testid="host-key-CM"]')
    expect(cm.text()).toContain('first connection: key recorded')
    expect(cm.get('[data-testid="host-key-offered"]').text()).toBe('ssh-ed25519 SHA256:NewNewNewNewNewNewNewNewNewNewNewNewNewNewNe')
    expect(cm.find('[data-testid="host-key-replace"]').exists()).toBe(false)
    const proxy = w.get('[data-testid="host-key-Proxy"]')
    expect(proxy.get('[data-testid="host-key-warning"]').text()).toContain("this server's host key has changed")
    expect(proxy.get('[data-testid="host-key-recorded"]').text()).toBe(`Recorded: ssh-rsa ${recorded}`)
    expect(proxy.get('[data-testid="host-key-offered"]').text()).toBe(`Offered now: ssh-ed25519 ${offered}`)

    // Cancel, which has the focus, replaces nothing.
    await proxy.get('[data-testid="host-key-replace"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toContain(`203.0.113.13:1022`)
    expect(box.current.value?.text).toContain(`ssh-ed25519 ${offered}`)
    expect(box.current.value?.focus).toBe('cancel')
    box.current.value!.answer(false)
    await flushPromises()
    expect(backend.calls.filter((c) => c.name === 'ReplaceHostKey')).toHaveLength(0)

    await proxy.get('[data-testid="host-key-replace"]').trigger('click')
    await flushPromises()
    box.current.value!.answer(true)
    await flushPromises()
    const replaceCalls = () => backend.calls.filter((c) => c.name === 'ReplaceHostKey')
    expect(replaceCalls()).toHaveLength(1)
    expect((replaceCalls()[0].args[0] as { publicIP: string }).publicIP).toBe('203.0.113.13')
    expect(replaceCalls()[0].args[1]).toBe(offered)
    expect(proxy.get('[data-testid="host-key-outcome"]').text()).toBe(`Recorded key replaced: ${offered}`)
    expect(proxy.find('[data-testid="host-key-replace"]').exists()).toBe(false)

    // A refusal is shown, and the action stays for another try.
    const hub = w.get('[data-testid="host-key-Hub"]')
    await hub.get('[data-testid="host-key-replace"]').trigger('click')
    await flushPromises()
    box.current.value!.answer(true)
    await flushPromises()
    const sent = replaceCalls()[1].args[0] as { type: string; publicIP: string }
    expect([sent.type, sent.publicIP]).toEqual(['sbc', '203.0.113.12'])
    expect(hub.get('[data-testid="host-key-outcome"]').text()).toContain(
      'Recorded key not replaced: the host key of 203.0.113.12:1022 was not replaced',
    )
    expect(hub.find('[data-testid="host-key-replace"]').exists()).toBe(true)
  })

  it("shows a key not trusted yet with its fingerprint and trusts it, the Hub's jump host by the SBC's record, only after a confirmation", async () => {
    const cmKey = 'SHA256:CmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCmCm0'
    const sbcKey = 'SHA256:SbcSbcSbcSbcSbcSbcSbcSbcSbcSbcSbcSbcSbcSbc1'
    const unknown = (address: string, fingerprint: string) => ({ address, status: 'unknown', keyType: 'ssh-ed25519', fingerprint })
    const keys: Record<string, unknown> = {
      cm: unknown('203.0.113.11:1022', cmKey),
      sbc: unknown('203.0.113.12:1022', sbcKey),
      proxy: { address: '203.0.113.13:1022', status: 'known', keyType: 'ssh-ed25519', fingerprint: 'SHA256:k' },
      // Behind an SBC whose key is not trusted yet, the Hub's test stops at the SBC.
      hub: unknown('203.0.113.12:1022', sbcKey),
    }
    backend = installFakeBackend({
      TestSSHConnection: (server: unknown) => {
        const type = (server as { type: string }).type
        const refused = type !== 'proxy'
        return {
          success: !refused,
          message: refused ? 'Failed to create SSH connection' : 'SSH connection successful',
          error: refused ? 'the host key is not trusted yet' : '',
          hostKey: keys[type],
        }
      },
      ReplaceHostKey: (_server: unknown, fingerprint: unknown) => ({ address: 'x', status: 'known', keyType: 'ssh-ed25519', fingerprint }),
    })
    const w = mount(ConfigInput)
    await fillReady(w)
    await w.get('[data-testid="test-connections"]').trigger('click')
    await boxText()
    box.dismissAll()
    await flushPromises()
    const shownKeys = w.findAll('[data-testid^="host-key-"][data-status]').map((li) => [li.attributes('data-testid'), li.attributes('data-status')])
    expect(shownKeys).toEqual([
      ['host-key-CM', 'unknown'],
      ['host-key-SBC', 'unknown'],
      ['host-key-Hub', 'unknown'],
    ])
    const cm = w.get('[data-testid="host-key-CM"]')
    expect(cm.get('[data-testid="host-key-unknown"]').text()).toContain('not trusted yet, and no password was sent')
    expect(cm.get('[data-testid="host-key-offered"]').text()).toBe(`ssh-ed25519 ${cmKey}`)
    expect(cm.find('[data-testid="host-key-replace"]').exists()).toBe(false)
    const trustCalls = () => backend.calls.filter((c) => c.name === 'ReplaceHostKey')

    await cm.get('[data-testid="host-key-trust"]').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toContain(`ssh-ed25519 ${cmKey}`)
    expect(box.current.value?.focus).toBe('cancel')
    box.current.value!.answer(false)
    await flushPromises()
    expect(trustCalls()).toHaveLength(0)

    await cm.get('[data-testid="host-key-trust"]').trigger('click')
    await flushPromises()
    box.current.value!.answer(true)
    await flushPromises()
    expect(trustCalls()).toHaveLength(1)
    expect((trustCalls()[0].args[0] as { type: string }).type).toBe('cm')
    expect(trustCalls()[0].args[1]).toBe(cmKey)
    expect(cm.get('[data-testid="host-key-outcome"]').text()).toBe(`Key trusted: ${cmKey}. Test the connections again to log in.`)
    expect(cm.find('[data-testid="host-key-trust"]').exists()).toBe(false)

    const hub = w.get('[data-testid="host-key-Hub"]')
    await hub.get('[data-testid="host-key-trust"]').trigger('click')
    await flushPromises()
    box.current.value!.answer(true)
    await flushPromises()
    const sent = trustCalls()[1].args[0] as { type: string; publicIP: string }
    expect([sent.type, sent.publicIP]).toEqual(['sbc', '203.0.113.12'])
    expect(trustCalls()[1].args[1]).toBe(sbcKey)
  })
})
