import { describe, expect, it } from 'vitest'
import { itShowsTexts } from '../test-support/samples'
import en from './en'
import zh from './zh'
import { flattenKeys } from '../lib/messages'
import { createLocaleState } from '../composables/useLocale'
import { createPageI18n } from '.'

describe('catalogues', () => {
  it('hold the same keys in English and Chinese', () => {
    expect(flattenKeys(zh)).toEqual(flattenKeys(en))
    expect(flattenKeys(en).length).toBeGreaterThan(0)
  })

  it('have no empty text', () => {
    for (const cat of [en, zh]) {
      const walk = (o: object): void => {
        for (const v of Object.values(o)) {
          if (typeof v === 'string') expect(v.trim()).not.toBe('')
          else walk(v)
        }
      }
      walk(cat)
    }
  })

  // The shell's texts, byte for byte.
  itShowsTexts([
    ['login.title', 'TESK Public IP Change', 'TESK更换公网IP'],
    ['login.username', 'Username', '用户名'],
    ['login.password', 'Password', '密码'],
    ['login.loginButton', 'Login', '登录'],
    ['login.loginFailed', 'Login failed', '登录失败'],
    ['common.logout', 'Logout', '登出'],
    ['common.success', 'Success', '成功'],
    ['common.error', 'Error', '错误'],
    ['common.loading', 'Loading...', '加载中...'],
    ['common.back', 'Back', '返回'],
    ['common.failed', 'Failed', '失败'],
    ['locale.switchToChinese', 'Switch to Chinese', '切换到中文'],
    ['locale.switchToEnglish', 'Switch to English', '切换到英文'],
    ['ipchange.subtitle', 'IP Change Tool', 'IP Change Tool'],
  ])
})

describe('t', () => {
  const extra = {
    en: { ...en, probe: { onlyEnglish: 'English only {what}', both: 'Both {n}', special: 'a@b | 100% {x}' } },
    zh: { ...zh, probe: { both: '两者 {n}' } },
  }

  it('falls back to English, then to the key itself', () => {
    const { global } = createPageI18n('zh', extra)
    expect(global.t('probe.both', { n: 2 })).toBe('两者 2')
    expect(global.t('probe.onlyEnglish', { what: 'x' })).toBe('English only x')
    expect(global.t('probe.absent')).toBe('probe.absent')
    expect(global.t('nogroup')).toBe('nogroup')
  })

  it('takes texts literally apart from placeholders', () => {
    const { global } = createPageI18n('en', extra)
    expect(global.t('probe.special', { x: 'y' })).toBe('a@b | 100% y')
  })

  it('shows English for an unknown language', () => {
    const storage = new Map<string, string>([['language', 'fr']])
    const state = createLocaleState({
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    })
    expect(state.locale.value).toBe('fr')
    expect(state.t('login.loginFailed')).toBe('Login failed')
    expect(state.t('missing.key')).toBe('missing.key')
  })
})
