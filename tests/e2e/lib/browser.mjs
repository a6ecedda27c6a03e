// Starts Debian's Chromium through playwright-core. No browser is downloaded:
// the system binary is the one under test.
import { chromium } from 'playwright-core'

export const CHROMIUM = process.env.TESK_CHROMIUM || '/usr/bin/chromium'

export function launchChromium() {
  // playwright gives each launch a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}
