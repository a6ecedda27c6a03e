// The validation answer as the page shows it and the plain-text report the
// operator saves. Pure functions over the backend's answer and a translate
// function, so the report can be checked byte for byte without a browser.

import type { AllValidationResult as AllAnswer, Lenient, ServerValidationResult as ServerAnswer, ValidationCheckItem as CheckItem } from '../api'
import type { Translate } from './helpers'

// The answer as the page draws it, also from a saved or recorded one that lacks members: the
// generated records, read leniently.
export type ValidationCheckItem = Lenient<CheckItem, 'minPort' | 'message' | 'messageKey'>
export type ServerValidationResult = Omit<Lenient<ServerAnswer, 'summary' | 'startTime' | 'endTime'>, 'items'> & {
  items: ValidationCheckItem[] | null
}
export type AllValidationResult = Omit<Lenient<AllAnswer, 'summary'>, 'servers'> & { servers: Record<string, ServerValidationResult> | null }

// The number of servers a validation covers, whatever came back.
export const SERVER_TOTAL = 4

// Servers by label in character-code order (CM, Hub, Proxy, SBC), whatever order
// the answer's map arrives in: the view and the report must list them alike.
export function serverEntries(answer: AllValidationResult): [string, ServerValidationResult][] {
  return Object.entries(answer.servers ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
}

export function serversPassed(answer: AllValidationResult): number {
  return serverEntries(answer).filter(([, s]) => s.success).length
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

const two = (n: number) => String(n).padStart(2, '0')

// 3/7/2025, 2:05:09 PM in English; 2025/3/7 14:05:09 otherwise.
export function reportDate(d: Date, english: boolean): string {
  const mins = two(d.getMinutes())
  const secs = two(d.getSeconds())
  if (english) {
    const h = d.getHours() % 12 === 0 ? 12 : d.getHours() % 12
    const ampm = d.getHours() < 12 ? 'AM' : 'PM'
    return `${d.getMonth() + 1}/${d.getDate()}/${d.getFullYear()}, ${h}:${mins}:${secs} ${ampm}`
  }
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${mins}:${secs}`
}

interface Labels {
  title: string
  generated: string
  overallResult: string
  summary: string
  server: string
  serverAddress: string
  validationResult: string
  duration: string
  seconds: string
  checkDetails: string
  no: string
  checkItem: string
  process: string
  ports: string
  status: string
  message: string
  endOfReport: string
}

const englishLabels: Labels = {
  title: 'TESK Cluster Validation Report',
  generated: 'Generated',
  overallResult: 'Overall Result',
  summary: 'Summary',
  server: 'Server',
  serverAddress: 'Server Address',
  validationResult: 'Validation Result',
  duration: 'Duration',
  seconds: 's',
  checkDetails: 'Check Details',
  no: 'No.',
  checkItem: 'Check Item',
  process: 'Process',
  ports: 'Ports',
  status: 'Status',
  message: 'Message',
  endOfReport: 'End of Report',
}

function catalogueLabels(t: Translate): Labels {
  return {
    title: t('report.title'),
    generated: t('report.generated'),
    overallResult: t('report.overallResult'),
    summary: t('report.summary'),
    server: t('report.server'),
    serverAddress: t('report.serverAddress'),
    validationResult: t('report.validationResult'),
    duration: t('report.duration'),
    seconds: t('ipchange.seconds'),
    checkDetails: t('report.checkDetails'),
    no: t('report.no'),
    checkItem: t('ipchange.checkItem'),
    process: t('ipchange.process'),
    ports: t('ipchange.ports'),
    status: t('report.status'),
    message: t('ipchange.message'),
    endOfReport: t('report.endOfReport'),
  }
}

// Column widths of the check table. padEnd counts UTF-16 units, which is how
// the report counts characters: one for a character of the basic plane, two
// above it; a longer value is written whole.
const WIDTHS = [6, 25, 15, 15, 10]
const row = (cells: string[]) => cells.map((c, i) => c.padEnd(WIDTHS[i])).join('')

export function buildValidationReport(answer: AllValidationResult, t: Translate, english: boolean, now: Date): string {
  const L = english ? englishLabels : catalogueLabels(t)
  const mark = (ok: boolean) => (ok ? `✅ ${t('report.passed')}` : `❌ ${t('report.failed')}`)
  const eq = '='.repeat(42)
  const dash = '-'.repeat(80)
  const lines: string[] = [
    eq,
    `       ${L.title}`,
    eq,
    '',
    `${L.generated}: ${reportDate(now, english)}`,
    '',
    `${L.overallResult}: ${mark(answer.success)}`,
    `${L.summary}: ${t('ipchange.validationSummary', { passed: serversPassed(answer), total: SERVER_TOTAL })}`,
    '',
    eq,
    '',
  ]
  for (const [label, server] of serverEntries(answer)) {
    const items = itemsOf(server)
    lines.push(
      '',
      `### ${label} ${L.server} ###`,
      `${L.serverAddress}: ${server.serverName}`,
      `${L.validationResult}: ${mark(server.success)}`,
      `${L.duration}: ${server.duration}${L.seconds}`,
      `${L.summary}: ${t('ipchange.serverValidationSummary', { server: label, passed: checksPassed(server), total: items.length })}`,
      '',
      `${L.checkDetails}:`,
      dash,
      row([L.no, L.checkItem, L.process, L.ports, L.status]),
      dash,
    )
    items.forEach((item, i) => {
      lines.push(row([String(i + 1), item.name, item.process, item.ports, mark(item.success)]))
      if (!item.success) lines.push(`      ${L.message}: ${checkMessage(item, t)}`)
    })
    lines.push('')
  }
  lines.push(eq, L.endOfReport, eq)
  return lines.map((l) => l + '\n').join('')
}
