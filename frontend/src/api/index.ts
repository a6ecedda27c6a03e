// The page's one door to the backend: a typed function for every operation the page calls, with
// its arguments and its answer, over the transport in ./backend.ts (nothing else imports it).
// A failed call rejects with a BackendError whose `kind` says what went wrong ('cancelled',
// 'timeout', ...) and whose message is the backend's text; decisions look at the kind, the text
// is for the operator.
//
// `api` calls through the page's own transport. createApi(start) builds the same functions over
// another starter: the activities wrap the page's to follow and cancel what they start, and
// tests script one.
import type { IPChangeRecord, ServerRecord } from '../lib/ipchangeConfig'
import { BackendError, startCall, type StartedCall } from './backend'
import { catalogueStep } from './catalogue'
import type {
  AllPreCheckResult,
  AllValidationResult,
  BackupCopies,
  ChangeDiff,
  ChangeSummary,
  ChangeView,
  ClusterFiles,
  DNSCheckResult,
  HostKeyCheck,
  IPSwitchResult,
  LoginResult,
  SSHTestResult,
  StepResult,
  TimeSyncResult,
} from './types'

export { BackendError, BackendUnavailableError, ERROR_KINDS, kindOf, logOut, onCloseRequest, onLoginLost } from './backend'
export type { CallUnderWay, CloseQuestion, ErrorKind, StartedCall } from './backend'
export type * from './types'

// What the page may ask of the backend: each operation's arguments and its answer.
export interface Operations {
  Login: { args: [username: string, password: string]; result: LoginResult }
  TestSSHConnection: { args: [server: ServerRecord]; result: SSHTestResult }
  ReplaceHostKey: { args: [server: ServerRecord, fingerprint: string]; result: HostKeyCheck }
  SaveConfigToFile: { args: [text: string]; result: null }
  // The file's text; empty (or null) when the operator cancelled the dialog.
  LoadConfigFromFile: { args: []; result: string | null }
  ChooseKeyFile: { args: []; result: string | null }
  ExportValidationReport: { args: [text: string]; result: null }
  GetClusterName: { args: [server: ServerRecord]; result: string }
  GetMySQLPassword: { args: [server: ServerRecord]; result: string }
  GetCMVersion: { args: [server: ServerRecord]; result: string }
  ResolveClusterFiles: { args: [server: ServerRecord, clusterName: string]; result: ClusterFiles }
  CheckAllDNS: { args: [record: IPChangeRecord]; result: Record<string, DNSCheckResult> }
  CheckTimeSync: { args: [servers: Record<string, ServerRecord>]; result: TimeSyncResult }
  RunPreCheckAll: { args: [servers: Record<string, ServerRecord>]; result: AllPreCheckResult }
  // The fixes' plan and record are read leniently by lib/precheck.ts.
  PlanPreCheckFixes: { args: [servers: Record<string, ServerRecord>]; result: unknown }
  ApplyPreCheckFixes: { args: [servers: Record<string, ServerRecord>, request: PreCheckFixRequest]; result: unknown }
  ExportPreCheckRecord: { args: [record: unknown, format: ChangeRecordFormat]; result: null }
  GetConfigFile: { args: [record: IPChangeRecord, server: string, path: string]; result: string }
  QueryDatabaseTable: { args: [record: IPChangeRecord, table: string]; result: string }
  SwitchToNewIP: { args: [record: IPChangeRecord]; result: IPSwitchResult[] }
  ValidateAllServers: { args: [record: IPChangeRecord]; result: AllValidationResult }
  ExecuteBackupStep: StepOperation
  ExecuteServiceStep: StepOperation
  ExecuteConfigUpdate: StepOperation
  ExecuteDatabaseUpdate: StepOperation
  ExecuteRestartStep: StepOperation
  ExecuteWatchdogStep: StepOperation
  // False when no call with that identity is under way (it may just have answered).
  CancelCall: { args: [callId: string]; result: boolean }
  // The change journal: the change this program holds (begun, resumed, left) and the changes
  // made here that are not finished.
  BeginChange: { args: [record: IPChangeRecord]; result: ChangeView }
  UnfinishedChanges: { args: []; result: ChangeSummary[] }
  ResumeChange: { args: [id: string]; result: ChangeView }
  ReadChange: { args: [id: string]; result: ChangeView }
  DiscardChange: { args: [id: string]; result: null }
  LeaveChange: { args: []; result: null }
  ChangeRecord: { args: [id: string, format: ChangeRecordFormat]; result: string }
  // The save dialog's cancel is no failure.
  ExportChangeRecord: { args: [id: string, format: ChangeRecordFormat]; result: null }
  // What phase 4 will change, read-only; what it changed against phase 1's copies (fails when
  // no copy is recorded); the copies and their undo order; one backup's copies put back.
  PreviewChanges: { args: [record: object]; result: ChangeDiff }
  ChangesMade: { args: [record: object]; result: ChangeDiff }
  BackupCopies: { args: [record: object]; result: BackupCopies }
  RestoreBackup: { args: [record: object, backupId: string]; result: StepResult }
}

export type ChangeRecordFormat = 'text' | 'json'

// A step runs on whatever record the console holds, by its number.
interface StepOperation {
  args: [record: object, id: string]
  result: StepResult
}

export type OperationName = keyof Operations
type Args<N extends OperationName> = Operations[N]['args']
type Answer<N extends OperationName> = Operations[N]['result']

// Every operation the page calls, for the test that holds them against the program's catalogue.
// The fixes the operator picked, under the plan's stamp (the copies' folder it showed).
export interface PreCheckFixRequest {
  stamp: string
  fixes: Array<{ server: string; check: string }>
}

export const OPERATION_NAMES = Object.keys({
  Login: true,
  TestSSHConnection: true,
  ReplaceHostKey: true,
  SaveConfigToFile: true,
  LoadConfigFromFile: true,
  ChooseKeyFile: true,
  ExportValidationReport: true,
  GetClusterName: true,
  GetMySQLPassword: true,
  GetCMVersion: true,
  ResolveClusterFiles: true,
  CheckAllDNS: true,
  CheckTimeSync: true,
  RunPreCheckAll: true,
  PlanPreCheckFixes: true,
  ApplyPreCheckFixes: true,
  ExportPreCheckRecord: true,
  GetConfigFile: true,
  QueryDatabaseTable: true,
  SwitchToNewIP: true,
  ValidateAllServers: true,
  ExecuteBackupStep: true,
  ExecuteServiceStep: true,
  ExecuteConfigUpdate: true,
  ExecuteDatabaseUpdate: true,
  ExecuteRestartStep: true,
  ExecuteWatchdogStep: true,
  CancelCall: true,
  BeginChange: true,
  UnfinishedChanges: true,
  ResumeChange: true,
  ReadChange: true,
  DiscardChange: true,
  LeaveChange: true,
  ChangeRecord: true,
  ExportChangeRecord: true,
  PreviewChanges: true,
  ChangesMade: true,
  BackupCopies: true,
  RestoreBackup: true,
} satisfies Record<OperationName, true>) as OperationName[]

const STEP_OPERATIONS: readonly OperationName[] = [
  'ExecuteBackupStep',
  'ExecuteServiceStep',
  'ExecuteConfigUpdate',
  'ExecuteDatabaseUpdate',
  'ExecuteRestartStep',
  'ExecuteWatchdogStep',
]
type StepOperationName = { [N in OperationName]: Operations[N] extends StepOperation ? N : never }[OperationName]

// The operation that runs step `id`, as the catalogue names it; undefined for an id the catalogue
// does not know or an operation that is no step operation of this page.
export function stepOperation(id: string): StepOperationName | undefined {
  const operation = catalogueStep(id)?.operation
  return operation !== undefined && STEP_OPERATIONS.includes(operation as OperationName) ? (operation as StepOperationName) : undefined
}

// Starts one call and hands back its identity and its answer.
export type Starter = (name: OperationName, ...args: unknown[]) => StartedCall<unknown>

// The page's own transport.
export const pageStarter: Starter = (name, ...args) => startCall(name, ...args)

export function createApi(start: Starter = pageStarter) {
  const begin = <N extends OperationName>(name: N, ...args: Args<N>): StartedCall<Answer<N>> => {
    const started = start(name, ...args)
    return { id: started.id, result: started.result as Promise<Answer<N>> }
  }
  const call = <N extends OperationName>(name: N, ...args: Args<N>): Promise<Answer<N>> => begin(name, ...args).result

  return {
    login: (username: string, password: string) => call('Login', username, password),
    testSSHConnection: (server: ServerRecord) => call('TestSSHConnection', server),
    replaceHostKey: (server: ServerRecord, fingerprint: string) => call('ReplaceHostKey', server, fingerprint),
    saveConfigToFile: (text: string) => call('SaveConfigToFile', text),
    loadConfigFromFile: () => call('LoadConfigFromFile'),
    // A key file's path from the native dialog; null when the operator closed it.
    chooseKeyFile: () => call('ChooseKeyFile'),
    exportValidationReport: (text: string) => call('ExportValidationReport', text),
    getClusterName: (server: ServerRecord) => call('GetClusterName', server),
    getMySQLPassword: (server: ServerRecord) => call('GetMySQLPassword', server),
    getCMVersion: (server: ServerRecord) => call('GetCMVersion', server),
    resolveClusterFiles: (server: ServerRecord, clusterName: string) => call('ResolveClusterFiles', server, clusterName),
    checkAllDNS: (record: IPChangeRecord) => call('CheckAllDNS', record),
    checkTimeSync: (servers: Record<string, ServerRecord>) => call('CheckTimeSync', servers),
    runPreCheckAll: (servers: Record<string, ServerRecord>) => call('RunPreCheckAll', servers),
    planPreCheckFixes: (servers: Record<string, ServerRecord>) => call('PlanPreCheckFixes', servers),
    applyPreCheckFixes: (servers: Record<string, ServerRecord>, request: PreCheckFixRequest) => call('ApplyPreCheckFixes', servers, request),
    exportPreCheckRecord: (record: unknown, format: ChangeRecordFormat = 'text') => call('ExportPreCheckRecord', record, format),
    getConfigFile: (record: IPChangeRecord, server: string, path: string) => call('GetConfigFile', record, server, path),
    queryDatabaseTable: (record: IPChangeRecord, table: string) => call('QueryDatabaseTable', record, table),
    switchToNewIP: (record: IPChangeRecord) => call('SwitchToNewIP', record),
    validateAllServers: (record: IPChangeRecord) => call('ValidateAllServers', record),
    // Starts step `id` with the operation the catalogue gives it; its identity is what
    // cancelCall takes.
    startStep: (record: object, id: string): StartedCall<StepResult> => {
      const operation = stepOperation(id)
      if (operation === undefined) throw new BackendError('invalid_input', `no step ${id} in the catalogue`)
      return begin(operation, record, id)
    },
    cancelCall: (callId: string) => call('CancelCall', callId),
    beginChange: (record: IPChangeRecord) => call('BeginChange', record),
    unfinishedChanges: () => call('UnfinishedChanges'),
    resumeChange: (id: string) => call('ResumeChange', id),
    readChange: (id: string) => call('ReadChange', id),
    discardChange: (id: string) => call('DiscardChange', id),
    leaveChange: () => call('LeaveChange'),
    changeRecord: (id: string, format: ChangeRecordFormat = 'text') => call('ChangeRecord', id, format),
    exportChangeRecord: (id: string, format: ChangeRecordFormat = 'text') => call('ExportChangeRecord', id, format),
    previewChanges: (record: object) => call('PreviewChanges', record),
    changesMade: (record: object) => call('ChangesMade', record),
    backupCopies: (record: object) => call('BackupCopies', record),
    // Starts putting back backup `backupId`'s copies ("1.2"); its identity is what cancelCall takes.
    startRestore: (record: object, backupId: string): StartedCall<StepResult> => begin('RestoreBackup', record, backupId),
  }
}

export type Api = ReturnType<typeof createApi>

// The page's calls through its own transport.
export const api: Api = createApi()
