// Fills in what the handed-on record still lacks from the CM, one call after another; the
// first failing call ends it, and whatever was found before stays in the record.
import type { Api } from '../api'
import type { IPChangeRecord } from './ipchangeConfig'

function text(answer: unknown, operation: string): string {
  if (typeof answer !== 'string') throw new Error(`unexpected answer to ${operation}`)
  return answer
}

export async function discover(record: IPChangeRecord, api: Api, log: (line: string) => void = () => {}): Promise<void> {
  if (!record.clusterName) {
    record.clusterName = text(await api.getClusterName(record.cmServer), 'GetClusterName')
    log(`Cluster 名称: ${record.clusterName}`)
  }
  if (!record.mysqlPassword) {
    record.mysqlPassword = text(await api.getMySQLPassword(record.cmServer), 'GetMySQLPassword')
    log('MySQL 密码: 已获取')
  }
  if (!record.cmVersion) {
    record.cmVersion = text(await api.getCMVersion(record.cmServer), 'GetCMVersion')
    log(`CM 版本: ${record.cmVersion}`)
  }
  if (!record.clusterSBCFile || !record.clusterProxyFile) {
    const files: unknown = await api.resolveClusterFiles(record.cmServer, record.clusterName)
    if (typeof files !== 'object' || files === null) throw new Error('unexpected answer to ResolveClusterFiles')
    const { sbcFile, proxyFile } = files as Record<string, unknown>
    record.clusterSBCFile = text(sbcFile, 'ResolveClusterFiles')
    record.clusterProxyFile = text(proxyFile, 'ResolveClusterFiles')
    log(`Cluster 文件: ${record.clusterSBCFile}, ${record.clusterProxyFile}`)
  }
}

// The CM's layout from its version: from 87.18.0.46 on its database and services run in
// containers. Four dot-separated parts at least, compared in order; a part that is no whole
// number ends the comparison as "older".
const CONTAINER_FROM = [87, 18, 0, 46]
const INT64_MAX = 9223372036854775807n

export function isDockerDeployment(version: string): boolean {
  const parts = version.trim().split('.')
  if (parts.length < 4) return false
  for (let i = 0; i < 4; i++) {
    if (!/^[+-]?\d+$/.test(parts[i])) return false
    const value = BigInt(parts[i])
    if (value > INT64_MAX || value < -INT64_MAX - 1n) return false
    const threshold = BigInt(CONTAINER_FROM[i])
    if (value > threshold) return true
    if (value < threshold) return false
  }
  return true
}

// The members discovery fills; "Discover again" empties them first.
export const DISCOVERED_MEMBERS = ['clusterName', 'mysqlPassword', 'cmVersion', 'clusterSBCFile', 'clusterProxyFile'] as const

export interface DiscoveredFacts {
  clusterName: string
  cmVersion: string
  // null while the version is unknown.
  containerLayout: boolean | null
  sbcFile: string
  proxyFile: string
  hasPassword: boolean
}

const textOf = (value: unknown) => (typeof value === 'string' ? value : '')

export function discoveredFacts(record: IPChangeRecord | null): DiscoveredFacts {
  const version = textOf(record?.cmVersion)
  return {
    clusterName: textOf(record?.clusterName),
    cmVersion: version,
    containerLayout: version ? isDockerDeployment(version) : null,
    sbcFile: textOf(record?.clusterSBCFile),
    proxyFile: textOf(record?.clusterProxyFile),
    hasPassword: textOf(record?.mysqlPassword) !== '',
  }
}

// Discovers afresh into a scratch copy, and only on success replaces what the record held: a
// failed second look leaves the console with the values it already works with.
export async function discoverAgain(record: IPChangeRecord, api: Api, log: (line: string) => void = () => {}): Promise<void> {
  const scratch = { ...record } as IPChangeRecord
  for (const member of DISCOVERED_MEMBERS) scratch[member] = ''
  await discover(scratch, api, log)
  for (const member of DISCOVERED_MEMBERS) record[member] = scratch[member] ?? ''
}
