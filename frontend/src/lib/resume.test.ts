import { describe, expect, it } from 'vitest'
import type { ChangeItem, ChangeSummary } from '../api'
import { changeTime, itemName, restoreSteps, resumeOffer, resumePhase, rowStatus, switchPending } from './resume'
import { STEP_PHASES, stepList, type StepItem, type StepPhase } from './steps'

const t = (key: string) => key

const item = (id: string, phase: number, state: string, extra: Partial<ChangeItem> = {}): ChangeItem => ({
  id,
  phase,
  server: 'CM',
  state,
  started: '2026-12-16T10:00:00Z',
  ended: state === 'interrupted' ? '' : '2026-12-16T10:00:02.5Z',
  message: `${id} ${state}`,
  error: state === 'failed' ? `error of ${id}` : '',
  command: `sudo run ${id}`,
  ...extra,
})

const freshLists = () => Object.fromEntries(STEP_PHASES.map((p) => [p, stepList(p)])) as Record<StepPhase, StepItem[]>
const statusesOf = (lists: Record<StepPhase, StepItem[]>, phase: StepPhase) => Object.fromEntries(lists[phase].map((r) => [r.id, r.status]))

const PHASE1_DONE = ['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8'].map((id) => item(id, 1, 'success'))
const PHASE6 = stepList(6).map((s) => s.id)

describe('a journal item as a step row', () => {
  it.each([
    ['success', 'success'],
    ['warning', 'warning'],
    ['undone', 'pending'],
    ['failed', 'failed'],
    ['cancelled', 'failed'],
    ['interrupted', 'interrupted'],
    ['running', 'interrupted'],
    ['something new', 'pending'],
  ])('%s shows as %s', (state, status) => expect(rowStatus(state)).toBe(status))

  it('restores every step of every phase: status, and a result with the command, message, error and duration; steps never run are pending', () => {
    const lists = freshLists()
    // A row left from before the resume must not keep its old status or result.
    lists[4][0].status = 'success'
    lists[4][0].result = { stepId: '4.1' } as never
    restoreSteps(
      [
        item('discovery', 0, 'success'),
        ...PHASE1_DONE,
        item('dns', 2, 'success'),
        item('3.1.1', 3, 'success'),
        item('3.1.2', 3, 'failed'),
        item('3.2.1', 3, 'cancelled'),
        item('3.2.2', 3, 'interrupted', { server: 'SBC' }),
      ],
      lists,
    )
    expect(Object.values(statusesOf(lists, 1))).toEqual(Array(8).fill('success'))
    const three = statusesOf(lists, 3)
    expect([three['3.1.1'], three['3.1.2'], three['3.2.1'], three['3.2.2'], three['3.2.3']]).toEqual([
      'success',
      'failed',
      'failed',
      'interrupted',
      'pending',
    ])
    expect(lists[4].every((r) => r.status === 'pending' && r.result === undefined)).toBe(true)

    const interrupted = lists[3].find((r) => r.id === '3.2.2')!
    expect(interrupted.result).toMatchObject({
      stepId: '3.2.2',
      server: 'SBC',
      command: 'sudo run 3.2.2',
      success: false,
      message: '3.2.2 interrupted',
      duration: 0,
    })
    const failed = lists[3].find((r) => r.id === '3.1.2')!
    expect(failed.result).toMatchObject({ success: false, error: 'error of 3.1.2', duration: 2.5, startTime: '2026-12-16T10:00:00Z' })
    expect(lists[1][0].result).toMatchObject({ success: true, name: lists[1][0].name, output: '' })
  })

  it("keeps a message's key and values from the journal, and a journal without them gives none", () => {
    const lists = freshLists()
    const parts = [{ key: 'configUpdatesDone', values: { done: '3', total: '4' } }]
    restoreSteps([item('4.1', 4, 'failed', { message: '完成 3/4 个配置更新', messageParts: parts }), item('4.2', 4, 'success')], lists)
    expect(lists[4][0].result).toMatchObject({ message: '完成 3/4 个配置更新', messageParts: parts })
    expect(lists[4][1].result).not.toHaveProperty('messageParts')
  })
})

describe('the phase a resumed console opens at', () => {
  it.each([
    ['nothing ran', 1, '', []],
    ['discovery', 1, 'discovery', [item('discovery', 0, 'success')]],
    ['a backup', 1, '1.3', [item('1.3', 1, 'failed')]],
    ['the clock check', 2, 'timesync', [...PHASE1_DONE, item('timesync', 2, 'success')]],
    ['the middle of phase 3', 3, '3.1.2', [...PHASE1_DONE, item('3.1.1', 3, 'success'), item('3.1.2', 3, 'interrupted')]],
    ['the database update', 4, '4.5', [item('4.5', 4, 'success')]],
    ['a failed switch', 4, 'switch', [item('4.5', 4, 'success'), item('switch', 4, 'failed')]],
    ['the switch', 5, 'switch', [item('4.5', 4, 'success'), item('switch', 4, 'success')]],
    ['a restart', 5, '5.6', [item('switch', 4, 'success'), item('5.6', 5, 'success')]],
    ['a watchdog, phase 6 not all back', 6, '6.1', [item('6.1', 6, 'success')]],
    ['phase 6 all back', 7, PHASE6.at(-1)!, PHASE6.map((id) => item(id, 6, 'success'))],
    ['failed validation', 7, 'validation', [item('validation', 7, 'failed')]],
  ])('after %s: phase %i', (_name, phase, stoppedAt, items) => {
    expect(resumePhase({ items, stoppedAt })).toBe(phase)
  })

  it.each([
    ['before the database update', false, [item('4.4', 4, 'success')]],
    ['after the database update', true, [item('4.5', 4, 'success')]],
    ['after a failed switch', true, [item('4.5', 4, 'success'), item('switch', 4, 'failed')]],
    ['after the switch', false, [item('4.5', 4, 'success'), item('switch', 4, 'success')]],
  ])('the switch prompt %s: %s', (_name, shown, items) => expect(switchPending({ items })).toBe(shown))
})

const summary = (id: string, extra: Partial<ChangeSummary> = {}): ChangeSummary => ({
  id,
  began: '2026-12-16T10:15:00Z',
  state: 'unfinished',
  cluster: '192.0.2.11',
  by: { user: 'operator', machine: 'desk', program: 'window', pid: 1, since: '2026-12-16T10:15:00Z' },
  stoppedAt: '3.2.1',
  stoppedState: 'interrupted',
  heldBy: null,
  ...extra,
})
const holder = { user: 'bob', machine: 'laptop', program: 'run', pid: 77, since: '2026-12-16T11:00:00Z' }

describe('the resume box', () => {
  it.each([
    ['no answer', null, { kind: 'none' }],
    ['no unfinished change', [], { kind: 'none' }],
    ['only finished ones', [summary('20261216-101500-aaaaaa', { state: 'completed' })], { kind: 'none' }],
    ['one', [summary('20261216-101500-aaaaaa')], { kind: 'change', id: '20261216-101500-aaaaaa', more: 0, held: false }],
    [
      'one another program holds',
      [summary('20261216-101500-aaaaaa', { heldBy: holder })],
      { kind: 'change', id: '20261216-101500-aaaaaa', more: 0, held: true },
    ],
    [
      'several, in any order: the newest',
      [summary('20261215-090000-bbbbbb'), summary('20261216-101500-aaaaaa'), summary('20261214-090000-cccccc', { state: 'discarded' })],
      { kind: 'change', id: '20261216-101500-aaaaaa', more: 1, held: false },
    ],
  ])('%s', (_name, list, wanted) => {
    const offer = resumeOffer(list as ChangeSummary[] | null)
    expect(offer.kind === 'change' ? { kind: offer.kind, id: offer.change.id, more: offer.more, held: offer.held } : offer).toEqual(wanted)
  })

  it.each([
    ['', 'change.stoppedNowhere'],
    ['discovery', 'change.discovery'],
    ['switch', 'change.switch'],
    ['validation', 'change.validation'],
    ['1.8', `1.8 ipchange.${stepList(1)[7].name} (CM)`],
    ['R1.8', `R1.8 restore.${stepList(1)[7].name} (CM)`],
    ['R1.3', `R1.3 restore.${stepList(1)[2].name} (SBC)`],
    ['R3.1.1', 'R3.1.1'],
    ['9.9', '9.9'],
  ])('names where the change stopped: %j', (id, name) => expect(itemName(id, t)).toBe(name))

  it('shows the time in the operator’s time zone, and a text that is no time as it is', () => {
    const shown = changeTime('2026-12-16T10:15:00Z', 'en')
    expect(shown).toBe(
      new Date('2026-12-16T10:15:00Z').toLocaleString('en-GB', {
        year: 'numeric',
        month: '2-digit',
        day: '2-digit',
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
      }),
    )
    expect(shown).toMatch(/2026/)
    expect(changeTime('yesterday', 'en')).toBe('yesterday')
  })
})
