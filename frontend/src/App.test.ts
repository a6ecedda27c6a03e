import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from './App.vue'

// The page-side login flow, driven through the transport's test-bridge door with
// a scripted answer per attempt. The real backend is exercised by the browser
// tests; here the point is what the page does with each kind of answer.
type Answer = { ok: boolean; payload: string }
const w = window as unknown as { __teskTestBridge?: (name: string, argsJson: string) => Promise<Answer> }

function script(answers: Answer[]) {
  const calls: Array<[string, unknown[]]> = []
  const gates: Array<() => void> = []
  const journal: string[] = []
  w.__teskTestBridge = (name, argsJson) => {
    // The change journal answers as an empty one does, outside the script.
    if (name === 'UnfinishedChanges' || name === 'LeaveChange') {
      journal.push(name)
      return Promise.resolve({ ok: true, payload: name === 'UnfinishedChanges' ? '[]' : 'null' })
    }
    // So does the program's version, which the header shows.
    if (name === 'GetProgramVersion') return Promise.resolve({ ok: true, payload: '"7.6.5"' })
    calls.push([name, JSON.parse(argsJson)])
    const answer = answers.shift() ?? { ok: false, payload: 'no more answers' }
    return new Promise((resolve) => gates.push(() => resolve(answer)))
  }
  return { calls, journal, release: () => gates.shift()?.() }
}

afterEach(() => {
  delete w.__teskTestBridge
})

async function submit(wrapper: ReturnType<typeof mount>, user: string, pass: string) {
  await wrapper.get('#username').setValue(user)
  await wrapper.get('#password').setValue(pass)
  await wrapper.get('form').trigger('submit')
}

describe('App login flow', () => {
  it('fails, keeps the fields, then succeeds and clears the alert', async () => {
    const backend = script([
      { ok: false, payload: 'invalid user name or password' },
      { ok: true, payload: '{"username":"alice","role":"Administrator"}' },
    ])
    const wrapper = mount(App)
    await submit(wrapper, 'alice', 'wrong')
    expect(wrapper.get('button[type="submit"]').text()).toBe('Loading...')
    expect(wrapper.get('button[type="submit"]').attributes()).toHaveProperty('disabled')
    backend.release()
    await flushPromises()
    expect(wrapper.get('[role="alert"]').text()).toBe('Login failed')
    expect((wrapper.get('#username').element as HTMLInputElement).value).toBe('alice')
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('wrong')
    expect(wrapper.get('button[type="submit"]').text()).toBe('Login')

    await submit(wrapper, 'alice', 'right')
    backend.release()
    await flushPromises()
    expect(backend.calls).toEqual([
      ['Login', ['alice', 'wrong']],
      ['Login', ['alice', 'right']],
    ])
    // Logged in, the page asks for unfinished changes; logged out, it lets go of its change.
    expect(backend.journal).toEqual(['UnfinishedChanges'])
    expect(wrapper.find('[data-testid="login-page"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="user-initial"]').text()).toBe('A')
    expect(wrapper.get('[data-testid="user-role"]').text()).toBe('Administrator')
    expect(wrapper.get('[data-testid="app-subtitle"]').text()).toBe('v7.6.5 - IP Change Tool')
    expect(wrapper.find('[data-testid="content"] [data-testid="config-input"]').exists()).toBe(true)

    await wrapper.get('[data-testid="logout"]').trigger('click')
    await flushPromises()
    expect(backend.journal).toEqual(['UnfinishedChanges', 'LeaveChange'])
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect((wrapper.get('#username').element as HTMLInputElement).value).toBe('')
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('')
  })

  it.each([
    // The one failure worth naming: nothing behind the page answers at all. A page in a
    // browser without the window or the bridge is the served page, and this one has no key.
    [
      'no backend',
      null,
      'Login failed: backend not available: this page has no key to the program; open it from the address the program printed when it started (page: http://127.0.0.1:PORT/#token=...)',
    ],
    ['an answer without a role', { ok: true, payload: '{"username":"alice"}' }, 'Login failed'],
    ['a null answer', { ok: true, payload: 'null' }, 'Login failed'],
    ['an error text', { ok: false, payload: 'anything at all' }, 'Login failed'],
  ])('treats %s as a failed login', async (_name, answer, shown) => {
    const backend = answer ? script([answer]) : null
    const wrapper = mount(App)
    await submit(wrapper, 'alice', 'pw')
    backend?.release()
    await flushPromises()
    expect(wrapper.get('[role="alert"]').text()).toBe(shown)
    expect(wrapper.find('[data-testid="app-layout"]').exists()).toBe(false)
  })
})

describe('App views', () => {
  it('switches the working area between the IP change and the pre-check, keeping both, and starts over at the IP change after logout', async () => {
    const backend = script([
      { ok: true, payload: '{"username":"alice","role":"Administrator"}' },
      { ok: true, payload: '{"username":"alice","role":"Administrator"}' },
    ])
    const wrapper = mount(App)
    await submit(wrapper, 'alice', 'pw')
    backend.release()
    await flushPromises()
    const shown = (id: string) => (wrapper.get(`[data-testid="${id}"]`).element as HTMLElement).style.display !== 'none'
    expect([shown('ipchange-view'), shown('precheck-view')]).toEqual([true, false])
    await wrapper.get('[data-testid="nav-precheck"]').trigger('click')
    expect([shown('ipchange-view'), shown('precheck-view')]).toEqual([false, true])
    expect(wrapper.get('[data-testid="nav-precheck"]').attributes('aria-current')).toBe('page')
    await wrapper.get('[data-testid="nav-ipchange"]').trigger('click')
    expect([shown('ipchange-view'), shown('precheck-view')]).toEqual([true, false])
    await wrapper.get('[data-testid="nav-precheck"]').trigger('click')

    await wrapper.get('[data-testid="logout"]').trigger('click')
    await submit(wrapper, 'alice', 'pw')
    backend.release()
    await flushPromises()
    expect([shown('ipchange-view'), shown('precheck-view')]).toEqual([true, false])
  })
})
