import { describe, expect, it } from 'vitest'
import en from '../i18n/en'
import { movingRecord } from '../test-support/samples'
import { fixedItem, fixRequest, itemStatusView, pickAll, precheckTargets, readFixPlan, readFixRecord, readPreCheckAnswer } from './precheck'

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

const planAnswer = () => ({
  stamp: '20270104-211500',
  precheck: { success: true, servers: {}, summary: '0/0', timeSync: {} },
  fixes: [
    {
      server: 'Hub',
      check: 'swap',
      serverName: 'Hub (192.0.2.14)',
      status: 'warning',
      byNameOnly: false,
      files: [{ path: '/etc/fstab', exists: true, copy: '/var/backups/x/etc/fstab', diff: '-a\n+#a' }],
    },
    { server: 'CM', check: 'swap', status: 'warning', files: [] },
    { server: 'CM', check: 'sudo', status: 'info', byNameOnly: true, files: [{ path: '/etc/sudoers.d/zz-tesk-velmora', exists: false, copy: '' }] },
    { server: 'CM', check: 'ulimit', status: 'info', files: 'not a list' },
  ],
  withoutFix: ['kernel', 7],
})

describe('the pre-check fixes', () => {
  it('lists the fixes in form order, each server in the order of the program table', () => {
    const plan = readFixPlan(planAnswer())
    expect(plan.fixes.map((f) => f.key)).toEqual(['CM/swap', 'CM/sudo', 'CM/ulimit', 'Hub/swap'])
    expect(plan.fixes[3].files[0]).toEqual({ path: '/etc/fstab', exists: true, copy: '/var/backups/x/etc/fstab', diff: '-a\n+#a', error: '' })
    expect(plan.fixes[2].files).toEqual([])
    expect(plan.withoutFix).toEqual(['kernel', ''])
    expect(plan.stamp).toBe('20270104-211500')
  })

  it.each([
    [[] as string[], []],
    [['CM/sudo'], [{ server: 'CM', check: 'sudo' }]],
    [
      ['Hub/swap', 'CM/swap', 'gone/x'],
      [
        { server: 'CM', check: 'swap' },
        { server: 'Hub', check: 'swap' },
      ],
    ],
  ])('picked %j asks for %j under the plan stamp', (picked, fixes) => {
    expect(fixRequest(readFixPlan(planAnswer()), picked)).toEqual({ stamp: '20270104-211500', fixes })
  })

  it('picks all but the fix that widens what a login may do', () => {
    expect(pickAll(readFixPlan(planAnswer()))).toEqual(['CM/swap', 'CM/ulimit', 'Hub/swap'])
  })

  it('reads an outcome as fixed only on the program word, with both statuses and the copies made', () => {
    const r = readFixRecord({
      stamp: 's',
      success: false,
      fixes: [
        {
          server: 'CM',
          check: 'swap',
          state: 'fixed',
          before: { status: 'warning', message: 'on' },
          after: { status: 'success', message: 'off' },
          files: [
            { path: '/etc/fstab', copy: '/c/etc/fstab' },
            { path: '/new', copy: '' },
          ],
        },
        { server: 'CM', check: 'sudo', state: 'Fixed', error: 'visudo rejected', after: { status: 'info' } },
        { server: 'CM', check: 'ulimit' },
      ],
    })
    expect(r.success).toBe(false)
    expect(r.fixes.map((f) => f.fixed)).toEqual([true, false, false])
    expect(r.fixes[0].before.status).toBe('warning')
    expect(r.fixes[0].after.status).toBe('success')
    expect(r.fixes[0].copies).toEqual([{ path: '/etc/fstab', copy: '/c/etc/fstab' }])
    expect(r.fixes[1].error).toBe('visudo rejected')
    expect(r.fixes[2].before.status).toBe('')
  })

  it('lists the outcomes in form order whatever order the program keeps its servers in', () => {
    const r = readFixRecord({ fixes: ['Hub', 'CM', 'Proxy', 'SBC', 'CM'].map((server, i) => ({ server, check: `c${i}` })) })
    expect(r.fixes.map((f) => f.key)).toEqual(['CM/c1', 'CM/c4', 'SBC/c3', 'Proxy/c2', 'Hub/c0'])
  })

  it('finds the item a fix mends in the plan, for its message', () => {
    const answer = planAnswer()
    answer.precheck.servers = { CM: { items: [{ id: 1, name: 'swap', status: 'warning', message: 'on' }] } } as never
    const plan = readFixPlan(answer)
    expect(fixedItem(plan, { ...plan.fixes[0], checkId: 1 })?.message).toBe('on')
    expect(fixedItem(plan, plan.fixes[3])).toBeUndefined()
  })
})
