import { describe, expect, it } from 'vitest'
import { stepPhaseMark } from './phaseMarks'
import type { StepItem } from './steps'

const items = (statuses: string[]): StepItem[] => statuses.map((status, i) => ({ id: `3.1.${i + 1}`, name: '', server: 'CM', status }))

describe("a step phase's mark", () => {
  it.each([
    [['success', 'success'], 'done'],
    // A warning is done: the change went on past it.
    [['success', 'warning'], 'done'],
    [['warning', 'pending'], 'partial'],
    [['pending', 'pending'], 'notStarted'],
    [['warning', 'failed'], 'failed'],
    [['warning', 'running'], 'running'],
    [['interrupted', 'success'], 'failed'],
  ])('%j is %s', (statuses, mark) => expect(stepPhaseMark(items(statuses))).toBe(mark))
})
