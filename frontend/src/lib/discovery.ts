// Fills in what the handed-on record still lacks from the CM, one call after another; the
// first failing call ends it, and whatever was found before stays in the record.
import type { IPChangeRecord } from './ipchangeConfig'

export type Call = <T = unknown>(name: string, ...args: unknown[]) => Promise<T>

function text(answer: unknown, operation: string): string {
  if (typeof answer !== 'string') throw new Error(`unexpected answer to ${operation}`)
  return answer
}

export async function discover(record: IPChangeRecord, call: Call, log: (line: string) => void = () => {}): Promise<void> {
  if (!record.clusterName) {
    record.clusterName = text(await call('GetClusterName', record.cmServer), 'GetClusterName')
    log(`Cluster 名称: ${record.clusterName}`)
  }
  if (!record.mysqlPassword) {
    record.mysqlPassword = text(await call('GetMySQLPassword', record.cmServer), 'GetMySQLPassword')
    log('MySQL 密码: 已获取')
  }
  if (!record.cmVersion) {
    record.cmVersion = text(await call('GetCMVersion', record.cmServer), 'GetCMVersion')
    log(`CM 版本: ${record.cmVersion}`)
  }
  if (!record.clusterSBCFile || !record.clusterProxyFile) {
    const files = await call<Record<string, unknown> | null>('ResolveClusterFiles', record.cmServer, record.clusterName)
    if (typeof files !== 'object' || files === null) throw new Error('unexpected answer to ResolveClusterFiles')
    record.clusterSBCFile = text(files.sbcFile, 'ResolveClusterFiles')
    record.clusterProxyFile = text(files.proxyFile, 'ResolveClusterFiles')
    log(`Cluster 文件: ${record.clusterSBCFile}, ${record.clusterProxyFile}`)
  }
}
