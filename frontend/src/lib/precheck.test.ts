import { describe, expect, it } from 'vitest'
import en from '../i18n/en'
import { movingRecord } from '../test-support/samples'
import { itemStatusView, precheckTargets, readPreCheckAnswer } from './precheck'

const record = movingRecord

describe('pre-check targets', () => {
  it.each([
    [
      ['CM', 'SBC', 'Proxy', 'Hub'],
      ['CM', 'SBC', 'Proxy', 'Hub'],
    ],
    [
      ['Hub', 'CM'],
      ['CM', 'Hub'],
    ],
    [['Proxy'], ['Proxy']],
    [[], []],
  ])('picked %j sends %j in form order', (picked, labels) => {
    expect(Object.keys(precheckTargets(record(), picked))).toEqual(labels)
  })

  it('sends the new addresses and the Hub through a copy of the SBC at its new address', () => {
    const r = record()
    const t = precheckTargets(r, ['CM', 'SBC', 'Proxy', 'Hub'])
    expect(t.CM.publicIP).toBe('203.0.113.11')
    expect(t.SBC).toMatchObject({ type: 'sbc', publicIP: '203.0.113.12', sshPassword: 's' })
    expect(t.Proxy.publicIP).toBe('203.0.113.13')
    expect(t.Hub).toMatchObject({ type: 'hub', privateIP: '192.0.2.14', sshPassword: 'h' })
    expect(t.Hub.jumpHost).toEqual({ ...r.sbcServer, publicIP: '203.0.113.12' })
    // The form's record is not touched.
    expect(r.cmServer.publicIP).toBe('198.51.100.11')
    expect(r.hubServer).not.toHaveProperty('jumpHost')
  })
})

const item = (id: number, status: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: `check${id}`,
  status,
  message: 'm',
  output: 'o',
  required: false,
  autoFix: false,
  fixMessage: '',
  error: '',
  ...extra,
})

describe('reading the answer', () => {
  const answer = {
    success: false,
    servers: {
      SBC: {
        serverType: 'sbc',
        serverName: 'sbc (203.0.113.12)',
        success: true,
        totalItems: 19,
        passedItems: 18,
        items: [item(1, 'success', { required: true }), item(2, 'warning')],
        startTime: '2026-12-15T10:00:00+08:00',
        endTime: '2026-12-15T10:00:03+08:00',
        duration: 3,
      },
      Hub: {
        serverType: 'Hub',
        serverName: 'Hub ()',
        success: false,
        totalItems: 0,
        passedItems: 0,
        items: [],
        startTime: '',
        endTime: '',
        duration: 0,
      },
      CM: {
        serverType: 'cm',
        serverName: 'cm (203.0.113.11)',
        success: true,
        totalItems: 19,
        passedItems: 19,
        items: [item(1, 'success')],
        startTime: 'a',
        endTime: 'b',
        duration: 0,
      },
      extra: { serverType: 'x', items: null },
    },
    summary: '2/4 servers passed pre-check',
    timeSync: {
      success: true,
      items: [
        { serverType: 'CM', serverName: 'CM (203.0.113.11)', time: '2026-12-15 10:00:00', error: '' },
        { serverType: 'Hub', serverName: 'Hub ()', time: '', error: 'dial failed' },
      ],
      maxDiff: 1,
      message: 'Time sync OK, max diff: 1s',
    },
  }

  it('lists the servers in form order, then other labels, and marks records without items as unreachable', () => {
    const v = readPreCheckAnswer(answer)
    expect(v.servers.map((s) => [s.label, s.unreachable, s.success])).toEqual([
      ['CM', false, true],
      ['SBC', false, true],
      ['Hub', true, false],
      ['extra', true, false],
    ])
    expect(v.success).toBe(false)
    expect(v.summary).toBe('2/4 servers passed pre-check')
    const sbc = v.servers[1]
    expect(sbc).toMatchObject({ serverName: 'sbc (203.0.113.12)', totalItems: 19, passedItems: 18, duration: 3 })
    expect(sbc.items).toEqual([
      { id: 1, name: 'check1', status: 'success', message: 'm', output: 'o', required: true, error: '' },
      { id: 2, name: 'check2', status: 'warning', message: 'm', output: 'o', required: false, error: '' },
    ])
    expect(v.timeSync).toEqual({ success: true, items: answer.timeSync.items, maxDiff: 1, message: 'Time sync OK, max diff: 1s' })
  })

  it.each([null, 'text', [], 42, { servers: [], timeSync: 'x' }])('reads %j as a failed, empty result', (odd) => {
    expect(readPreCheckAnswer(odd)).toEqual({
      success: false,
      summary: '',
      servers: [],
      timeSync: { success: false, items: [], maxDiff: 0, message: '' },
    })
  })

  it('keeps text from the server as it is and drops values of the wrong kind', () => {
    const v = readPreCheckAnswer({
      success: 'true',
      servers: { CM: { success: 1, items: [{ id: '3', status: 7, message: '<b>x</b>', output: 42, required: 'yes', error: null }] } },
    })
    expect(v.success).toBe(false)
    expect(v.servers[0].success).toBe(false)
    expect(v.servers[0].items[0]).toEqual({ id: 0, name: '', status: '', message: '<b>x</b>', output: '', required: false, error: '' })
  })
})

describe('status colours', () => {
  it.each([
    ['success', 'precheck.statusSuccess', 'green'],
    ['warning', 'precheck.statusWarning', 'amber'],
    ['error', 'precheck.statusError', 'red'],
    ['info', 'precheck.statusInfo', 'blue'],
    ['', 'precheck.statusUnknown', 'gray'],
    ['toString', 'precheck.statusUnknown', 'gray'],
  ])('%j shows as %s in %s', (status, key, colour) => {
    const view = itemStatusView(status)
    expect(view.key).toBe(key)
    expect(view.tone).toContain(`bg-${colour}-100`)
    const [group, member] = key.split('.')
    expect((en as unknown as Record<string, Record<string, string>>)[group][member]).toBeTruthy()
  })
})
