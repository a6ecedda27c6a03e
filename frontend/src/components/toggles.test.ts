import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ThemeToggle from './ThemeToggle.vue'
import LocaleToggle from './LocaleToggle.vue'

describe('toggle buttons', () => {
  it('theme toggle follows and flips the shared theme', async () => {
    const a = mount(ThemeToggle)
    const b = mount(ThemeToggle)
    const start = document.documentElement.dataset.theme
    const expectIcon = (theme: string | undefined) => (theme === 'dark' ? '☀️' : '🌙')
    const expectTip = (theme: string | undefined) => (theme === 'dark' ? 'Switch to Light Mode' : 'Switch to Dark Mode')
    expect(a.text()).toBe(expectIcon(start))
    await a.trigger('click')
    const now = document.documentElement.dataset.theme
    expect(now).not.toBe(start)
    expect(localStorage.getItem('theme')).toBe(now)
    // Every screen follows the shared theme at once.
    expect(b.text()).toBe(expectIcon(now))
    expect(b.attributes('title')).toBe(expectTip(now))
  })

  it('language toggle switches icon, tooltip and stored value', async () => {
    const w = mount(LocaleToggle)
    expect([w.text(), w.attributes('title')]).toEqual(['🌐', 'Switch to Chinese'])
    await w.trigger('click')
    expect([w.text(), w.attributes('title'), localStorage.getItem('language')]).toEqual(['🇨🇳', '切换到英文', 'zh'])
    await w.trigger('click')
    expect([w.text(), w.attributes('title'), localStorage.getItem('language')]).toEqual(['🌐', 'Switch to Chinese', 'en'])
  })
})
