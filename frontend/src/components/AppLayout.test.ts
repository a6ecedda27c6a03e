import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import AppLayout from './AppLayout.vue'
import { installFakeBackend } from '../test-support/fakeBackend'

describe('AppLayout', () => {
  it.each([
    ['alice', 'Administrator', 'A'],
    ['Bob', 'User', 'B'],
    ['', 'User', ''],
  ])('user %j with role %j shows initial %j', (username, userRole, initial) => {
    const wrapper = mount(AppLayout, { props: { username, userRole } })
    expect(wrapper.get('[data-testid="user-initial"]').text()).toBe(initial)
    expect(wrapper.get('[data-testid="user-name"]').text()).toBe(username)
    expect(wrapper.get('[data-testid="user-role"]').text()).toBe(userRole)
  })

  it('defaults to User / User', () => {
    const wrapper = mount(AppLayout)
    expect(wrapper.get('[data-testid="user-name"]').text()).toBe('User')
    expect(wrapper.get('[data-testid="user-role"]').text()).toBe('User')
  })

  // The version is the program's answer, whatever it is; without one the line keeps the subtitle.
  it.each([
    ['the program answers', () => '9.8.7', 'v9.8.7 - IP Change Tool'],
    ['another version', () => '2.2.3', 'v2.2.3 - IP Change Tool'],
    [
      'the program fails',
      () => {
        throw new Error('no version')
      },
      'IP Change Tool',
    ],
  ])('shows the title and the version line when %s', async (_, answer, line) => {
    const backend = installFakeBackend({ GetProgramVersion: answer })
    const wrapper = mount(AppLayout)
    expect(wrapper.get('[data-testid="app-title"]').text()).toBe('TESK Public IP Change')
    await flushPromises()
    expect(wrapper.get('[data-testid="app-subtitle"]').text()).toBe(line)
    expect(backend.calls.map((c) => [c.name, c.args])).toEqual([['GetProgramVersion', []]])
    backend.remove()
  })

  it('raises logout at once from the door button', async () => {
    const wrapper = mount(AppLayout, { slots: { default: '<p id="inside">content</p>' } })
    const door = wrapper.get('[data-testid="logout"]')
    expect(door.text()).toBe('🚪')
    expect(door.attributes('title')).toBe('Logout')
    expect(wrapper.get('#inside').text()).toBe('content')
    await door.trigger('click')
    expect(wrapper.emitted('logout')).toHaveLength(1)
  })

  it.each([
    ['ipchange', 'nav-ipchange'],
    ['precheck', 'nav-precheck'],
  ])('marks the %s entry current and asks for the other view', async (view, current) => {
    const wrapper = mount(AppLayout, { props: { view } })
    const entries = wrapper.findAll('[data-testid="app-nav"] button')
    expect(entries.map((e) => [e.attributes('data-testid'), e.text(), e.attributes('aria-current') ?? ''])).toEqual([
      ['nav-ipchange', 'IP Change', current === 'nav-ipchange' ? 'page' : ''],
      ['nav-precheck', 'Pre-check', current === 'nav-precheck' ? 'page' : ''],
    ])
    await wrapper.get('[data-testid="nav-precheck"]').trigger('click')
    await wrapper.get('[data-testid="nav-ipchange"]').trigger('click')
    expect(wrapper.emitted('navigate')).toEqual([['precheck'], ['ipchange']])
  })
})
