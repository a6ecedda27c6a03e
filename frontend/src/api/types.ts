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
  output: string
  error: string
  startTime: string
  endTime: string
  duration: number
}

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

export interface PreCheckItem {
  id: number
  name: string
  status: string
  message: string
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
  error?: string
}

export interface ValidationCheckItem {
  name: string
  process: string
  ports: string
  minPort?: number
  success: boolean
  message?: string
  messageKey?: string
}

export interface ServerValidationResult {
  serverType: string
  serverName: string
  success: boolean
  items: ValidationCheckItem[] | null
  summary?: string
  startTime?: string
  endTime?: string
  duration: number
}

export interface AllValidationResult {
  success: boolean
  servers: Record<string, ServerValidationResult> | null
  summary?: string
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
export type ChangeItemState = 'success' | 'failed' | 'cancelled' | 'interrupted' | string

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
