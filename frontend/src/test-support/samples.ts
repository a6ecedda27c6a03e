// Small shared fixtures for the page's unit tests.
import { it, expect } from 'vitest'
import { createLocaleState } from '../composables/useLocale'
import { initialConfig } from '../lib/ipchangeConfig'
import type { StepResult } from '../api'

// A step's answer as the backend gives it: a success on the CM with empty texts, unless `fields`
// says otherwise.
export function stepAnswer(id: string, fields: Partial<StepResult> = {}): StepResult {
  return {
    stepId: id,
    name: 'n',
    server: 'CM',
    command: '',
    success: true,
    message: '',
    output: '',
    error: '',
    startTime: '',
    endTime: '',
    duration: 0,
    ...fields,
  }
}

// A record moving CM and SBC (old 198.51.100.x) to 203.0.113.x, with the Hub inside at
// 192.0.2.14 and passwords for the SBC ("s") and the Hub ("h").
export function movingRecord() {
  const r = initialConfig()
  r.cmServer.publicIP = '198.51.100.11'
  r.sbcServer.publicIP = '198.51.100.12'
  r.newIPs = { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' }
  r.internalIPs.hub = '192.0.2.14'
  r.sbcServer.sshPassword = 's'
  r.hubServer.sshPassword = 'h'
  return r
}

// One test a text key: its English and its Chinese text, byte for byte.
export function itShowsTexts(table: [key: string, english: string, chinese: string][]) {
  it.each(table)('%s', (key, english, chinese) => {
    const state = createLocaleState({ storage: null })
    state.setLocale('en')
    expect(state.t(key)).toBe(english)
    state.setLocale('zh')
    expect(state.t(key)).toBe(chinese)
  })
}
