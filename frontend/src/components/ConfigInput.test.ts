import { describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ConfigInput from './ConfigInput.vue'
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
    expect(inputs).toHaveLength(25)
    for (const input of inputs) {
      const key = input.attributes('data-testid')!.replace('field-', '')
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

  it('keeps a local copy without passwords, restored by the next form with this run\'s passwords', async () => {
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
        if (answer === 'cancel') throw new Error('user cancelled')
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
