// Captures the configuration form (filled with the simulated cluster's values, passwords masked)
// and the step console after a run of phase 1, in both themes, into docs/screenshots/.
// The page runs in Chromium against the real backend and the simulated cluster.
// Usage: flock -o /tmp/tesk-sim.lock node tests/e2e/screenshots-ipchange.mjs [output dir]
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { simReady, simReset } from './lib/sim.mjs'
import { endSession, fillForm, shootBothThemes, logIn, openBridgedPage, simFormValues, startSession } from './lib/session.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const outDir = path.resolve(process.argv[2] ?? path.join(here, '../../docs/screenshots'))

async function main() {
  mkdirSync(outDir, { recursive: true })
  const session = await startSession({ prefix: 'tesk-shots-', username: 'operator', password: 'Screen-shot-1' })
  const sim = simReady()
  try {
    const { context, page } = await openBridgedPage(session)
    await logIn(page, session)
    await fillForm(page, simFormValues(sim))

    const shoot = (name, fullPage = true) => shootBothThemes(page, outDir, name, fullPage)
    await page.evaluate(() => document.activeElement?.blur())
    await shoot('form')

    await page.click('[data-testid="next-step"]')
    await page.waitForSelector('[data-testid="console"], [data-testid="message-box"]', { timeout: 120_000 })
    if (await page.isVisible('[data-testid="message-box"]')) {
      throw new Error(`no console to capture: ${await page.textContent('[data-testid="message-box-text"]')}`)
    }
    await page.click('[data-testid="phase-panel-1"] [data-testid="execute-all"]')
    await page.waitForFunction(
      () => document.querySelector('[data-testid="phase-panel-1"] [data-testid="execute-all"]').textContent.trim() === 'Execute All',
      null,
      { timeout: 300_000 },
    )
    await shoot('console')
    await page.click('[data-testid="step-1.8"] [data-testid="details"]')
    await page.evaluate((t) => {
      if (document.documentElement.dataset.theme !== t) document.querySelector('[data-testid="theme-toggle"]').click()
    }, 'light')
    await page.screenshot({ path: path.join(outDir, 'console-details-light.png'), animations: 'disabled' })
    await context.close()
  } finally {
    simReset()
    await endSession(session)
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
