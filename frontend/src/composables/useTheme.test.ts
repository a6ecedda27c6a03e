import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createThemeState } from './useTheme'

const root = document.documentElement
const prefers = (dark: boolean) => (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)' })

beforeEach(() => {
  localStorage.clear()
  root.removeAttribute('data-theme')
})
afterEach(() => localStorage.clear())

describe('initial theme', () => {
  it.each([
    ['stored light beats a dark system', 'light', true, 'light'],
    ['stored dark beats a light system', 'dark', false, 'dark'],
    ['nothing stored, dark system', null, true, 'dark'],
    ['nothing stored, light system', null, false, 'light'],
    ['invalid stored value, dark system', 'purple', true, 'dark'],
    ['invalid stored value, light system', 'DARK', false, 'light'],
  ] as const)('%s', (_name, stored, systemDark, expected) => {
    if (stored !== null) localStorage.setItem('theme', stored)
    const state = createThemeState({ storage: localStorage, matchMedia: prefers(systemDark), root })
    expect(state.theme.value).toBe(expected)
    expect(root.getAttribute('data-theme')).toBe(expected)
  })

  it('uses the system preference when storage throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
    }
    const state = createThemeState({ storage: broken, matchMedia: prefers(true), root })
    expect(state.theme.value).toBe('dark')
    state.toggleTheme()
    expect(state.theme.value).toBe('light')
    expect(root.getAttribute('data-theme')).toBe('light')
  })

  it('is light without storage or matchMedia', () => {
    expect(createThemeState({ root }).theme.value).toBe('light')
  })
})

describe('changing the theme', () => {
  it('toggles, writes data-theme and stores each change', () => {
    const state = createThemeState({ storage: localStorage, matchMedia: prefers(false), root })
    expect(localStorage.getItem('theme')).toBeNull()
    state.toggleTheme()
    expect([state.theme.value, root.dataset.theme, localStorage.getItem('theme')]).toEqual(['dark', 'dark', 'dark'])
    state.toggleTheme()
    expect([state.theme.value, root.dataset.theme, localStorage.getItem('theme')]).toEqual(['light', 'light', 'light'])
    state.setTheme('dark')
    expect([state.theme.value, root.dataset.theme, localStorage.getItem('theme')]).toEqual(['dark', 'dark', 'dark'])
  })

  it('survives a restart through storage', () => {
    createThemeState({ storage: localStorage, matchMedia: prefers(false), root }).setTheme('dark')
    root.removeAttribute('data-theme')
    const again = createThemeState({ storage: localStorage, matchMedia: prefers(false), root })
    expect(again.theme.value).toBe('dark')
    expect(root.dataset.theme).toBe('dark')
  })
})
