// How a text from the backend is shown. The backend's fixed texts (step messages, pre-check item
// messages, validation, DNS and restore texts) come with the keys of the table they were made
// from and their values (`messageParts`, `summaryParts`, `errorParts`: one entry, or the
// pre-check's disk entries, whose texts the backend joins with " | "). The page shows them from
// its own catalogues' `backendText` group in its language. A text without parts (a server's own
// words, an error), or with a key the page does not know, is shown as it came.
import zh from '../i18n/zh'
import type { MessagePart } from '../api'
import type { Translate } from './helpers'

export type { MessagePart } from '../api'

export interface ShownText {
  text: string
  // The backend's own text when `text` is a translation of it, else null.
  original: string | null
}

// The joiner of the pre-check's disk entries, as the backend writes it.
const JOINER = ' | '

const KNOWN = new Set(Object.keys(zh.backendText))

function partsOf(parts: unknown): MessagePart[] | null {
  if (!Array.isArray(parts) || parts.length === 0) return null
  const ok = parts.every((p) => typeof p === 'object' && p !== null && typeof p.key === 'string' && KNOWN.has(p.key))
  return ok ? (parts as MessagePart[]) : null
}

// Parts as an answer read leniently gives them: entries with a text key, values kept only where
// they are texts; none for anything else.
export function readMessageParts(value: unknown): MessagePart[] | undefined {
  if (!Array.isArray(value)) return undefined
  const parts: MessagePart[] = []
  for (const entry of value) {
    if (typeof entry !== 'object' || entry === null || typeof entry.key !== 'string') return undefined
    const raw = typeof entry.values === 'object' && entry.values !== null ? (entry.values as Record<string, unknown>) : {}
    const values = Object.fromEntries(Object.entries(raw).filter((kv): kv is [string, string] => typeof kv[1] === 'string'))
    parts.push({ key: entry.key, values })
  }
  return parts.length ? parts : undefined
}

// `text` as the page shows it in `locale`: rendered from its parts where it has them (the same
// Chinese in the Chinese page, English with the backend's words kept beside it otherwise: the
// English page, and any language the page does not know, which shows English texts).
export function shownText(text: string, parts: readonly MessagePart[] | null | undefined, t: Translate, locale: string): ShownText {
  const known = partsOf(parts)
  if (!known) return { text, original: null }
  const rendered = known.map((p) => t(`backendText.${p.key}`, p.values ?? {})).join(JOINER)
  if (locale === 'zh') return { text: rendered, original: null }
  return { text: rendered, original: text }
}
