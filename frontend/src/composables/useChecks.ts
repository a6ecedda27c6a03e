// Phase 2 of the console: the domains' resolution and the servers' clocks. The answers are
// kept in a state object that the console owns, so they outlive the panel (a look at another
// phase, a return to the form); a failed call leaves the previous answer in place.
import { reactive } from 'vue'
import type { Api, DNSCheckResult, TimeSyncResult } from '../api'
import type { IPChangeRecord } from '../lib/ipchangeConfig'
import { errorText } from '../lib/helpers'
import { isCancelled } from './useActivities'

export type { DNSCheckResult, TimeSyncItem, TimeSyncResult } from '../api'

export interface ChecksState {
  dns: Record<string, DNSCheckResult>
  clock: TimeSyncResult | null
  dnsBusy: boolean
  clockBusy: boolean
  // The text of the last failed call of each check, shown in its box; empty after a success.
  dnsError: string
  clockError: string
  // The operator passed over the check (recorded in the journal); a later run of it clears this.
  dnsSkipped: boolean
  clockSkipped: boolean
}

// The checks' answers, owned by the console so that they outlive the panel.
export function useChecks(): ChecksState {
  return reactive({ dns: {}, clock: null, dnsBusy: false, clockBusy: false, dnsError: '', clockError: '', dnsSkipped: false, clockSkipped: false })
}

export interface DNSBox {
  key: string
  heading: string
  domain: string
  match: boolean
  expectedIp: string
  // null when nothing resolved: the panel shows "Not Resolved" instead.
  resolvedIp: string | null
  // Why the name did not resolve, as the check said.
  error: string
}

// One box per member, in the order the answer lists them.
export function dnsBoxes(results: Record<string, DNSCheckResult>): DNSBox[] {
  return Object.entries(results).map(([key, r]) => ({
    key,
    heading: key.toUpperCase(),
    domain: r.domain,
    match: r.match === true,
    expectedIp: r.expectedIp,
    resolvedIp: r.resolvedIp ? r.resolvedIp : null,
    error: typeof r.error === 'string' ? r.error : '',
  }))
}

// The clock check's servers under the names the check reports them by.
export function timeSyncServers(record: IPChangeRecord) {
  return { vcm: record.cmServer, sbc: record.sbcServer, proxy: record.proxyServer, hub: record.hubServer }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export async function checkAllDNS(state: ChecksState, record: IPChangeRecord, api: Api, debug: (line: string) => void) {
  if (state.dnsBusy) return
  state.dnsBusy = true
  try {
    debug('=== 开始检查域名解析 ===')
    const answer: unknown = await api.checkAllDNS(record)
    if (!isObject(answer)) throw new Error('unexpected answer to CheckAllDNS')
    state.dns = answer as Record<string, DNSCheckResult>
    state.dnsError = ''
    for (const [key, r] of Object.entries(state.dns)) debug(`DNS ${key}: ${r.domain} -> ${r.resolvedIp || '-'} (${r.match ? '匹配' : '不匹配'})`)
  } catch (err) {
    debug(`域名解析检查失败: ${errorText(err)}`)
    // A cancelled check is no failure; the previous answer and its verdict stay as they were.
    if (!isCancelled(err)) state.dnsError = errorText(err)
  } finally {
    state.dnsBusy = false
  }
}

export async function checkTimeSync(state: ChecksState, record: IPChangeRecord, api: Api, debug: (line: string) => void) {
  if (state.clockBusy) return
  state.clockBusy = true
  try {
    debug('=== 开始检查服务器时间 ===')
    const answer: unknown = await api.checkTimeSync(timeSyncServers(record))
    if (!isObject(answer)) throw new Error('unexpected answer to CheckTimeSync')
    state.clock = answer as unknown as TimeSyncResult
    state.clockError = ''
    debug(`时间检查: ${state.clock.message ?? ''}`)
  } catch (err) {
    debug(`时间检查失败: ${errorText(err)}`)
    if (!isCancelled(err)) state.clockError = errorText(err)
  } finally {
    state.clockBusy = false
  }
}

// How many servers told their time: with fewer than two nothing was compared, so the answer
// says nothing about the clocks agreeing or not.
export function clockAnswered(result: TimeSyncResult): number {
  return (result.items ?? []).filter((i) => !i.error).length
}

export function clockVerdict(result: TimeSyncResult): 'ok' | 'outOfSync' | 'notChecked' {
  const items = result.items ?? []
  if (items.length >= 2 && clockAnswered(result) < 2) return 'notChecked'
  return result.success ? 'ok' : 'outOfSync'
}

// The clock check's servers in the order the form lists them, whatever order they answered in.
const CLOCK_ORDER = ['vcm', 'sbc', 'proxy', 'hub']
const CLOCK_LABELS: Record<string, string> = { vcm: 'CM', cm: 'CM', sbc: 'SBC', proxy: 'Proxy', hub: 'Hub' }

export interface ClockLine {
  key: string
  name: string
  time: string
  error: string
}

// Each server named by its label and the address it was reached at; the Hub has no public
// address, so it goes by its inside address.
export function clockLines(result: TimeSyncResult, record: IPChangeRecord | null): ClockLine[] {
  const rank = (type: string) => {
    const i = CLOCK_ORDER.indexOf(type === 'cm' ? 'vcm' : type)
    return i < 0 ? CLOCK_ORDER.length : i
  }
  const address = (type: string): string => {
    if (!record) return ''
    if (type === 'hub') return record.internalIPs?.hub ?? ''
    const server =
      type === 'vcm' || type === 'cm' ? record.cmServer : type === 'sbc' ? record.sbcServer : type === 'proxy' ? record.proxyServer : null
    return typeof server?.publicIP === 'string' ? server.publicIP : ''
  }
  return [...(result.items ?? [])]
    .map((item, i) => ({ item, i }))
    .sort((a, b) => rank(a.item.serverType) - rank(b.item.serverType) || a.i - b.i)
    .map(({ item }) => {
      const label = CLOCK_LABELS[item.serverType]
      const at = label ? address(item.serverType) : ''
      return {
        key: item.serverType,
        name: label ? (at ? `${label} (${at})` : label) : item.serverName,
        time: item.time ?? '',
        error: item.error ?? '',
      }
    })
}

// A domain split after each dot, so that a long name breaks between its labels only.
export function domainParts(domain: string): string[] {
  return domain.split(/(?<=\.)/)
}
