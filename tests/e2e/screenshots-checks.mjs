// Captures phase 2 (DNS and clock checks), the file viewer on a rewritten file and the
// validation view, in both themes, into docs/screenshots/. The page runs in Chromium against
// the real backend and the simulated cluster, which it changes and resets afterwards.
// Usage: flock /tmp/tesk-sim.lock node tests/e2e/screenshots-checks.mjs [output dir]
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { SIM_COMMAND, simReady, simReset } from './lib/sim.mjs'
import { endSession, fillForm, shootBothThemes, logIn, openBridgedPage, simFormValues, startSession } from './lib/session.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const outDir = path.resolve(process.argv[2] ?? path.join(here, '../../docs/screenshots'))

async function main() {
  mkdirSync(outDir, { recursive: true })
  const session = await startSession({ prefix: 'tesk-shots-', username: 'operator', password: 'Screen-shot-1' })
  const sim = simReady()
  try {
    const { context, page } = await openBridgedPage(session, { options: (name) => ({ wrapper: name === 'CheckAllDNS' ? [SIM_COMMAND, 'with-hosts'] : [] }) })
    await logIn(page, session)
    await fillForm(page, simFormValues(sim))
    await page.click('[data-testid="next-step"]')
    await page.waitForSelector('[data-testid="console"]', { timeout: 120_000 })

    const shoot = (name, fullPage = true) => shootBothThemes(page, outDir, name, fullPage)

    await page.click('[data-testid="phase-2"]')
    await page.click('[data-testid="check-dns"]')
    await page.click('[data-testid="check-time"]')
    await page.waitForFunction(
      () => !document.querySelector('[data-testid="check-dns"]').disabled && !document.querySelector('[data-testid="check-time"]').disabled,
      null,
      { timeout: 120_000 },
    )
    await page.evaluate(() => document.activeElement?.blur())
    await shoot('phase2')

    await page.click('[data-testid="phase-4"]')
    for (const id of ['4.1', '4.5']) {
      await page.click(`[data-testid="step-${id}"] [data-testid="execute"]`)
      await page.waitForFunction((sel) => ['success', 'failed'].includes(document.querySelector(sel).dataset.status), `[data-testid="step-${id}"]`, {
        timeout: 120_000,
      })
    }
    await page.evaluate(() => document.activeElement?.blur())
    await shoot('phase4-switch')
    await page.click('[data-testid="open-viewer"]')
    await page.selectOption('[data-testid="viewer-file"]', 'CM:/home/env/config.ini')
    await page.waitForSelector('[data-testid="viewer-line"]', { timeout: 60_000 })
    await shoot('viewer', false)
    await page.click('[data-testid="viewer-close"]')

    await page.click('[data-testid="phase-7"]')
    await page.click('[data-testid="start-validation"]')
    await page.waitForSelector('[data-testid="validation-summary"]', { timeout: 300_000 })
    await page.evaluate(() => document.activeElement?.blur())
    await shoot('validation')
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
