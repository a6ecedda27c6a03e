// The view of phase 4's changes: its preview before the phase runs (nothing is written) and what
// it changed afterwards, against the copies of phase 1. The state belongs to the console, so the
// last answer is still there when the dialog opens again.
import { reactive } from 'vue'
import type { Api, ChangeDiff } from '../api'
import { errorText, type Translate } from '../lib/helpers'
import { isCancelled } from './useActivities'

export type ChangeDiffKind = 'preview' | 'made'

export interface ChangeDiffState {
  open: boolean
  kind: ChangeDiffKind
  loading: boolean
  view: ChangeDiff | null
  // The failure's text, when the last load failed.
  error: string
  // Identity of the latest load: an older answer (the other control pressed meanwhile) is dropped.
  request: number
}

export function useChangeDiff(): ChangeDiffState {
  return reactive({ open: false, kind: 'preview', loading: false, view: null, error: '', request: 0 })
}

// Opens the dialog on `kind` and loads it afresh.
export async function loadChangeDiff(state: ChangeDiffState, kind: ChangeDiffKind, record: object, api: Api, t: Translate): Promise<void> {
  const request = ++state.request
  state.open = true
  state.kind = kind
  state.view = null
  state.error = ''
  state.loading = true
  try {
    const answer = await (kind === 'preview' ? api.previewChanges(record) : api.changesMade(record))
    if (request !== state.request) return
    if (typeof answer !== 'object' || answer === null)
      throw new Error(`unexpected answer to ${kind === 'preview' ? 'PreviewChanges' : 'ChangesMade'}`)
    state.view = answer
  } catch (err) {
    if (request !== state.request) return
    state.error = isCancelled(err) ? t('ipchange.callCancelled') : errorText(err)
  } finally {
    if (request === state.request) state.loading = false
  }
}
