// The pre-check view of the built page in a real Chromium against the real backend, with
// servers that refuse the connection (a closed port on loopback): no simulated cluster needed.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveFolder } from './lib/static-server.mjs'
import { addAccount, assertCliExists, callCli } from './lib/cli-backend.mjs'
import { launchChromium } from './lib/browser.mjs'
import { assertMatches, runPreCheck, shown } from './lib/precheck-page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const distDir = process.env.TESK_FRONTEND_DIST || path.resolve(here, '../../frontend/dist')
const PASSWORD = `Pw ${randomBytes(6).toString('hex')}`

let browser
let server
let tmpDir
let env
let closedPort

// A loopback port nobody listens on: bound, noted, released.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

before(async () => {
  assertCliExists()
  assert.ok(existsSync(path.join(distDir, 'index.html')), `no built page in ${distDir}: run npm run build in frontend`)
  tmpDir = mkdtempSync(path.join(os.tmpdir(), 'tesk-e2e-precheck-lo-'))
  env = {
    ...process.env,
    TESK_ACCOUNTS_FILE: path.join(tmpDir, 'accounts.json'),
    TESK_KNOWN_HOSTS: path.join(tmpDir, 'known_hosts'),
    TMPDIR: tmpDir,
  }
  await addAccount(env, 'alice', 'Administrator', PASSWORD)
  closedPort = await freePort()
  server = await serveFolder(distDir)
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await server?.close()
  if (tmpDir) rmSync(tmpDir, { recursive: true, force: true })
})

describe('pre-check view, servers refusing the connection', () => {
  test('the picked servers come back as failure records, shown as such with the clock result and the summary, in both languages', async (t) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } })
    t.after(() => context.close())
    const calls = []
    await context.exposeFunction('__teskTestBridge', async (name, argsJson) => {
      const entry = { name, args: JSON.parse(argsJson), answer: null }
      calls.push(entry)
      entry.answer = await callCli(env, name, argsJson)
      return entry.answer
    })
    await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()))
    const page = await context.newPage()
    const problems = []
    page.on('pageerror', (e) => problems.push(e.message))
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
    await page.goto(server.url)
    await page.fill('#username', 'alice')
    await page.fill('#password', PASSWORD)
    await page.click('[data-testid="login-submit"]')
    await page.waitForSelector('[data-testid="config-input"]')

    const fields = { 'newIPs-cm': '127.0.0.1', 'newIPs-sbc': '127.0.0.1', 'newIPs-proxy': '127.0.0.1', 'internalIPs-hub': '127.0.0.2' }
    for (const member of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) {
      fields[`${member}-sshPort`] = String(closedPort)
      fields[`${member}-sshPassword`] = `not used ${member}`
    }
    for (const [key, value] of Object.entries(fields)) await page.fill(`[data-testid="field-${key}"]`, value)

    await page.click('[data-testid="nav-precheck"]')
    await page.waitForSelector('[data-testid="precheck-view"]', { state: 'visible' })
    await page.uncheck('[data-testid="precheck-pick-SBC"]')
    const { sent, answer } = await runPreCheck(page, calls)
    assert.deepEqual(Object.keys(sent), ['CM', 'Proxy', 'Hub'])
    assert.equal(sent.Hub.jumpHost.sshPort, closedPort)
    assert.equal(answer.success, false)
    assert.equal(answer.summary, '0/3 servers passed pre-check')
    for (const label of ['CM', 'Proxy', 'Hub']) assert.deepEqual(answer.servers[label].items, [], label)
    assert.equal(answer.timeSync.items.length, 3)

    const view = await shown(page)
    assertMatches(view, answer)
    for (const label of ['CM', 'Proxy', 'Hub']) assert.equal(view.servers[label].unreachable, 'Could not connect to this server; no check ran.')
    assert.equal(await page.locator('[data-testid="precheck-time-Hub"][data-failed="true"]').count(), 1)
    assert.match(await page.textContent('[data-testid="precheck-overall"]'), /Pre-check did not pass/)

    await page.click('[data-testid="locale-toggle"]')
    assert.equal((await page.textContent('[data-testid="nav-precheck"]')).trim(), '预检查')
    assert.equal((await page.textContent('[data-testid="precheck-server-CM"] [data-testid="precheck-unreachable"]')).trim(), '无法连接到该服务器，未执行任何检查。')
    assert.match(await page.textContent('[data-testid="precheck-overall"]'), /预检查未通过/)
    assert.equal(await page.textContent('[data-testid="precheck-summary"]'), '0/3 servers passed pre-check')
    assert.deepEqual(problems, [])
  })
})
