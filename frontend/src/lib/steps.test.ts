// The console's steps as the program's catalogue gives them: the lists, the operation of each
// step, the pauses a running row counts down, and a text for every step name in both languages.
import { describe, expect, it } from 'vitest'
import { catalogue } from '../api/catalogue'
import en from '../i18n/en'
import zh from '../i18n/zh'
import { flattenKeys, type Catalogue } from './messages'
import { knownMinimumSeconds, operationFor, STEP_PHASES, stepList } from './steps'

describe('the step catalogue', () => {
  it("has the console's step phases, in order", () => {
    expect(catalogue.phases.map((p) => p.number)).toEqual(STEP_PHASES)
  })

  it('gives the lists with ids, name keys and server labels', () => {
    expect(stepList(1).map((s) => [s.id, s.name, s.server, s.status])[7]).toEqual(['1.8', 'backupCMDatabase', 'CM', 'pending'])
    expect(stepList(3).map((s) => `${s.id} ${s.server}`)).toEqual([
      '3.1.1 CM',
      '3.1.2 CM',
      '3.2.1 SBC',
      '3.2.2 SBC',
      '3.2.3 SBC',
      '3.2.4 Proxy',
      '3.2.5 Proxy',
      '3.2.6 Proxy',
      '3.2.7 Hub',
      '3.2.8 Hub',
      '3.2.9 Hub',
    ])
    expect(stepList(5).find((s) => s.id === '5.6')).toEqual({ id: '5.6', name: 'waitZKRStartup', server: '-', status: 'pending' })
    expect(stepList(6).map((s) => s.id)).toEqual(['7.1', '7.2', '7.3', '7.4'])
    // Each call makes fresh rows: a console's statuses are its own.
    expect(stepList(4)).not.toBe(stepList(4))
  })

  it('names the operation of each step', () => {
    expect([
      operationFor(1, '1.3'),
      operationFor(3, '3.2.7'),
      operationFor(4, '4.4'),
      operationFor(4, '4.5'),
      operationFor(5, '5.6'),
      operationFor(6, '7.2'),
    ]).toEqual([
      'ExecuteBackupStep',
      'ExecuteServiceStep',
      'ExecuteConfigUpdate',
      'ExecuteDatabaseUpdate',
      'ExecuteRestartStep',
      'ExecuteWatchdogStep',
    ])
    expect(operationFor(1, '4.5')).toBe('')
  })

  it('knows how long the restarts take at least', () => {
    expect(stepList(5).map((s) => knownMinimumSeconds(5, s.id))).toEqual([5, 5, 10, 10, 10, 60, 10, 10])
    expect(knownMinimumSeconds(1, '1.1')).toBe(0)
    expect(knownMinimumSeconds(5, '9.9')).toBe(0)
  })

  it('has a text for every step name in English and Chinese', () => {
    const keys = [...new Set(catalogue.phases.flatMap((p) => p.steps.map((s) => `ipchange.${s.key}`)))]
    for (const texts of [en, zh]) {
      const known = new Set(flattenKeys(texts as unknown as Catalogue))
      expect(keys.filter((k) => !known.has(k))).toEqual([])
    }
  })
})
