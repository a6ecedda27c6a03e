// Captures phase 2 (DNS and clock checks), the file viewer on a rewritten file and the
// validation view, in both themes, into docs/screenshots/. The page runs in Chromium against
// the real backend and the simulated cluster, which it changes and resets afterwards.
// Usage: flock /tmp/tesk-sim.lock node tests/e2e/screenshots-checks.mjs [output dir]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveFolder } from './lib/static-server.mjs'
import { addAccount, assertCliExists, callCli } from './lib/cli-backend.mjs'
import { launchChromium } from './lib/browser.mjs'
import { SIM_COMMAND, simReady, simReset } from './lib/sim.mjs'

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
  const discovery = await callCli(env, 'GetClusterName', '[]')
  const withDiscovery = !(discovery.ok === false && discovery.payload.includes('unknown operation'))
  let dialogPath = ''
  const server = await serveFolder(distDir)
  const browser = await launchChromium()
  try {
    const context = await browser.newContext({ colorScheme: 'light', viewport: { width: 1280, height: 900 } })
    await context.exposeFunction('__teskTestBridge', (name, argsJson) =>
      callCli(env, name, argsJson, { dialogPath, wrapper: name === 'CheckAllDNS' ? [SIM_COMMAND, 'with-hosts'] : [] }),
    )
    await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()))
    const page = await context.newPage()
    await page.goto(server.url)
    await page.fill('#username', 'operator')
    await page.fill('#password', PASSWORD)
    await page.click('[data-testid="login-submit"]')
    await page.waitForSelector('[data-testid="config-input"]')

    const s = sim.servers
    const values = { 'internalIPs-hub': s.hub.privateIP }
    for (const label of ['cm', 'sbc', 'proxy']) {
      values[`oldIPs-${label}`] = s[label].oldPublicIP
      values[`newIPs-${label}`] = s[label].newPublicIP
      values[`internalIPs-${label}`] = s[label].privateIP
      values[`domains-${label}`] = s[label].domain
    }
    for (const [label, member] of [['cm', 'cmServer'], ['sbc', 'sbcServer'], ['proxy', 'proxyServer'], ['hub', 'hubServer']]) {
      values[`${member}-sshPassword`] = s[label].password
    }
    for (const [key, value] of Object.entries(values)) await page.fill(`[data-testid="field-${key}"]`, value)
    if (!withDiscovery) {
      // Without discovery in the build the cluster's values come from a settings file.
      const file = path.join(tmpDir, 'discovered.json')
      writeFileSync(file, JSON.stringify({ clusterName: sim.clusterName, mysqlPassword: sim.mysqlRootPassword, cmVersion: sim.cmVersion, clusterSBCFile: sim.sbcIniFile, clusterProxyFile: sim.proxyIniFile }))
      dialogPath = file
      await page.click('[data-testid="import-config"]')
      await page.click('[data-testid="message-box-ok"]')
      rmSync(file)
      dialogPath = ''
    }
    await page.click('[data-testid="next-step"]')
    await page.waitForSelector('[data-testid="console"]', { timeout: 120_000 })

    const shoot = async (name, fullPage = true) => {
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => {
          if (document.documentElement.dataset.theme !== t) document.querySelector('[data-testid="theme-toggle"]').click()
        }, theme)
        await page.evaluate(() => document.fonts.ready)
        await page.waitForTimeout(300)
        const file = path.join(outDir, `${name}-${theme}.png`)
        await page.screenshot({ path: file, fullPage, animations: 'disabled' })
        console.log(file)
      }
    }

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
