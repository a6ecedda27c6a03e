// The IP-change configuration record as the form edits it and every workflow call receives it:
// its first values, the readiness rule, the import merge, the saved texts (always without
// passwords), the hand-on to the console and the passwords kept in memory for one run.
// Pure functions over plain objects, so they work the same on a reactive record.

export interface ServerRecord {
  type?: string
  publicIP?: string
  privateIP?: string
  sshPort?: number | string
  sshUser?: string
  sshPassword?: string
  // A private key file tried before the password, and its passphrase (never saved).
  sshKeyFile?: string
  sshKeyPassphrase?: string
  // Older algorithms after the modern ones, for this server only; absent means off.
  allowOlderAlgorithms?: boolean
  jumpHost?: ServerRecord
  [member: string]: unknown
}

export interface IPChangeRecord {
  cmServer: ServerRecord
  sbcServer: ServerRecord
  proxyServer: ServerRecord
  hubServer: ServerRecord
  oldIPs: Record<string, string>
  newIPs: Record<string, string>
  domains: Record<string, string>
  internalIPs: Record<string, string>
  clusterName: string
  mysqlPassword: string
  cmVersion?: string
  clusterSBCFile?: string
  clusterProxyFile?: string
  [member: string]: unknown
}

export const LOCAL_COPY_KEY = 'ipChangeConfig'
export const SERVER_MEMBERS = ['cmServer', 'sbcServer', 'proxyServer', 'hubServer'] as const
export type ServerMember = (typeof SERVER_MEMBERS)[number]

const DEFAULT_PORT = 1022
const DEFAULT_USER = 'velmora'

// A fresh record, members in the order the saved file lists them.
export function initialConfig(): IPChangeRecord {
  return {
    cmServer: { type: 'cm', publicIP: '', sshPort: DEFAULT_PORT, sshUser: DEFAULT_USER, sshPassword: '' },
    sbcServer: { type: 'sbc', publicIP: '', privateIP: '', sshPort: DEFAULT_PORT, sshUser: DEFAULT_USER, sshPassword: '' },
    proxyServer: { type: 'proxy', publicIP: '', privateIP: '', sshPort: DEFAULT_PORT, sshUser: DEFAULT_USER, sshPassword: '' },
    hubServer: { type: 'hub', publicIP: '', sshPort: DEFAULT_PORT, sshUser: DEFAULT_USER, sshPassword: '' },
    oldIPs: { cm: '', sbc: '', proxy: '' },
    newIPs: { cm: '', sbc: '', proxy: '' },
    domains: { cm: '', sbc: '', proxy: '' },
    internalIPs: { cm: '', sbc: '', proxy: '', hub: '' },
    clusterName: '',
    mysqlPassword: '',
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// A member of a member, read leniently: a file may hold anything where a server record or an
// address set belongs, and the form must still show (empty) fields for it.
export function nested(record: Record<string, unknown>, group: string, member: string): unknown {
  const inner = record[group]
  return isObject(inner) ? inner[member] : undefined
}

function filled(value: unknown): boolean {
  return typeof value === 'string' ? value !== '' : value !== undefined && value !== null
}

// "Next Step" needs the three new addresses and a login for each of the four servers: its SSH
// password or its key file; nothing else.
export function isReady(record: Record<string, unknown>): boolean {
  return (
    ['cm', 'sbc', 'proxy'].every((k) => filled(nested(record, 'newIPs', k))) &&
    SERVER_MEMBERS.every((s) => filled(nested(record, s, 'sshPassword')) || filled(nested(record, s, 'sshKeyFile')))
  )
}

// The secrets of a server record: its password and its key's passphrase (the key file's path
// is no secret and is kept).
const SERVER_SECRETS = ['sshPassword', 'sshKeyPassphrase'] as const

// Member-by-member merge at the top level, in place: what the source holds replaces the
// record's member of that name whole; what it lacks stays; members the form does not know
// are added and travel on with the record.
export function mergeInto(record: Record<string, unknown>, source: unknown): void {
  if (!isObject(source)) throw new Error('the configuration is not a JSON object')
  for (const [key, value] of Object.entries(source)) record[key] = value
}

// A deep copy with every SSH password and key passphrase (the jump host's too) and the database
// password emptied, which is the only form in which the record is ever written anywhere.
export function withoutPasswords<T>(record: T): T {
  const copy = JSON.parse(JSON.stringify(record)) as Record<string, unknown>
  const blank = (server: unknown) => {
    if (!isObject(server)) return
    for (const secret of SERVER_SECRETS) if (secret in server) server[secret] = ''
    blank(server.jumpHost)
  }
  for (const value of Object.values(copy)) blank(value)
  if ('mysqlPassword' in copy) copy.mysqlPassword = ''
  return copy as T
}

// Empties every password the record holds, in place: for a record that must not outlive its
// operator's session with them.
export function blankPasswords(record: Record<string, unknown>): void {
  const blank = (server: unknown) => {
    if (!isObject(server)) return
    for (const secret of SERVER_SECRETS) if (secret in server) server[secret] = ''
    blank(server.jumpHost)
  }
  for (const value of Object.values(record)) blank(value)
  if ('mysqlPassword' in record) record.mysqlPassword = ''
}

// The text of an exported configuration file: two-blank indentation, no final line break.
export function exportText(record: object): string {
  return JSON.stringify(withoutPasswords(record), null, 2)
}

// The compact text kept under "ipChangeConfig".
export function localCopyText(record: object): string {
  return JSON.stringify(withoutPasswords(record))
}

// The hand-on to the console: every server at its new public address, and the Hub reached
// through a copy of the SBC as it now stands. Changes the record itself.
export function handOn(record: IPChangeRecord): IPChangeRecord {
  const set = (member: ServerMember, ip: unknown) => {
    if (!isObject(record[member])) record[member] = {}
    record[member].publicIP = typeof ip === 'string' ? ip : ''
  }
  set('cmServer', nested(record, 'newIPs', 'cm'))
  set('sbcServer', nested(record, 'newIPs', 'sbc'))
  set('proxyServer', nested(record, 'newIPs', 'proxy'))
  if (!isObject(record.hubServer)) record.hubServer = {}
  record.hubServer.jumpHost = JSON.parse(JSON.stringify(record.sbcServer)) as ServerRecord
  record.hubServer.privateIP = (nested(record, 'internalIPs', 'hub') as string | undefined) ?? ''
  return record
}

// Passwords live for one run of the program only: never in local storage or a file, but kept
// here so that coming back from the console (or a new form after a failed discovery) shows
// them again.
export interface KeptPasswords {
  servers: Partial<Record<ServerMember, string>>
  // The key passphrases, kept the same way.
  passphrases?: Partial<Record<ServerMember, string>>
  mysql?: string
}

export function rememberPasswords(kept: KeptPasswords, record: Record<string, unknown>): void {
  for (const member of SERVER_MEMBERS) {
    const value = nested(record, member, 'sshPassword')
    if (typeof value === 'string') kept.servers[member] = value
    const passphrase = nested(record, member, 'sshKeyPassphrase')
    if (typeof passphrase === 'string') (kept.passphrases ??= {})[member] = passphrase
  }
  if (typeof record.mysqlPassword === 'string') kept.mysql = record.mysqlPassword
}

export function restorePasswords(kept: KeptPasswords, record: Record<string, unknown>): void {
  for (const member of SERVER_MEMBERS) {
    const value = kept.servers[member]
    const server = record[member]
    if (value && isObject(server)) server.sshPassword = value
    const passphrase = kept.passphrases?.[member]
    if (passphrase && isObject(server)) server.sshKeyPassphrase = passphrase
  }
  if (kept.mysql) record.mysqlPassword = kept.mysql
}

export function forgetPasswords(kept: KeptPasswords): void {
  kept.servers = {}
  delete kept.passphrases
  delete kept.mysql
}

// The one store of the page.
export const keptPasswords: KeptPasswords = { servers: {} }

// A record for the form: the first values, the local copy merged over them, then this run's
// passwords. A copy that is not JSON (or not an object) is ignored.
export function restoreConfig(localCopy: string | null, kept: KeptPasswords, log: (line: string) => void = () => {}): IPChangeRecord {
  const record = initialConfig()
  if (localCopy) {
    try {
      mergeInto(record, JSON.parse(localCopy))
    } catch (err) {
      log(`ignoring the saved configuration: ${err instanceof Error ? err.message : String(err)}`)
    }
  }
  restorePasswords(kept, record)
  return record
}
