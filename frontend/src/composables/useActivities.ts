// Calls other than steps that the operator waits on (discovery, the checks, the viewer, the
// switch, validation, the pre-check): while one runs its panel shows that it runs and for how
// long, and offers to cancel it. Each activity has a name; the calls it makes go through the
// API that `begin` hands out, which records the identity of the call under way so that a cancel
// reaches it (the backend's CancelCall), and refuses further calls once cancelled.
import { reactive } from 'vue'
import { api, BackendError, createApi, kindOf, pageStarter, type Api, type Starter } from '../api'
import { errorText } from '../lib/helpers'

export interface Activity {
  callId: string | null
  operation: string
  startedAt: number
  cancelled: boolean
}

export type Activities = Record<string, Activity>

// Thrown into the code that waits on a call the operator cancelled: no failure to report.
export const cancelledByOperator = () => new BackendError('cancelled', 'cancelled by the operator')

export const isCancelled = (err: unknown) => kindOf(err) === 'cancelled'

// The activities of one panel or console, none under way yet.
export function useActivities(): Activities {
  return reactive({})
}

export interface Begun {
  api: Api
  end: () => void
}

export function begin(activities: Activities, key: string, start: Starter = pageStarter, now: () => number = Date.now): Begun {
  activities[key] = { callId: null, operation: '', startedAt: now(), cancelled: false }
  const activity = activities[key]
  const followed: Starter = (name, ...args) => {
    if (activity.cancelled) return { id: '', result: Promise.reject(cancelledByOperator()) }
    const started = start(name, ...args)
    activity.callId = started.id
    activity.operation = name
    const result = started.result.then(
      (answer) => answer,
      (err) => {
        throw activity.cancelled ? cancelledByOperator() : err
      },
    )
    return {
      id: started.id,
      result: result.finally(() => {
        if (activity.callId === started.id) activity.callId = null
      }),
    }
  }
  return {
    api: createApi(followed),
    end: () => {
      if (activities[key] === activity) delete activities[key]
    },
  }
}

// Runs `work` as activity `key` and ends the activity however it goes.
export async function tracked<T>(activities: Activities, key: string, work: (api: Api) => Promise<T>, start: Starter = pageStarter): Promise<T> {
  const { api: followed, end } = begin(activities, key, start)
  try {
    return await work(followed)
  } finally {
    end()
  }
}

// Asks the backend to end the call under way; answers the failure text of that request, or ''.
export async function cancelActivity(activities: Activities, key: string, through: Api = api): Promise<string> {
  const activity = activities[key]
  if (!activity || activity.cancelled) return ''
  activity.cancelled = true
  if (!activity.callId) return ''
  try {
    await through.cancelCall(activity.callId)
    return ''
  } catch (err) {
    return errorText(err)
  }
}

export async function cancelAll(activities: Activities, through: Api = api): Promise<void> {
  await Promise.all(Object.keys(activities).map((key) => cancelActivity(activities, key, through)))
}

export function elapsedSeconds(activity: Activity | undefined, now: number): number {
  return activity ? Math.max(0, Math.floor((now - activity.startedAt) / 1000)) : 0
}
