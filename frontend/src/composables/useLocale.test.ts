import { beforeEach, describe, expect, it } from 'vitest'
import { createLocaleState } from './useLocale'

beforeEach(() => localStorage.clear())

describe('language', () => {
  it('starts in English when nothing is stored', () => {
    const state = createLocaleState({ storage: localStorage })
    expect(state.locale.value).toBe('en')
    expect(state.t('login.title')).toBe('TESK Public IP Change')
    expect(localStorage.getItem('language')).toBeNull()
  })

  it('starts in the stored language', () => {
    localStorage.setItem('language', 'zh')
    const state = createLocaleState({ storage: localStorage })
    expect(state.locale.value).toBe('zh')
    expect(state.t('login.title')).toBe('TESK更换公网IP')
  })

  it('toggles en -> zh -> en, storing each step', () => {
    const state = createLocaleState({ storage: localStorage })
    const seen: Array<[string, string | null, string]> = []
    for (let i = 0; i < 2; i++) {
      state.toggleLocale()
      seen.push([state.locale.value, localStorage.getItem('language'), state.t('common.logout')])
    }
    expect(seen).toEqual([
      ['zh', 'zh', '登出'],
      ['en', 'en', 'Logout'],
    ])
  })

  it('toggles an unknown stored language to English', () => {
    localStorage.setItem('language', 'de')
    const state = createLocaleState({ storage: localStorage })
    expect(state.t('common.back')).toBe('Back')
    state.toggleLocale()
    expect(state.locale.value).toBe('en')
    expect(localStorage.getItem('language')).toBe('en')
  })

  it('setLocale stores the value', () => {
    const state = createLocaleState({ storage: localStorage })
    state.setLocale('zh')
    expect(localStorage.getItem('language')).toBe('zh')
    expect(state.t('common.loading')).toBe('加载中...')
  })
})

describe('the document language', () => {
  it.each([
    [null, 'en', 'zh-CN'],
    ['zh', 'zh-CN', 'en'],
    ['fr', 'en', 'en'],
  ])('stored %j marks <html lang> %s, then %s after a toggle', (stored, first, second) => {
    if (stored) localStorage.setItem('language', stored)
    const root = document.createElement('html')
    const state = createLocaleState({ storage: localStorage, root })
    expect(root.getAttribute('lang')).toBe(first)
    state.toggleLocale()
    expect(root.getAttribute('lang')).toBe(second)
  })
})
