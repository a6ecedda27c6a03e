import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import LoginPage from './LoginPage.vue'

async function fill(wrapper: ReturnType<typeof mount>, user: string, pass: string) {
  await wrapper.get('#username').setValue(user)
  await wrapper.get('#password').setValue(pass)
}

describe('LoginPage', () => {
  it('has the focus in the user name field when it shows', async () => {
    const wrapper = mount(LoginPage, { attachTo: document.body })
    expect(document.activeElement).toBe(wrapper.get('#username').element)
    wrapper.unmount()
  })

  it('draws its card with the strong shadow only', () => {
    const card = mount(LoginPage).get('.fade-in-up')
    expect(card.classes()).toContain('shadow-2xl')
    expect(card.classes()).not.toContain('shadow-sm')
  })

  it('raises login with the values exactly as typed', async () => {
    const wrapper = mount(LoginPage)
    await fill(wrapper, ' alice ', 'pa ss ')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('login')).toEqual([[' alice ', 'pa ss ']])
  })

  it.each([
    ['', ''],
    ['alice', ''],
    ['', 'secret'],
  ])('does not submit with user %j and password %j', async (user, pass) => {
    const wrapper = mount(LoginPage)
    await fill(wrapper, user, pass)
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('login')).toBeUndefined()
    expect(wrapper.get('#username').attributes()).toHaveProperty('required')
    expect(wrapper.get('#password').attributes()).toHaveProperty('required')
  })

  it('shows the error only when there is one', async () => {
    const wrapper = mount(LoginPage)
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    await wrapper.setProps({ loginError: 'Login failed' })
    expect(wrapper.get('[role="alert"]').text()).toBe('Login failed')
  })

  it('reads Loading... and refuses to submit while checking', async () => {
    const wrapper = mount(LoginPage, { props: { loading: true } })
    const button = wrapper.get('button[type="submit"]')
    expect(button.text()).toBe('Loading...')
    expect(button.attributes()).toHaveProperty('disabled')
    await fill(wrapper, 'alice', 'x')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.emitted('login')).toBeUndefined()
    await wrapper.setProps({ loading: false })
    expect(wrapper.get('button[type="submit"]').text()).toBe('Login')
  })

  it('uses the labels as placeholders', () => {
    const wrapper = mount(LoginPage)
    expect(wrapper.get('#username').attributes('placeholder')).toBe('Username')
    expect(wrapper.get('#password').attributes('placeholder')).toBe('Password')
    expect(wrapper.get('#password').attributes('type')).toBe('password')
  })
})
