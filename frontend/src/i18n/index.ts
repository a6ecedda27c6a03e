// The page's message catalogue: one vue-i18n instance over the English and
// Chinese texts, with English as fallback and the key itself as last resort.
import { createI18n, type MessageCompiler, type MessageContext } from 'vue-i18n'
import en from './en'
import zh from './zh'
import { fillPlaceholders } from '../lib/messages'

export const messages = { en, zh }

// Texts are plain strings whose only markup is {name}. vue-i18n's own syntax
// would also give meaning to characters such as '@', '|' and '%', which the
// page's texts (commands, paths, e-mail addresses) may well contain, so the
// texts are taken literally apart from their placeholders.
const literalCompiler: MessageCompiler = (message) => {
  const text = typeof message === 'string' ? message : ''
  return (ctx: MessageContext<string>) => fillPlaceholders(text, ctx.values as Record<string, unknown>)
}

export function createPageI18n(locale: string, catalogues: Record<string, object> = messages) {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages: catalogues as Record<string, typeof en>,
    messageCompiler: literalCompiler,
    missingWarn: false,
    fallbackWarn: false,
    warnHtmlMessage: false,
  })
}

export type PageI18n = ReturnType<typeof createPageI18n>
