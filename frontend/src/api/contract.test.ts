// The generated contract as the page uses it: the operation map refuses a name the program does
// not serve and arguments of the wrong type (vue-tsc checks the lines marked as errors), its
// lists agree with the program's catalogue, and a failed call of every generated kind rejects
// with that kind and the program's text.
import { describe, expect, it } from 'vitest'
import { failureOf } from './backend'
import { catalogue } from './catalogue'
import { FAILURE_KINDS, MESSAGE_KEYS, OPERATION_NAMES, type Operations } from './generated/contract'
import { OPERATION_NAMES as PAGE_OPERATIONS } from './index'

type Args<N extends keyof Operations> = Operations[N]['args']
type Answer<N extends keyof Operations> = Operations[N]['result']

// Checked by vue-tsc, not at run time: each marked line must be a type error.
export const typeChecks = () => {
  const restore: Args<'RestoreBackup'> = [{ clusterName: 'tesk01', cmServer: { sshPort: 1022 } }, '1.2', false]
  // @ts-expect-error the program serves no such operation
  const missing: Args<'NoSuchOperation'> = []
  // @ts-expect-error a backup's id is text
  const wrongId: Args<'RestoreBackup'> = [{}, 12, false]
  // @ts-expect-error a port is a number
  const wrongPort: Args<'TestSSHConnection'> = [{ sshPort: '22' }]
  // @ts-expect-error too many arguments
  const tooMany: Args<'LeaveChange'> = ['x']
  const answer: Answer<'RestoreBackup'> = {
    stepId: '',
    name: '',
    server: '',
    command: '',
    success: true,
    message: '',
    output: '',
    error: '',
    startTime: '',
    endTime: '',
    duration: 0,
  }
  // @ts-expect-error a step's answer has no such member
  const extra: Answer<'RestoreBackup'> = { ...answer, cancelled: true }
  return [restore, missing, wrongId, wrongPort, tooMany, answer, extra]
}

describe('the generated contract', () => {
  it('lists the operations the catalogue lists, and the page calls only those', () => {
    expect([...OPERATION_NAMES]).toEqual(catalogue.operations)
    expect(PAGE_OPERATIONS.filter((name) => !OPERATION_NAMES.includes(name))).toEqual([])
  })

  it('lists the message keys the catalogue holds templates for, in its order', () => {
    expect([...MESSAGE_KEYS]).toEqual(Object.keys(catalogue.messages))
  })

  it('holds the plan: every item once, every restore undoing an item that makes copies', () => {
    const ids = catalogue.plan.items.map((item) => item.id)
    expect(new Set(ids).size).toBe(ids.length)
    const copying = new Set(catalogue.plan.items.filter((item) => item.makesCopies).map((item) => item.id))
    expect(catalogue.plan.restores.length).toBeGreaterThan(0)
    expect(catalogue.plan.restores.filter((r) => !copying.has(r.undoes))).toEqual([])
  })

  it.each(FAILURE_KINDS.map((kind) => [kind]))('a failure of kind %s rejects with that kind and its text', (kind) => {
    const err = failureOf(JSON.stringify({ kind, text: `failed: ${kind}` }))
    expect(err.kind).toBe(kind)
    expect(err.message).toBe(`failed: ${kind}`)
  })
})
