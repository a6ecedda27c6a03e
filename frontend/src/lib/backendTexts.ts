// The fixed texts the backend writes in Chinese (step messages, pre-check item messages,
// validation failure texts), shown in English in the English page. The Chinese catalogue's
// `backendText` group holds the backend's own words as templates ("完成 {done}/{total} 个配置更新"),
// so a text is recognised by the template it fills and shown as the English text of the same
// key with the same values. A text that fits no template is shown as it came.
import zh from '../i18n/zh'
import type { Translate } from './helpers'

interface Template {
  key: string
  pattern: RegExp
  names: string[]
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

function compile(key: string, template: string): Template {
  const names: string[] = []
  let source = ''
  let last = 0
  for (const m of template.matchAll(/\{([A-Za-z]+)\}/g)) {
    source += escape(template.slice(last, m.index))
    names.push(m[1])
    // A value never runs across the " | " that joins entries.
    source += '((?:(?! \\| )[\\s\\S])*?)'
    last = (m.index ?? 0) + m[0].length
  }
  source += escape(template.slice(last))
  return { key: `backendText.${key}`, pattern: new RegExp(`^${source}$`), names }
}

// Templates with fewer placeholders first, so a fixed text wins over a template it also fits.
const TEMPLATES: Template[] = Object.entries(zh.backendText as Record<string, string>)
  .map(([key, template]) => compile(key, template))
  .sort((a, b) => a.names.length - b.names.length)

function translateOne(text: string, t: Translate): string | null {
  for (const { key, pattern, names } of TEMPLATES) {
    const m = pattern.exec(text)
    if (!m) continue
    const values = Object.fromEntries(names.map((name, i) => [name, m[i + 1]]))
    return names.length ? t(key, values) : t(key)
  }
  return null
}

// The pre-check's disk message joins several entries with " | ".
const JOINER = ' | '

export interface ShownText {
  text: string
  // The backend's own text when `text` is a translation of it, else null.
  original: string | null
}

// How `text` from the backend is shown in the page's language: in Chinese as it came, otherwise
// (English, and any language the page does not know, which shows English texts) translated where
// it is one of the backend's fixed texts.
export function backendText(text: string, t: Translate, locale: string): ShownText {
  if (locale === 'zh' || text === '') return { text, original: null }
  // Entry by entry first: a template's last value would otherwise take in the entries after it.
  if (text.includes(JOINER)) {
    const parts = text.split(JOINER).map((part) => translateOne(part, t))
    if (parts.every((p) => p !== null)) return { text: parts.join(JOINER), original: text }
  }
  const whole = translateOne(text, t)
  if (whole !== null) return { text: whole, original: text }
  return { text, original: null }
}

export const shownBackendText = (text: string, t: Translate, locale: string) => backendText(text, t, locale).text

// Every template of the table, for a test that holds them against the backend's sources.
export const backendTemplates = () => Object.values(zh.backendText as Record<string, string>)
