// Captures the configuration form (filled with the simulated cluster's values, passwords masked)
// and the step console after a run of phase 1, in both themes, into docs/screenshots/.
// The page runs in Chromium against the real backend and the simulated cluster.
// Usage: flock -o /tmp/tesk-sim.lock node tests/e2e/screenshots-ipchange.mjs [output dir]
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveFolder } from './lib/static-server.mjs'
import { addAccount, assertCliExists, callCli } from './lib/cli-backend.mjs'
import { launchChromium } from './lib/browser.mjs'
import { simReady, simReset } from './lib/sim.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const outDir = path.resolve(process.argv[2] ?? path.join(here, '../../docs/screenshots'))
const distDir = process.env.TESK_FRONTEND_DIST || path.resolve(here, '../../frontend/dist')
const PASSWORD = 'Screen-shot-1'

async function main() {
  assertCliExists()
  mkdirSync(outDir, { recursive: true })
  const tmpDir = mkdtempSync(path.join(os.tmpdir(), 'tesk-shots-'))
  const env = {
    ...process.env,
    TESK_ACCOUNTS_FILE: path.join(tmpDir, 'accounts.json'),
    TESK_KNOWN_HOSTS: path.join(tmpDir, 'known_hosts'),
    TMPDIR: tmpDir,
  }
  await addAccount(env, 'operator', 'Administrator', PASSWORD)
  const sim = simReady()
  const server = await serveFolder(distDir)
  const browser = await launchChromium()
  try {
    const context = await browser.newContext({ colorScheme: 'light', viewport: { width: 1280, height: 900 } })
    await context.exposeFunction('__teskTestBridge', (name, argsJson) => callCli(env, name, argsJson))
    await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()))
    const page = await context.newPage()
    await page.goto(server.url)
    await page.fill('#username', 'operator')
    await page.fill('#password', PASSWORD)
    await page.click('[data-testid="login-submit"]')
    await page.waitForSelector('[data-testid="config-input"]')

    const s = sim.servers
    const values = {
      'oldIPs-cm': s.cm.oldPublicIP, 'newIPs-cm': s.cm.newPublicIP, 'internalIPs-cm': s.cm.privateIP, 'domains-cm': s.cm.domain,
      'oldIPs-sbc': s.sbc.oldPublicIP, 'newIPs-sbc': s.sbc.newPublicIP, 'internalIPs-sbc': s.sbc.privateIP, 'domains-sbc': s.sbc.domain,
      'oldIPs-proxy': s.proxy.oldPublicIP, 'newIPs-proxy': s.proxy.newPublicIP, 'internalIPs-proxy': s.proxy.privateIP, 'domains-proxy': s.proxy.domain,
      'internalIPs-hub': s.hub.privateIP,
    }
    for (const [label, member] of [['cm', 'cmServer'], ['sbc', 'sbcServer'], ['proxy', 'proxyServer'], ['hub', 'hubServer']]) {
      values[`${member}-sshPassword`] = s[label].password
    }
    for (const [key, value] of Object.entries(values)) await page.fill(`[data-testid="field-${key}"]`, value)

    const shoot = async (name) => {
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => {
          if (document.documentElement.dataset.theme !== t) document.querySelector('[data-testid="theme-toggle"]').click()
        }, theme)
        await page.evaluate(() => document.fonts.ready)
        await page.waitForTimeout(300)
        const file = path.join(outDir, `${name}-${theme}.png`)
        await page.screenshot({ path: file, fullPage: true, animations: 'disabled' })
        console.log(file)
      }
    }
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
    await browser.close()
    await server.close()
    simReset()
    rmSync(tmpDir, { recursive: true, force: true })
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
