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
  FixRecord,
  FixRequest,
  Input,
  IPChangeConfig,
  OperationName,
  Operations,
  Preferences,
  ServerConfig,
  StepResult,
} from './generated/contract'

export { BackendError, BackendUnavailableError, ERROR_KINDS, kindOf, logOut, onCloseRequest, onLoginLost } from './backend'
export type { CallUnderWay, CloseQuestion, ErrorKind, StartedCall } from './backend'
// What the page may ask of the backend, each operation's arguments and its answer, and the
// records they carry: generated from the program (./generated/contract.ts).
export type * from './generated/contract'
export type * from './types'

export type ChangeRecordFormat = 'text' | 'json'

// The form's records go as the operator left them: a port typed as text is refused by the
// program with its own message, which the page shows; every other member is what it reads.
const sent = (server: ServerRecord) => server as Input<ServerConfig>
const sentServers = (servers: Record<string, ServerRecord>) => servers as Record<string, Input<ServerConfig>>
const sentRecord = (record: IPChangeRecord | object) => record as Input<IPChangeConfig>

type Args<N extends OperationName> = Operations[N]['args']
type Answer<N extends OperationName> = Operations[N]['result']

// Every operation the page calls, for the test that holds them against the program's catalogue.
// The fixes the operator picked, under the plan's stamp (the copies' folder it showed).
export type PreCheckFixRequest = FixRequest

export const OPERATION_NAMES = [
  'Login',
  'GetPreferences',
  'SavePreferences',
  'TestSSHConnection',
  'ReplaceHostKey',
  'SaveConfigToFile',
  'LoadConfigFromFile',
  'ChooseKeyFile',
  'ExportValidationReport',
  'GetClusterName',
  'GetMySQLPassword',
  'GetCMVersion',
  'ResolveClusterFiles',
  'CheckAllDNS',
  'CheckTimeSync',
  'RunPreCheckAll',
  'PlanPreCheckFixes',
  'ApplyPreCheckFixes',
  'ExportPreCheckRecord',
  'GetConfigFile',
  'QueryDatabaseTable',
  'SwitchToNewIP',
  'ValidateAllServers',
  'ExecuteBackupStep',
  'ExecuteServiceStep',
  'ExecuteConfigUpdate',
  'ExecuteDatabaseUpdate',
  'ExecuteRestartStep',
  'ExecuteWatchdogStep',
  'CancelCall',
  'BeginChange',
  'UnfinishedChanges',
  'ResumeChange',
  'ReadChange',
  'DiscardChange',
  'LeaveChange',
  'SkipStep',
  'ChangeRecord',
  'ExportChangeRecord',
  'PreviewChanges',
  'ChangesMade',
  'BackupCopies',
  'RestoreBackup',
  'GetProgramVersion',
] as const satisfies readonly OperationName[]

const STEP_OPERATIONS = [
  'ExecuteBackupStep',
  'ExecuteServiceStep',
  'ExecuteConfigUpdate',
  'ExecuteDatabaseUpdate',
  'ExecuteRestartStep',
  'ExecuteWatchdogStep',
] as const satisfies readonly OperationName[]
type StepOperationName = (typeof STEP_OPERATIONS)[number]

// The operation that runs step `id`, as the catalogue names it; undefined for an id the catalogue
// does not know or an operation that is no step operation of this page.
export function stepOperation(id: string): StepOperationName | undefined {
  const operation = catalogueStep(id)?.operation
  return STEP_OPERATIONS.find((name) => name === operation)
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
    // "2.2.3": the program's version, as its --version prints it.
    programVersion: () => call('GetProgramVersion'),
    // The page's language, theme and form, kept by the program (never a password).
    getPreferences: () => call('GetPreferences'),
    savePreferences: (preferences: Preferences) => call('SavePreferences', preferences),
    testSSHConnection: (server: ServerRecord) => call('TestSSHConnection', sent(server)),
    replaceHostKey: (server: ServerRecord, fingerprint: string) => call('ReplaceHostKey', sent(server), fingerprint),
    saveConfigToFile: (text: string) => call('SaveConfigToFile', text),
    loadConfigFromFile: () => call('LoadConfigFromFile'),
    // A key file's path from the native dialog; null when the operator closed it.
    chooseKeyFile: () => call('ChooseKeyFile'),
    exportValidationReport: (text: string) => call('ExportValidationReport', text),
    getClusterName: (server: ServerRecord) => call('GetClusterName', sent(server)),
    getMySQLPassword: (server: ServerRecord) => call('GetMySQLPassword', sent(server)),
    getCMVersion: (server: ServerRecord) => call('GetCMVersion', sent(server)),
    resolveClusterFiles: (server: ServerRecord, clusterName: string) => call('ResolveClusterFiles', sent(server), clusterName),
    checkAllDNS: (record: IPChangeRecord) => call('CheckAllDNS', sentRecord(record)),
    checkTimeSync: (servers: Record<string, ServerRecord>) => call('CheckTimeSync', sentServers(servers)),
    runPreCheckAll: (servers: Record<string, ServerRecord>) => call('RunPreCheckAll', sentServers(servers)),
    planPreCheckFixes: (servers: Record<string, ServerRecord>) => call('PlanPreCheckFixes', sentServers(servers)),
    applyPreCheckFixes: (servers: Record<string, ServerRecord>, request: PreCheckFixRequest) =>
      call('ApplyPreCheckFixes', sentServers(servers), request),
    exportPreCheckRecord: (record: unknown, format: ChangeRecordFormat = 'text') => call('ExportPreCheckRecord', record as Input<FixRecord>, format),
    getConfigFile: (record: IPChangeRecord, server: string, path: string) => call('GetConfigFile', sentRecord(record), server, path),
    queryDatabaseTable: (record: IPChangeRecord, table: string) => call('QueryDatabaseTable', sentRecord(record), table),
    switchToNewIP: (record: IPChangeRecord) => call('SwitchToNewIP', sentRecord(record)),
    validateAllServers: (record: IPChangeRecord) => call('ValidateAllServers', sentRecord(record)),
    // Starts step `id` with the operation the catalogue gives it; its identity is what
    // cancelCall takes.
    startStep: (record: object, id: string): StartedCall<StepResult> => {
      const operation = stepOperation(id)
      if (operation === undefined) throw new BackendError('invalid_input', `no step ${id} in the catalogue`)
      return begin(operation, sentRecord(record), id)
    },
    cancelCall: (callId: string) => call('CancelCall', callId),
    beginChange: (record: IPChangeRecord) => call('BeginChange', sentRecord(record)),
    unfinishedChanges: () => call('UnfinishedChanges'),
    resumeChange: (id: string) => call('ResumeChange', id),
    readChange: (id: string) => call('ReadChange', id),
    discardChange: (id: string) => call('DiscardChange', id),
    leaveChange: () => call('LeaveChange'),
    skipStep: (id: string) => call('SkipStep', id),
    changeRecord: (id: string, format: ChangeRecordFormat = 'text') => call('ChangeRecord', id, format),
    exportChangeRecord: (id: string, format: ChangeRecordFormat = 'text') => call('ExportChangeRecord', id, format),
    previewChanges: (record: object) => call('PreviewChanges', sentRecord(record)),
    changesMade: (record: object) => call('ChangesMade', sentRecord(record)),
    backupCopies: (record: object) => call('BackupCopies', sentRecord(record)),
    // Starts putting back backup `backupId`'s copies ("1.2"); its identity is what cancelCall takes.
    startRestore: (record: object, backupId: string, force = false): StartedCall<StepResult> =>
      begin('RestoreBackup', sentRecord(record), backupId, force),
  }
}

export type Api = ReturnType<typeof createApi>

// The page's calls through its own transport.
export const api: Api = createApi()
