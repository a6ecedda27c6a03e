// Shared interface language of every screen and the lookup `t`. The language
// is kept under the local-storage key "language"; any value other than "en"
// or "zh" is kept as is and simply shows the English texts.
import { computed, type ComputedRef } from 'vue'
import { createPageI18n, type PageI18n } from '../i18n'
import { initialLocale, LANGUAGE_KEY, nextLocale } from '../lib/preferences'
import type { Translate } from '../lib/helpers'
import { browserStorage, readKey, writeKey, type KeyValueStore } from './storage'

export interface LocaleState {
  i18n: PageI18n
  locale: ComputedRef<string>
  setLocale: (value: string) => void
  toggleLocale: () => void
  t: Translate
}

// The <html lang> of a language: the script's glyph forms follow it (Chinese text in a page
// marked English is drawn with Japanese forms on many systems). An unknown language shows
// English texts, so it is marked English.
export function documentLanguage(locale: string): string {
  return locale === 'zh' ? 'zh-CN' : 'en'
}

export function createLocaleState(env: { storage?: KeyValueStore | null; root?: HTMLElement | null }): LocaleState {
  const i18n = createPageI18n(initialLocale(readKey(env.storage, LANGUAGE_KEY)))
  const composer = i18n.global
  const current = composer.locale as unknown as { value: string }
  const mark = () => env.root?.setAttribute('lang', documentLanguage(current.value))
  mark()

  function setLocale(value: string) {
    current.value = value
    mark()
    writeKey(env.storage, LANGUAGE_KEY, value)
  }

  const t: Translate = (key, values) => (values ? composer.t(key, values) : composer.t(key))

  return {
    i18n,
    locale: computed(() => current.value),
    setLocale,
    toggleLocale: () => setLocale(nextLocale(current.value)),
    t,
  }
}

let shared: LocaleState | null = null

export function useLocale(): LocaleState {
  if (!shared) {
    shared = createLocaleState({
      storage: browserStorage(),
      root: typeof document !== 'undefined' ? document.documentElement : null,
    })
  }
  return shared
}
