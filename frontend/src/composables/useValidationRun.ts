// Phase 7: running the validation of all four servers and saving its report. The kept answer
// belongs to the console, so it survives a look at another phase and a return to the form.
import { reactive } from 'vue'
import type { AllValidationResult, Api } from '../api'
import type { IPChangeRecord } from '../lib/ipchangeConfig'
import { errorText, type Translate } from '../lib/helpers'
import { reportIn } from '../lib/validationView'
import { isCancelled } from './useActivities'

export interface ValidationState {
  answer: AllValidationResult | null
  busy: boolean
  // The last failed call's text, kept in the view after its message box is closed.
  error: string
}

// Phase 7's state, owned by the console.
export function useValidationRun(): ValidationState {
  return reactive({ answer: null, busy: false, error: '' })
}

function isAnswer(value: unknown): value is AllValidationResult {
  return typeof value === 'object' && value !== null && 'success' in value && 'servers' in value
}

// Answers the text of the message box to show, or null when there is none.
export async function validateAll(
  state: ValidationState,
  record: IPChangeRecord,
  api: Api,
  t: Translate,
  debug: (line: string) => void,
): Promise<string | null> {
  if (state.busy) return null
  state.busy = true
  state.answer = null
  state.error = ''
  try {
    debug('=== 开始验证所有服务器 ===')
    const answer: unknown = await api.validateAllServers(record)
    if (!isAnswer(answer)) throw new Error('unexpected answer to ValidateAllServers')
    state.answer = answer
    debug(`验证结果: ${answer.summary ?? ''}`)
    return null
  } catch (err) {
    debug(`验证失败: ${errorText(err)}`)
    if (isCancelled(err)) return null
    state.error = errorText(err)
    return `${t('ipchange.validateFailed')}: ${errorText(err)}`
  } finally {
    state.busy = false
  }
}

// Hands the program's report, in the interface language, to the save dialog. Answers the text
// of the message box to show, or null (saved, or the dialog was cancelled).
export async function exportReport(state: ValidationState, api: Api, t: Translate, locale: string): Promise<string | null> {
  const text = state.answer ? reportIn(state.answer, locale) : null
  if (text === null) return t('ipchange.noValidationResult')
  try {
    await api.exportValidationReport(text)
    return null
  } catch (err) {
    return `${t('ipchange.exportFailed')}: ${errorText(err)}`
  }
}
