// The typed API against the program's catalogue: every operation the page calls is one the
// program serves, each function sends its operation with its arguments in order, and every step
// of the catalogue runs through an operation the page knows.
import { describe, expect, it } from 'vitest'
import { catalogue } from './catalogue'
import { createApi, OPERATION_NAMES, stepOperation, type Api, type Starter } from './index'

function recording() {
  const sent: Array<{ name: string; args: unknown[] }> = []
  const start: Starter = (name, ...args) => {
    sent.push({ name, args })
    return { id: `call-${sent.length}`, result: Promise.resolve(null) }
  }
  return { sent, api: createApi(start) }
}

// One call of every function, with arguments that tell their places apart.
const server = { publicIP: '192.0.2.1' }
const record = { clusterName: 'tesk01' } as unknown as Parameters<Api['checkAllDNS']>[0]
const CALLS: Array<[keyof Api, (api: Api) => unknown, string, unknown[]]> = [
  ['login', (a) => a.login('alice', 'pw'), 'Login', ['alice', 'pw']],
  ['programVersion', (a) => a.programVersion(), 'GetProgramVersion', []],
  ['getPreferences', (a) => a.getPreferences(), 'GetPreferences', []],
  [
    'savePreferences',
    (a) => a.savePreferences({ language: 'zh', theme: 'dark', form: '' }),
    'SavePreferences',
    [{ language: 'zh', theme: 'dark', form: '' }],
  ],
  ['testSSHConnection', (a) => a.testSSHConnection(server), 'TestSSHConnection', [server]],
  ['replaceHostKey', (a) => a.replaceHostKey(server, 'SHA256:x'), 'ReplaceHostKey', [server, 'SHA256:x']],
  ['saveConfigToFile', (a) => a.saveConfigToFile('{}'), 'SaveConfigToFile', ['{}']],
  ['loadConfigFromFile', (a) => a.loadConfigFromFile(), 'LoadConfigFromFile', []],
  ['chooseKeyFile', (a) => a.chooseKeyFile(), 'ChooseKeyFile', []],
  ['exportValidationReport', (a) => a.exportValidationReport('report'), 'ExportValidationReport', ['report']],
  ['getClusterName', (a) => a.getClusterName(server), 'GetClusterName', [server]],
  ['getMySQLPassword', (a) => a.getMySQLPassword(server), 'GetMySQLPassword', [server]],
  ['getCMVersion', (a) => a.getCMVersion(server), 'GetCMVersion', [server]],
  ['resolveClusterFiles', (a) => a.resolveClusterFiles(server, 'tesk01'), 'ResolveClusterFiles', [server, 'tesk01']],
  ['checkAllDNS', (a) => a.checkAllDNS(record), 'CheckAllDNS', [record]],
  ['checkTimeSync', (a) => a.checkTimeSync({ vcm: server }), 'CheckTimeSync', [{ vcm: server }]],
  ['runPreCheckAll', (a) => a.runPreCheckAll({ CM: server }), 'RunPreCheckAll', [{ CM: server }]],
  ['planPreCheckFixes', (a) => a.planPreCheckFixes({ CM: server }), 'PlanPreCheckFixes', [{ CM: server }]],
  [
    'applyPreCheckFixes',
    (a) => a.applyPreCheckFixes({ CM: server }, { stamp: '20270104-211500', fixes: [{ server: 'CM', check: 'swap' }] }),
    'ApplyPreCheckFixes',
    [{ CM: server }, { stamp: '20270104-211500', fixes: [{ server: 'CM', check: 'swap' }] }],
  ],
  ['exportPreCheckRecord', (a) => a.exportPreCheckRecord({ stamp: 's' }), 'ExportPreCheckRecord', [{ stamp: 's' }, 'text']],
  ['getConfigFile', (a) => a.getConfigFile(record, 'SBC', '/home/env/config.ini'), 'GetConfigFile', [record, 'SBC', '/home/env/config.ini']],
  ['queryDatabaseTable', (a) => a.queryDatabaseTable(record, 'cluster'), 'QueryDatabaseTable', [record, 'cluster']],
  ['switchToNewIP', (a) => a.switchToNewIP(record), 'SwitchToNewIP', [record]],
  ['validateAllServers', (a) => a.validateAllServers(record), 'ValidateAllServers', [record]],
  ['startStep', (a) => a.startStep(record, '4.5'), 'ExecuteDatabaseUpdate', [record, '4.5']],
  ['cancelCall', (a) => a.cancelCall('call-1'), 'CancelCall', ['call-1']],
  ['beginChange', (a) => a.beginChange(record), 'BeginChange', [record]],
  ['unfinishedChanges', (a) => a.unfinishedChanges(), 'UnfinishedChanges', []],
  ['resumeChange', (a) => a.resumeChange('20261216-123456-abcdef'), 'ResumeChange', ['20261216-123456-abcdef']],
  ['readChange', (a) => a.readChange('20261216-123456-abcdef'), 'ReadChange', ['20261216-123456-abcdef']],
  ['discardChange', (a) => a.discardChange('20261216-123456-abcdef'), 'DiscardChange', ['20261216-123456-abcdef']],
  ['leaveChange', (a) => a.leaveChange(), 'LeaveChange', []],
  ['skipStep', (a) => a.skipStep('dns'), 'SkipStep', ['dns']],
  ['changeRecord', (a) => a.changeRecord('20261216-123456-abcdef', 'json'), 'ChangeRecord', ['20261216-123456-abcdef', 'json']],
  ['exportChangeRecord', (a) => a.exportChangeRecord('20261216-123456-abcdef'), 'ExportChangeRecord', ['20261216-123456-abcdef', 'text']],
  ['previewChanges', (a) => a.previewChanges(record), 'PreviewChanges', [record]],
  ['changesMade', (a) => a.changesMade(record), 'ChangesMade', [record]],
  ['backupCopies', (a) => a.backupCopies(record), 'BackupCopies', [record]],
  ['startRestore', (a) => a.startRestore(record, '1.2'), 'RestoreBackup', [record, '1.2', false]],
]

describe('the typed API', () => {
  it('names only operations the program serves', () => {
    const served = new Set(catalogue.operations)
    expect(OPERATION_NAMES.filter((name) => !served.has(name))).toEqual([])
    expect(catalogue.operations).toEqual([...catalogue.operations].sort())
  })

  it.each(CALLS)('%s sends its operation and its arguments in order', (_fn, run, name, args) => {
    const { sent, api } = recording()
    run(api)
    expect(sent).toEqual([{ name, args }])
  })

  it('covers every function and every operation it declares', () => {
    const { sent, api } = recording()
    expect(Object.keys(api).sort()).toEqual(CALLS.map(([fn]) => fn).sort())
    for (const [, run] of CALLS) run(api)
    for (const { id } of catalogue.phases.flatMap((p) => p.steps)) api.startStep(record, id)
    expect([...new Set(sent.map((s) => s.name))].sort()).toEqual([...OPERATION_NAMES].sort())
  })

  it('runs every step of the catalogue through a step operation, and refuses an unknown step', () => {
    const steps = catalogue.phases.flatMap((p) => p.steps)
    expect(steps.filter((s) => stepOperation(s.id) !== s.operation)).toEqual([])
    expect(stepOperation('9.9')).toBeUndefined()
    const { sent, api } = recording()
    expect(() => api.startStep(record, '9.9')).toThrow('no step 9.9 in the catalogue')
    expect(sent).toEqual([])
  })

  it('hands a started step its identity', () => {
    const { api } = recording()
    expect(api.startStep(record, '1.1').id).toBe('call-1')
  })
})
