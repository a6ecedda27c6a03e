// The host key a connection test met, as the backend reports it under "hostKey", and which
// server record a replacement of that key must name: the Hub's own, or its jump host's when it
// was the jump host's key that was refused on the way.
import type { HostKeyCheck } from '../api'
import type { ServerRecord } from './ipchangeConfig'

export type { HostKeyCheck } from '../api'

export function hostKeyOf(result: unknown): HostKeyCheck | null {
  const key = (typeof result === 'object' && result !== null ? (result as Record<string, unknown>).hostKey : null) as Record<string, unknown> | null
  if (typeof key !== 'object' || key === null) return null
  const text = (v: unknown) => (typeof v === 'string' ? v : '')
  return {
    address: text(key.address),
    status: text(key.status),
    keyType: text(key.keyType),
    fingerprint: text(key.fingerprint),
    recordedKeyType: text(key.recordedKeyType),
    recordedFingerprint: text(key.recordedFingerprint),
  }
}

// "host:port" as the backend dials a record directly (port 22 when none is set).
function directAddress(server: ServerRecord): string {
  const host = server.publicIP || server.privateIP || ''
  return `${host}:${server.sshPort || 22}`
}

export function hostKeyServer(server: ServerRecord, key: HostKeyCheck): ServerRecord {
  if (server.jumpHost && key.address === directAddress(server.jumpHost)) return server.jumpHost
  return server
}
