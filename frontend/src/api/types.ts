// The records the backend answers with, as its JSON carries them. The page reads some of them
// leniently (a member may be missing or null), which the optional members and `| null` say.
// The configuration record and the server records the page sends are the form's own
// (lib/ipchangeConfig.ts).

export interface LoginResult {
  username: string
  role: string
}

export interface HostKeyCheck {
  address: string
  status: 'new' | 'known' | 'changed' | string
  keyType: string
  fingerprint: string
  recordedKeyType?: string
  recordedFingerprint?: string
}

export interface SSHTestResult {
  success: boolean
  message: string
  error?: string
  details?: string
  hostKey?: HostKeyCheck
}

// Where discovery found the cluster's two files.
export interface ClusterFiles {
  sbcFile: string
  proxyFile: string
}

export interface StepResult {
  stepId: string
  name: string
  server: string
  command: string
  success: boolean
  message: string
  messageParts?: MessagePart[]
  output: string
  error: string
  startTime: string
  endTime: string
  duration: number
  // A best-effort step whose command failed: done, its error kept (present only when set).
  warning?: boolean
}

export interface DNSCheckResult {
  domain: string
  expectedIp: string
  resolvedIp: string
  match: boolean
  error?: string
  errorParts?: MessagePart[]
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
  messageParts?: MessagePart[]
}

export interface PreCheckItem {
  id: number
  name: string
  status: string
  message: string
  messageParts?: MessagePart[]
  output: string
  required: boolean
  autoFix?: boolean
  fixMessage?: string
  error: string
}

export interface PreCheckResult {
  serverType: string
  serverName: string
  success: boolean
  totalItems: number
  passedItems: number
  items: PreCheckItem[] | null
  startTime: string
  endTime: string
  duration: number
}

export interface AllPreCheckResult {
  success: boolean
  servers: Record<string, PreCheckResult>
  summary: string
  timeSync: TimeSyncResult
}

export interface IPSwitchResult {
  server: string
  oldIP: string
  newIP: string
  success: boolean
  message: string
  messageParts?: MessagePart[]
  error?: string
}

export interface ValidationCheckItem {
  name: string
  process: string
  ports: string
  minPort?: number
  success: boolean
  message?: string
  messageParts?: MessagePart[]
  messageKey?: string
}

export interface ServerValidationResult {
  serverType: string
  serverName: string
  success: boolean
  items: ValidationCheckItem[] | null
  summary?: string
  summaryParts?: MessagePart[]
  startTime?: string
  endTime?: string
  duration: number
}

// The report the program made of a validation, in each of the page's languages.
export interface ValidationReport {
  en: string
  zh: string
}

export interface AllValidationResult {
  success: boolean
  servers: Record<string, ServerValidationResult> | null
  summary?: string
  summaryParts?: MessagePart[]
  report?: ValidationReport
}

// The change journal's records. Who made a change, or holds its cluster now, and since when.
export interface ChangeHolder {
  user: string
  machine: string
  program: string
  pid: number
  since: string
}

// An item's state as the journal tells it. "interrupted": it started and the program ended
// before its outcome, so nobody knows whether its command ran.
export type ChangeItemState = 'success' | 'warning' | 'failed' | 'cancelled' | 'interrupted' | 'undone' | string

// The latest run of one item of a change: "discovery", a console step ("1.1" …), "dns",
// "timesync", "switch" or "validation". `phase` is the console's (0 for discovery).
export interface ChangeItem {
  id: string
  phase: number
  server: string
  state: ChangeItemState
  started: string
  ended: string
  message: string
  messageParts?: MessagePart[]
  error: string
  command: string
}

// One unfinished change as the resume box lists it. `heldBy`: another program drives it now.
export interface ChangeSummary {
  id: string
  began: string
  state: string
  cluster: string
  by: ChangeHolder
  stoppedAt: string
  stoppedState: string
  heldBy: ChangeHolder | null
}

// A change as its journal holds it: the record without any password, the latest run of each
// item in plan order, where it stopped and the first item not yet done.
export interface ChangeView {
  id: string
  began: string
  by: ChangeHolder
  cluster: string
  state: string
  record: Record<string, unknown>
  items: ChangeItem[]
  stoppedAt: string
  stoppedState: string
  resumeFrom: string
}

// What phase 4 will change (PreviewChanges, which writes nothing) or changed (ChangesMade: each
// rewritten file against its copy of phase 1, each table against phase 1's dump).
//
// An address of a file that its rewrite leaves alone: "longer" (an old address of this file's
// rewrite is only part of it), "old" (an old address of the change that no substitution of this
// file replaces), "internal" (a private address of the record, which the change keeps) or
// "other" (no address of the change). `old`: the old address concerned.
export interface UntouchedAddress {
  address: string
  why: 'longer' | 'old' | 'internal' | 'other' | string
  old?: string
}

// One file: "changes" with its unified diff, "unchanged", "refused" (the rewrite would refuse the
// file) or "failed" (not read, or its copy is no longer the one phase 1 made), with the error.
export interface FileDiff {
  server: string
  path: string
  // The sub-steps of phase 4 (preview) or the backup (what changed) it belongs to.
  steps: string[] | null
  state: 'changes' | 'unchanged' | 'refused' | 'failed' | string
  diff: string
  error: string
  untouched: UntouchedAddress[] | null
  // What changed: the copy it was compared with.
  copy: string
}

// A value one statement of 4.5 changes; a row it deletes has column "*" and no `after`.
export interface RowChange {
  row: string
  column: string
  before: string
  after: string
}

export interface StatementDiff {
  id: string
  table: string
  statement: string
  // The read-only query the rows were found with.
  query: string
  matched: number
  changes: RowChange[] | null
  error: string
}

// A table against its copy in the dump: a unified diff of its rows.
export interface TableDiff {
  table: string
  state: 'changes' | 'unchanged' | 'failed' | string
  diff: string
  error: string
}

export interface ChangeDiff {
  files: FileDiff[] | null
  statements: StatementDiff[] | null
  tables: TableDiff[] | null
  // What changed: the dump the tables were compared with.
  dump: string
}

// A copy phase 1 made and recorded: of `target` ("database vl_dm" for the dump) on `server`.
export interface BackupCopy {
  backupId: string
  server: string
  copy: string
  target: string
  size: number
  sha256: string
}

// The copies a change recorded, and the backups that have any in the order that undoes the
// change. `change`: the journal they come from ('' when none recorded any).
export interface BackupCopies {
  change: string
  copies: BackupCopy[] | null
  order: string[] | null
}

// One of the backend's fixed texts by key: the key of the page's `backendText` group and the
// values its placeholders take. A result gives the parts of a text beside it (`messageParts`
// beside `message`, `summaryParts` beside `summary`, `errorParts` beside `error`) only when the
// text is one of them; several parts are one text joined with " | ".
export interface MessagePart {
  key: string
  values: Record<string, string>
}
