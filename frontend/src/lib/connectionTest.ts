// The form's connection test: which server record is tested for each of the four servers
// (always at its new public address, the Hub through a copy of the SBC) and the summary text.
import type { IPChangeRecord, ServerRecord } from './ipchangeConfig'
import type { Translate } from './helpers'
import { readMessageParts, shownText, type MessagePart } from './messageText'

export type ServerLabel = 'CM' | 'SBC' | 'Proxy' | 'Hub'

export interface SummaryEntry {
  label: ServerLabel
  success: boolean
  message: string
  error: string
  // The messages `error` was made from, when the backend keyed it (a setting to change).
  errorParts?: MessagePart[]
}

function copy(server: unknown): ServerRecord {
  return typeof server === 'object' && server !== null ? (JSON.parse(JSON.stringify(server)) as ServerRecord) : {}
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

// The four records in test order, each a copy made now.
export function connectionTestTargets(record: IPChangeRecord): Array<{ label: ServerLabel; server: ServerRecord }> {
  const at = (server: unknown, ip: unknown) => ({ ...copy(server), publicIP: text(ip) })
  const newIPs = (record.newIPs ?? {}) as Record<string, unknown>
  const internal = (record.internalIPs ?? {}) as Record<string, unknown>
  return [
    { label: 'CM', server: at(record.cmServer, newIPs.cm) },
    { label: 'SBC', server: at(record.sbcServer, newIPs.sbc) },
    { label: 'Proxy', server: at(record.proxyServer, newIPs.proxy) },
    {
      label: 'Hub',
      server: {
        ...copy(record.hubServer),
        type: 'hub',
        privateIP: text(internal.hub),
        jumpHost: at(record.sbcServer, newIPs.sbc),
      },
    },
  ]
}

export function summaryEntry(label: ServerLabel, result: unknown): SummaryEntry {
  const r = (typeof result === 'object' && result !== null ? result : {}) as Record<string, unknown>
  const entry: SummaryEntry = { label, success: r.success === true, message: text(r.message), error: text(r.error) }
  const parts = readMessageParts(r.errorParts)
  if (parts) entry.errorParts = parts
  return entry
}

export function connectionSummary(entries: SummaryEntry[], t: Translate): string {
  const total = entries.length
  const passed = entries.filter((e) => e.success).length
  const failed = entries.filter((e) => !e.success)
  const lines = [
    t('ipchange.connectionTestComplete'),
    '',
    `${t('ipchange.successCount')}: ${passed}/${total}`,
    `${t('ipchange.failedCount')}: ${failed.length}/${total}`,
    '',
  ]
  if (failed.length > 0) {
    lines.push(`${t('ipchange.failedServers')}:`)
    for (const e of failed) {
      const error = shownText(e.error, e.errorParts, t, '').text
      lines.push(`- ${e.label}: ${error || e.message}`)
    }
  } else {
    lines.push(`${t('ipchange.allServersConnected')} ✅`)
  }
  return lines.join('\n')
}

// A line for the debug console about one test: address, port and user, never a password.
export function describeTarget(label: ServerLabel, server: ServerRecord): string {
  const via = server.jumpHost ? ` via ${server.jumpHost.publicIP ?? ''}:${server.jumpHost.sshPort ?? ''}` : ''
  const address = label === 'Hub' ? server.privateIP : server.publicIP
  return `${label}: ${server.sshUser ?? ''}@${address ?? ''}:${server.sshPort ?? ''}${via}`
}
