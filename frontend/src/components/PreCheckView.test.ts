import { describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import PreCheckView from './PreCheckView.vue'
import { useMessageBox } from '../composables/useMessageBox'
import { initialConfig, keptPasswords, localCopyText, rememberPasswords } from '../lib/ipchangeConfig'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { resetAroundEachTest } from '../test-support/componentSetup'

const box = useMessageBox()
let backend: ReturnType<typeof installFakeBackend>

// The form's state as the page keeps it: the local copy without passwords, the passwords in memory.
function formState() {
  const r = initialConfig()
  r.newIPs = { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' }
  r.internalIPs.hub = '192.0.2.14'
  r.cmServer.sshPassword = 'pw cm'
  r.sbcServer.sshPassword = 'pw sbc'
  r.proxyServer.sshPassword = 'pw proxy'
  r.hubServer.sshPassword = 'pw hub'
  localStorage.setItem('ipChangeConfig', localCopyText(r))
  rememberPasswords(keptPasswords, r)
  return r
}

const items = (failing: Record<number, string> = {}) =>
  Array.from({ length: 19 }, (_, i) => ({
    id: i + 1,
    name: `n${i + 1}`,
    status: failing[i + 1] ?? 'success',
    message: `msg ${i + 1}`,
    output: i === 3 ? '<img src=x onerror=alert(1)>\nline 2' : '',
    required: [1, 6, 8, 10, 11].includes(i + 1),
    autoFix: false,
    fixMessage: '',
    error: failing[i + 1] === 'error' ? 'Required UTF-8 locale' : '',
  }))

const passing = (type: string, ip: string) => ({
  serverType: type,
  serverName: `${type} (${ip})`,
  success: true,
  totalItems: 19,
  passedItems: 19,
  items: items(),
  startTime: 's',
  endTime: 'e',
  duration: 2,
})

function answerFor(servers: Record<string, Record<string, unknown>>) {
  const out: Record<string, unknown> = {}
  let passed = 0
  for (const [label, s] of Object.entries(servers)) {
    if (label === 'SBC')
      out[label] = { ...passing('sbc', String(s.publicIP)), success: false, passedItems: 18, items: items({ 10: 'error', 17: 'warning' }) }
    else if (label === 'Proxy')
      out[label] = {
        serverType: label,
        serverName: `${label} (${String(s.publicIP)})`,
        success: false,
        totalItems: 0,
        passedItems: 0,
        items: [],
        startTime: '',
        endTime: '',
        duration: 0,
      }
    else {
      out[label] = passing(String(s.type), String(s.publicIP))
      passed++
    }
  }
  const n = Object.keys(servers).length
  return {
    success: false,
    servers: out,
    summary: `${passed}/${n} servers passed pre-check`,
    timeSync: {
      success: false,
      items: [{ serverType: 'CM', serverName: 'CM (203.0.113.11)', time: '2026-12-15 10:00:00', error: '' }],
      maxDiff: 40,
      message: 'Time out of sync! max diff: 40s (threshold: 30s)',
    },
  }
}

resetAroundEachTest()

const sel = (w: VueWrapper, id: string) => w.get(`[data-testid="${id}"]`)

describe('PreCheckView', () => {
  it('sends the picked servers as the connection test builds them and shows tables, clock and summary', async () => {
    formState()
    const release = gate()
    backend = installFakeBackend({
      RunPreCheckAll: async (servers: unknown) => {
        await release.promise
        return answerFor(servers as Record<string, Record<string, unknown>>)
      },
    })
    const w = mount(PreCheckView)
    expect(sel(w, 'precheck-target-Hub').text()).toContain('Hub: velmora@192.0.2.14:1022 via 203.0.113.12:1022')
    expect(w.find('[data-testid="precheck-no-password"]').exists()).toBe(false)
    await sel(w, 'precheck-run').trigger('click')
    expect(sel(w, 'precheck-run').attributes('disabled')).toBeDefined()
    expect(sel(w, 'precheck-run').text()).toBe('Checking...')
    release.resolve(undefined)
    await flushPromises()
    expect(sel(w, 'precheck-run').attributes('disabled')).toBeUndefined()

    expect(backend.calls.map((c) => c.name)).toEqual(['RunPreCheckAll'])
    const sent = backend.calls[0].args[0] as Record<string, Record<string, unknown>>
    expect(Object.keys(sent)).toEqual(['CM', 'SBC', 'Proxy', 'Hub'])
    expect(sent.CM).toMatchObject({ type: 'cm', publicIP: '203.0.113.11', sshPassword: 'pw cm' })
    expect(sent.Hub).toMatchObject({ type: 'hub', privateIP: '192.0.2.14', sshPassword: 'pw hub' })
    expect(sent.Hub.jumpHost).toMatchObject({ type: 'sbc', publicIP: '203.0.113.12', sshPassword: 'pw sbc' })

    expect(sel(w, 'precheck-overall').attributes('data-success')).toBe('false')
    expect(sel(w, 'precheck-overall').text()).toContain('Pre-check did not pass')
    expect(sel(w, 'precheck-summary').text()).toBe('2/4 servers passed pre-check')
    expect(w.findAll('section[data-testid^="precheck-server-"]').map((s) => [s.attributes('data-testid'), s.attributes('data-success')])).toEqual([
      ['precheck-server-CM', 'true'],
      ['precheck-server-SBC', 'false'],
      ['precheck-server-Proxy', 'false'],
      ['precheck-server-Hub', 'true'],
    ])
    const sbc = sel(w, 'precheck-server-SBC')
    expect(sbc.findAll('tr[data-status]')).toHaveLength(19)
    expect(sbc.get('[data-testid="precheck-item-SBC-10"]').attributes('data-status')).toBe('error')
    expect(sbc.get('[data-testid="precheck-item-SBC-10"] [data-testid="precheck-item-status"]').classes()).toContain('bg-red-100')
    expect(sbc.get('[data-testid="precheck-item-SBC-10"] [data-testid="precheck-item-error"]').text()).toBe('Error: Required UTF-8 locale')
    expect(sbc.get('[data-testid="precheck-item-SBC-17"] [data-testid="precheck-item-status"]').text()).toBe('Warning')
    expect(sbc.get('[data-testid="precheck-passed-items"]').text()).toBe('Passed items: 18/19')
    expect(sel(w, 'precheck-server-Proxy').get('[data-testid="precheck-unreachable"]').text()).toBe('Could not connect to this server; no check ran.')
    expect(sel(w, 'precheck-server-Proxy').find('table').exists()).toBe(false)

    // Output on demand, as text.
    expect(w.find('[data-testid="precheck-output-CM-4"]').exists()).toBe(false)
    await sel(w, 'precheck-toggle-CM-4').trigger('click')
    const out = sel(w, 'precheck-output-CM-4')
    expect(out.text()).toBe('<img src=x onerror=alert(1)>\nline 2')
    expect(out.find('img').exists()).toBe(false)
    expect(sel(w, 'precheck-toggle-CM-4').text()).toBe('Hide')
    await sel(w, 'precheck-toggle-CM-5').trigger('click')
    expect(sel(w, 'precheck-output-CM-5').text()).toBe('(no output)')
    await sel(w, 'precheck-toggle-CM-4').trigger('click')
    expect(w.find('[data-testid="precheck-output-CM-4"]').exists()).toBe(false)
    expect(w.find('[data-testid="precheck-output-CM-5"]').exists()).toBe(true)

    expect(sel(w, 'precheck-timesync').attributes('data-success')).toBe('false')
    expect(sel(w, 'precheck-timesync-message').text()).toBe('Time out of sync! max diff: 40s (threshold: 30s)')
    expect(sel(w, 'precheck-maxdiff').text()).toBe('Largest difference: 40s')
    expect(sel(w, 'precheck-time-CM').text()).toContain('2026-12-15 10:00:00')

    const logged = (console.log as unknown as { mock: { calls: unknown[][] } }).mock.calls.flat().join('\n')
    expect(logged).toContain('=== 开始预检查 ===')
    expect(logged).not.toContain('pw ')
  })

  it('checks only the picked servers and refuses to run with none', async () => {
    formState()
    backend = installFakeBackend({ RunPreCheckAll: (servers: unknown) => answerFor(servers as Record<string, Record<string, unknown>>) })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-pick-SBC').setValue(false)
    await sel(w, 'precheck-pick-Proxy').setValue(false)
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    expect(Object.keys(backend.calls[0].args[0] as object)).toEqual(['CM', 'Hub'])
    expect(sel(w, 'precheck-summary').text()).toBe('2/2 servers passed pre-check')
    expect(sel(w, 'precheck-overall').text()).toContain('Pre-check did not pass')

    await sel(w, 'precheck-pick-CM').setValue(false)
    await sel(w, 'precheck-pick-Hub').setValue(false)
    expect(sel(w, 'precheck-run').attributes('disabled')).toBeDefined()
    expect(sel(w, 'precheck-none-picked').text()).toBe('Choose at least one server.')
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    expect(backend.calls).toHaveLength(1)
  })

  it('reads the form again when shown and marks servers without a password', async () => {
    const w = mount(PreCheckView, { props: { active: false } })
    expect(w.findAll('[data-testid="precheck-no-password"]')).toHaveLength(4)
    formState()
    await w.setProps({ active: true })
    expect(w.findAll('[data-testid="precheck-no-password"]')).toHaveLength(0)
    expect(sel(w, 'precheck-target-CM').text()).toContain('CM: velmora@203.0.113.11:1022')
  })

  it('says so when the call itself fails, and can run again', async () => {
    formState()
    backend = installFakeBackend({
      RunPreCheckAll: () => {
        throw new Error('backend gone')
      },
    })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe('Pre-check could not run: backend gone')
    expect(w.find('[data-testid="precheck-overall"]').exists()).toBe(false)
    expect(sel(w, 'precheck-run').attributes('disabled')).toBeUndefined()
  })
})

describe('PreCheckView, what the operator is shown', () => {
  const unreachable = (label: string, ip: string) => ({
    serverType: label,
    serverName: `${label} (${ip})`,
    success: false,
    totalItems: 0,
    passedItems: 0,
    items: [],
    startTime: '',
    endTime: '',
    duration: 0,
  })

  it('says why a server could not be reached, and lists the clocks in form order with the Hub at its inside address', async () => {
    formState()
    backend = installFakeBackend({
      RunPreCheckAll: () => ({
        success: false,
        servers: {
          CM: passing('cm', '203.0.113.11'),
          Hub: unreachable('Hub', ''),
          Proxy: passing('proxy', '203.0.113.13'),
          SBC: passing('sbc', '203.0.113.12'),
        },
        summary: '3/4 servers passed pre-check',
        timeSync: {
          success: true,
          items: [
            { serverType: 'Hub', serverName: 'Hub ()', time: '', error: 'failed to create SSH executor: jump host: connection refused' },
            { serverType: 'Proxy', serverName: 'Proxy (203.0.113.13)', time: '2026-12-15 10:00:01', error: '' },
            { serverType: 'CM', serverName: 'CM (203.0.113.11)', time: '2026-12-15 10:00:00', error: '' },
            { serverType: 'SBC', serverName: 'SBC (203.0.113.12)', time: '2026-12-15 10:00:02', error: '' },
          ],
          maxDiff: 2,
          message: 'Time sync OK, max diff: 2s',
        },
      }),
    })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    expect(sel(w, 'precheck-server-Hub').get('[data-testid="precheck-unreachable-reason"]').text()).toBe(
      'failed to create SSH executor: jump host: connection refused',
    )
    expect(w.findAll('tr[data-testid^="precheck-time-"]').map((r) => r.get('td').text())).toEqual([
      'CM (203.0.113.11)',
      'SBC (203.0.113.12)',
      'Proxy (203.0.113.13)',
      'Hub (192.0.2.14)',
    ])
  })

  it('calls a clock check with fewer than two answers "not checked", without a largest difference', async () => {
    formState()
    backend = installFakeBackend({
      RunPreCheckAll: () => ({
        success: false,
        servers: { CM: passing('cm', '203.0.113.11') },
        summary: '1/2 servers passed pre-check',
        timeSync: {
          success: false,
          items: [
            { serverType: 'CM', serverName: 'CM (203.0.113.11)', time: '2026-12-15 10:00:00', error: '' },
            { serverType: 'SBC', serverName: 'SBC (203.0.113.12)', time: '', error: 'failed to dial: timeout' },
          ],
          maxDiff: 0,
          message: 'Time not checked: 1 of 2 servers answered',
        },
      }),
    })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    expect(sel(w, 'precheck-timesync-verdict').text()).toBe('Clocks not checked')
    expect(w.find('[data-testid="precheck-maxdiff"]').exists()).toBe(false)
    expect(sel(w, 'precheck-timesync-message').text()).toBe('Time not checked: 1 of 2 servers answered')
  })

  it('shows how long the run takes and cancels it without a failure box', async () => {
    formState()
    const g = gate()
    backend = installFakeBackend({ RunPreCheckAll: () => g.promise, CancelCall: () => true })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    expect(sel(w, 'precheck-clock').text()).toBe('0 s')
    await sel(w, 'precheck-cancel').trigger('click')
    await flushPromises()
    const run = backend.calls.find((c) => c.name === 'RunPreCheckAll')!
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [run.id] })
    g.reject(new Error('RunPreCheckAll: cancelled by the operator'))
    await flushPromises()
    expect(box.current.value).toBeNull()
    expect(w.find('[data-testid="precheck-cancel"]').exists()).toBe(false)
    expect(sel(w, 'precheck-run').attributes('disabled')).toBeUndefined()
  })
})

describe('PreCheckView in one language', () => {
  it("shows the backend's fixed item messages in English in the English page, and as they came in the Chinese one", async () => {
    formState()
    const messages: Record<number, string> = { 1: 'Swap未关闭，建议关闭', 2: '内核版本', 3: '一条新的消息' }
    // As the program sends them: a fixed text with its key beside it, a text of elsewhere without.
    const parts: Record<number, Array<{ key: string; values: Record<string, string> }>> = {
      1: [{ key: 'swapOn', values: {} }],
      2: [{ key: 'kernelVersion', values: {} }],
    }
    backend = installFakeBackend({
      RunPreCheckAll: () => ({
        success: true,
        servers: {
          CM: {
            ...passing('cm', '203.0.113.11'),
            items: items().map((i) => ({ ...i, message: messages[i.id] ?? i.message, ...(parts[i.id] ? { messageParts: parts[i.id] } : {}) })),
          },
        },
        summary: '1/1 servers passed pre-check',
        timeSync: { success: true, items: [], maxDiff: 0, message: 'Time sync OK, max diff: 0s' },
      }),
    })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-pick-SBC').setValue(false)
    await sel(w, 'precheck-run').trigger('click')
    await flushPromises()
    const message = (id: number) => w.get(`[data-testid="precheck-item-CM-${id}"] [data-testid="precheck-item-message"]`)
    expect([1, 2, 3].map((id) => message(id).text())).toEqual(['Swap is on; turning it off is advised', 'Kernel version', '一条新的消息'])
    expect(message(1).attributes('title')).toBe('Swap未关闭，建议关闭')
    const { useLocale } = await import('../composables/useLocale')
    useLocale().setLocale('zh')
    try {
      await flushPromises()
      expect([1, 2, 3].map((id) => message(id).text())).toEqual(['Swap未关闭，建议关闭', '内核版本', '一条新的消息'])
    } finally {
      useLocale().setLocale('en')
    }
  })

  it('shows each fix before it runs, runs only the picked ones after a yes, and shows each status before and after', async () => {
    formState()
    const plan = {
      stamp: '20270104-211500',
      precheck: answerFor({ CM: { type: 'cm', publicIP: '203.0.113.11' } }),
      fixes: [
        {
          server: 'CM',
          serverName: 'CM (203.0.113.11)',
          check: 'swap',
          status: 'warning',
          message: 'Swap未关闭，建议关闭',
          title: 'turn swap off',
          byNameOnly: false,
          script: 'set -e\nswapoff -a\n<b>not markup</b>',
          files: [
            { path: '/etc/fstab', exists: true, copy: '/var/backups/tesk-precheck-20270104-211500/etc/fstab', diff: '-/swap.img\n+#/swap.img' },
          ],
        },
        {
          server: 'CM',
          serverName: 'CM (203.0.113.11)',
          check: 'sudo',
          status: 'info',
          title: 'let velmora use sudo without a password',
          byNameOnly: true,
          script: 'set -e',
          files: [{ path: '/etc/sudoers.d/zz-tesk-velmora', exists: false, copy: '' }],
        },
      ],
      withoutFix: ['kernel', 'cpu'],
    }
    const outcome = (check: string, fixed: boolean) => ({
      server: 'CM',
      serverName: 'CM (203.0.113.11)',
      check,
      state: fixed ? 'fixed' : 'failed',
      before: { status: check === 'swap' ? 'warning' : 'info', message: 'before' },
      after: { status: fixed ? 'success' : 'info', message: 'after' },
      files: [{ path: '/etc/fstab', copy: '/var/backups/tesk-precheck-20270104-211500/etc/fstab' }],
      error: fixed ? '' : 'visudo rejected the new /etc/sudoers.d/zz-tesk-velmora; nothing changed',
    })
    backend = installFakeBackend({
      PlanPreCheckFixes: () => plan,
      ApplyPreCheckFixes: (_servers: unknown, request: unknown) => {
        const r = request as { fixes: Array<{ check: string }> }
        return {
          stamp: plan.stamp,
          success: r.fixes.every((f) => f.check !== 'sudo'),
          fixes: r.fixes.map((f) => outcome(f.check, f.check !== 'sudo')),
        }
      },
      ExportPreCheckRecord: () => null,
    })
    const w = mount(PreCheckView)
    await sel(w, 'precheck-pick-SBC').setValue(false)
    await sel(w, 'precheck-pick-Proxy').setValue(false)
    await sel(w, 'precheck-pick-Hub').setValue(false)
    await sel(w, 'precheck-plan-fixes').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['PlanPreCheckFixes'])
    expect(Object.keys(backend.calls[0].args[0] as object)).toEqual(['CM'])
    // The pre-check that came with the plan is shown as a run's.
    expect(sel(w, 'precheck-server-CM').findAll('tr[data-status]')).toHaveLength(19)

    const swap = sel(w, 'precheck-fix-CM-swap')
    expect(sel(w, 'precheck-fix-script-CM-swap').text()).toBe('set -e\nswapoff -a\n<b>not markup</b>')
    expect(swap.find('b').exists()).toBe(false)
    expect(swap.get('[data-testid="precheck-fix-diff"]').text()).toBe('-/swap.img\n+#/swap.img')
    expect(swap.get('[data-testid="precheck-fix-copy"]').text()).toBe('copied first to /var/backups/tesk-precheck-20270104-211500/etc/fstab')
    expect(sel(w, 'precheck-fix-CM-sudo').get('[data-testid="precheck-fix-copy"]').text()).toBe('created (nothing to copy)')
    expect(sel(w, 'precheck-fix-CM-sudo').find('[data-testid="precheck-fix-by-name"]').exists()).toBe(true)
    expect(sel(w, 'precheck-fix-without').text()).toBe('No fix (these checks report facts): kernel, cpu')
    expect((sel(w, 'precheck-fix-pick-CM-swap').element as HTMLInputElement).checked).toBe(true)
    expect((sel(w, 'precheck-fix-pick-CM-sudo').element as HTMLInputElement).checked).toBe(false)

    // Nothing runs on a no.
    await sel(w, 'precheck-fix-run').trigger('click')
    await flushPromises()
    expect(box.current.value?.text).toBe('Run 1 fix(es) on the servers now? Each changes the files shown, after copying them.')
    box.current.value?.answer(false)
    await flushPromises()
    expect(backend.calls.map((c) => c.name)).toEqual(['PlanPreCheckFixes'])

    // "Pick all" leaves the sudo fix out; picked by itself it runs, and its failure shows.
    await sel(w, 'precheck-fix-pick-CM-sudo').setValue(true)
    await sel(w, 'precheck-fix-pick-all').trigger('click')
    expect((sel(w, 'precheck-fix-pick-CM-sudo').element as HTMLInputElement).checked).toBe(false)
    await sel(w, 'precheck-fix-pick-CM-sudo').setValue(true)
    await sel(w, 'precheck-fix-run').trigger('click')
    await flushPromises()
    box.current.value?.answer(true)
    await flushPromises()
    const apply = backend.calls.find((c) => c.name === 'ApplyPreCheckFixes')
    expect(apply?.args[0]).toEqual(backend.calls[0].args[0])
    expect(apply?.args[1]).toEqual({
      stamp: '20270104-211500',
      fixes: [
        { server: 'CM', check: 'swap' },
        { server: 'CM', check: 'sudo' },
      ],
    })
    expect(sel(w, 'precheck-fix-outcomes').attributes('data-success')).toBe('false')
    const swapDone = sel(w, 'precheck-fix-outcome-CM-swap')
    expect(swapDone.attributes('data-fixed')).toBe('true')
    expect(swapDone.get('[data-testid="precheck-fix-before"]').text()).toContain('Warning')
    expect(swapDone.get('[data-testid="precheck-fix-after"]').text()).toContain('Success')
    expect(swapDone.text()).toContain('/etc/fstab → /var/backups/tesk-precheck-20270104-211500/etc/fstab')
    const sudoDone = sel(w, 'precheck-fix-outcome-CM-sudo')
    expect(sudoDone.attributes('data-fixed')).toBe('false')
    expect(sudoDone.get('[data-testid="precheck-fix-error"]').text()).toBe('visudo rejected the new /etc/sudoers.d/zz-tesk-velmora; nothing changed')

    await sel(w, 'precheck-fix-save-json').trigger('click')
    await flushPromises()
    const saved = backend.calls.find((c) => c.name === 'ExportPreCheckRecord')
    expect(saved?.args[1]).toBe('json')
    expect((saved?.args[0] as { stamp: string }).stamp).toBe('20270104-211500')
    const logged = (console.log as unknown as { mock: { calls: unknown[][] } }).mock.calls.flat().join('\n')
    expect(logged).not.toContain('pw ')
  })
})
