// The validation answer as the view draws it: its servers in order, their checks, and a failed
// check's message. The report the operator saves is the program's own (the answer's `report`);
// nothing here writes one.

import type { AllValidationResult, ServerValidationResult, ValidationCheckItem } from '../api'
import type { Translate } from './helpers'

export type { AllValidationResult, ServerValidationResult, ValidationCheckItem } from '../api'

// Servers by label in character-code order (CM, Hub, Proxy, SBC), whatever order
// the answer's map arrives in: the view lists them as the program's report does.
export function serverEntries(answer: AllValidationResult): [string, ServerValidationResult][] {
  return Object.entries(answer.servers ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
}

export function itemsOf(server: ServerValidationResult): ValidationCheckItem[] {
  return server.items ?? []
}

export function checksPassed(server: ServerValidationResult): number {
  return itemsOf(server).filter((i) => i.success).length
}

// An item's message in the interface language, chosen by its key; an unknown
// or absent key falls back to the backend's own text, as `shown` gives it (the
// text as it came unless the caller renders it from its parts).
export function checkMessage(item: ValidationCheckItem, t: Translate, shown: (item: ValidationCheckItem) => string = (i) => i.message ?? ''): string {
  switch (item.messageKey) {
    case 'checkPassed':
      return t('ipchange.validation.checkPassed', { ports: item.ports })
    case 'processNotRunning':
      return t('ipchange.validation.processNotRunning', { process: item.process })
    case 'portNotListening':
      return t('ipchange.validation.portNotListening', { ports: item.ports })
    case 'processCheckFailed':
      return t('ipchange.validation.processCheckFailed')
    case 'portCheckFailed':
      return t('ipchange.validation.portCheckFailed')
    default:
      return shown(item)
  }
}

// The report to save in the interface language: English on the English page, Chinese otherwise,
// as the page's reports have always been; null when the answer carries none.
export function reportIn(answer: AllValidationResult, locale: string): string | null {
  const report = answer.report
  if (!report) return null
  return locale === 'en' ? report.en : report.zh
}
