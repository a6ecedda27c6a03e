// Phase 2 of the console: the domains' resolution and the servers' clocks. The answers are
// kept in a state object that the console owns, so they outlive the panel (a look at another
// phase, a return to the form); a failed call leaves the previous answer in place.
import { reactive } from 'vue'
import type { IPChangeRecord } from './ipchangeConfig'
import type { Call } from './discovery'

export interface DNSCheckResult {
  domain: string
  expectedIp: string
  resolvedIp: string
  match: boolean
  error?: string
}

export interface TimeSyncItem {
  serverType: string
  serverName: string
  time: string
  error: string
}

export interface TimeSyncResult {
  success: boolean
  items: TimeSyncItem[] | null
  maxDiff: number
  message: string
}

export interface ChecksState {
  dns: Record<string, DNSCheckResult>
  clock: TimeSyncResult | null
  dnsBusy: boolean
  clockBusy: boolean
}

export function createChecksState(): ChecksState {
  return reactive({ dns: {}, clock: null, dnsBusy: false, clockBusy: false })
}

export interface DNSBox {
  key: string
  heading: string
  domain: string
  match: boolean
  expectedIp: string
  // null when nothing resolved: the panel shows "Not Resolved" instead.
  resolvedIp: string | null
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
  }))
}

// The clock check's servers under the names the check reports them by.
export function timeSyncServers(record: IPChangeRecord) {
  return { vcm: record.cmServer, sbc: record.sbcServer, proxy: record.proxyServer, hub: record.hubServer }
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err))

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export async function checkAllDNS(state: ChecksState, record: IPChangeRecord, call: Call, debug: (line: string) => void) {
  if (state.dnsBusy) return
  state.dnsBusy = true
  try {
    debug('=== 开始检查域名解析 ===')
    const answer = await call<unknown>('CheckAllDNS', record)
    if (!isObject(answer)) throw new Error('unexpected answer to CheckAllDNS')
    state.dns = answer as Record<string, DNSCheckResult>
    for (const [key, r] of Object.entries(state.dns)) debug(`DNS ${key}: ${r.domain} -> ${r.resolvedIp || '-'} (${r.match ? '匹配' : '不匹配'})`)
  } catch (err) {
    debug(`域名解析检查失败: ${errorText(err)}`)
  } finally {
    state.dnsBusy = false
  }
}

export async function checkTimeSync(state: ChecksState, record: IPChangeRecord, call: Call, debug: (line: string) => void) {
  if (state.clockBusy) return
  state.clockBusy = true
  try {
    debug('=== 开始检查服务器时间 ===')
    const answer = await call<unknown>('CheckTimeSync', timeSyncServers(record))
    if (!isObject(answer)) throw new Error('unexpected answer to CheckTimeSync')
    state.clock = answer as unknown as TimeSyncResult
    debug(`时间检查: ${state.clock.message ?? ''}`)
  } catch (err) {
    debug(`时间检查失败: ${errorText(err)}`)
  } finally {
    state.clockBusy = false
  }
}
