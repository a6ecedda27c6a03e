// The switch to the new addresses in phase 4: the prompt's address lines and the one call
// that confirms CM, SBC and Proxy answer at their new addresses.
import { reactive } from 'vue'
import type { IPChangeRecord } from './ipchangeConfig'
import type { Call } from './discovery'
import { isCancelled } from './activities'
import type { Translate } from './validationReport'

export interface SwitchState {
  busy: boolean
  // The last failed switch's text, kept under the button after its message box is closed.
  error: string
}

export function createSwitchState(): SwitchState {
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

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err))

// Answers the message box text and whether the switch succeeded; the caller shows the box
// and moves on. A second press while the call runs does nothing.
export async function switchToNewIP(
  state: SwitchState,
  record: IPChangeRecord,
  call: Call,
  t: Translate,
  debug: (line: string) => void,
): Promise<{ ok: boolean; text: string } | null> {
  if (state.busy) return null
  state.busy = true
  state.error = ''
  try {
    debug('=== 切换到新 IP ===')
    await call('SwitchToNewIP', record)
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
