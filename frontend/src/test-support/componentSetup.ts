// What every component test of the working area starts and ends with: an empty local store and
// no kept passwords before, message boxes closed, the fake backend gone and mocks and timers
// restored after. The page's own console lines are kept out of the test output.
import { afterEach, beforeEach, vi } from 'vitest'
import { useMessageBox } from '../composables/useMessageBox'
import { forgetPasswords, keptPasswords } from '../lib/ipchangeConfig'

export function resetAroundEachTest() {
  const box = useMessageBox()
  beforeEach(() => {
    localStorage.clear()
    forgetPasswords(keptPasswords)
    vi.spyOn(console, 'log').mockImplementation(() => {})
  })
  afterEach(() => {
    box.dismissAll()
    delete (window as { __teskTestBridge?: unknown }).__teskTestBridge
    vi.restoreAllMocks()
    vi.useRealTimers()
  })
}

// What discovery finds on the sample cluster.
export const discoveryHandlers = {
  GetClusterName: () => 'tesk01',
  GetMySQLPassword: () => "Sim'pass#42",
  GetCMVersion: () => '87.18.0.46',
  ResolveClusterFiles: () => ({ sbcFile: 'tesk01-sbc-b-2.ini', proxyFile: 'tesk01-proxy-b-2.ini' }),
}
