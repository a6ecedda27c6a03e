// Calls other than steps that the operator waits on (discovery, the checks, the viewer, the
// switch, validation, the pre-check): while one runs its panel shows that it runs and for how
// long, and offers to cancel it. Each activity has a name; the calls it makes go through the
// call function that `begin` hands out, which records the identity of the call under way so
// that a cancel reaches it (the backend's CancelCall), and refuses further calls once cancelled.
import { reactive } from 'vue'
import type { Call } from './discovery'

export type StartCall = (name: string, ...args: unknown[]) => { id: string; result: Promise<unknown> }

export interface Activity {
  callId: string | null
  operation: string
  startedAt: number
  cancelled: boolean
}

export type Activities = Record<string, Activity>

// Thrown into the code that waits on a call the operator cancelled: no failure to report.
export class CancelledByOperator extends Error {
  constructor() {
    super('cancelled by the operator')
    this.name = 'CancelledByOperator'
  }
}

export const isCancelled = (err: unknown) => err instanceof CancelledByOperator

export function createActivities(): Activities {
  return reactive({})
}

export interface Begun {
  call: Call
  end: () => void
}

export function begin(activities: Activities, key: string, start: StartCall, now: () => number = Date.now): Begun {
  activities[key] = { callId: null, operation: '', startedAt: now(), cancelled: false }
  const activity = activities[key]
  const call = (async (name: string, ...args: unknown[]) => {
    if (activity.cancelled) throw new CancelledByOperator()
    const started = start(name, ...args)
    activity.callId = started.id
    activity.operation = name
    try {
      return await started.result
    } catch (err) {
      throw activity.cancelled ? new CancelledByOperator() : err
    } finally {
      if (activity.callId === started.id) activity.callId = null
    }
  }) as Call
  return {
    call,
    end: () => {
      if (activities[key] === activity) delete activities[key]
    },
  }
}

// Runs `work` as activity `key` and ends the activity however it goes.
export async function tracked<T>(activities: Activities, key: string, start: StartCall, work: (call: Call) => Promise<T>): Promise<T> {
  const { call, end } = begin(activities, key, start)
  try {
    return await work(call)
  } finally {
    end()
  }
}

// Asks the backend to end the call under way; answers the failure text of that request, or ''.
export async function cancelActivity(activities: Activities, key: string, call: Call): Promise<string> {
  const activity = activities[key]
  if (!activity || activity.cancelled) return ''
  activity.cancelled = true
  if (!activity.callId) return ''
  try {
    await call('CancelCall', activity.callId)
    return ''
  } catch (err) {
    return err instanceof Error ? err.message : String(err)
  }
}

export async function cancelAll(activities: Activities, call: Call): Promise<void> {
  await Promise.all(Object.keys(activities).map((key) => cancelActivity(activities, key, call)))
}

export function elapsedSeconds(activity: Activity | undefined, now: number): number {
  return activity ? Math.max(0, Math.floor((now - activity.startedAt) / 1000)) : 0
}
