// The switch to the new addresses in phase 4: the prompt's address lines and the one call
// that confirms CM, SBC and Proxy answer at their new addresses.
import { reactive } from 'vue'
import type { Api } from '../api'
import type { IPChangeRecord } from '../lib/ipchangeConfig'
import { errorText, type Translate } from '../lib/helpers'
import { isCancelled } from './useActivities'

export interface SwitchState {
  busy: boolean
  // The last failed switch's text, kept under the button after its message box is closed.
  error: string
}

// The switch's state, owned by the console so that its last failure outlives the prompt.
export function useIpSwitch(): SwitchState {
  return reactive({ busy: false, error: '' })
}

const SWITCHED = [
  ['CM', 'cm'],
  ['SBC', 'sbc'],
  ['Proxy', 'proxy'],
] as const

export function switchLines(record: IPChangeRecord): string[] {
  return SWITCHED.map(([label, key]) => `${label}: ${record.oldIPs?.[key] ?? ''} → ${record.newIPs?.[key] ?? ''}`)
}

// Answers the message box text and whether the switch succeeded; the caller shows the box
// and moves on. A second press while the call runs does nothing.
export async function switchToNewIP(
  state: SwitchState,
  record: IPChangeRecord,
  api: Api,
  t: Translate,
  debug: (line: string) => void,
): Promise<{ ok: boolean; text: string } | null> {
  if (state.busy) return null
  state.busy = true
  state.error = ''
  try {
    debug('=== 切换到新 IP ===')
    await api.switchToNewIP(record)
    debug('新 IP 连接成功')
    return { ok: true, text: t('ipchange.switchIPSuccess') }
  } catch (err) {
    debug(`切换到新 IP 失败: ${errorText(err)}`)
    if (isCancelled(err)) return null
    state.error = errorText(err)
    return { ok: false, text: `${t('ipchange.switchIPFailed')}: ${errorText(err)}` }
  } finally {
    state.busy = false
  }
}
