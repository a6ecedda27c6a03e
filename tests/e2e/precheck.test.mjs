// The pre-check view of the built page in a real Chromium, against the real backend (each page
// call is one run of the command-line program) and the simulated cluster.
// Run under /tmp/tesk-sim.lock (npm run test:cluster does).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveFolder } from './lib/static-server.mjs'
import { addAccount, assertCliExists, callCli } from './lib/cli-backend.mjs'
import { launchChromium } from './lib/browser.mjs'
import { simKnob, simReady, simReset } from './lib/sim.mjs'
import { assertMatches, LABELS, runPreCheck, shown } from './lib/precheck-page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const distDir = process.env.TESK_FRONTEND_DIST || path.resolve(here, '../../frontend/dist')
const PASSWORD = `Pw ${randomBytes(6).toString('hex')}`

let browser
let server
let tmpDir
let env
let sim

before(async () => {
  assertCliExists()
  assert.ok(existsSync(path.join(distDir, 'index.html')), `no built page in ${distDir}: run npm run build in frontend`)
  tmpDir = mkdtempSync(path.join(os.tmpdir(), 'tesk-e2e-precheck-'))
  env = {
    ...process.env,
    TESK_ACCOUNTS_FILE: path.join(tmpDir, 'accounts.json'),
    TESK_KNOWN_HOSTS: path.join(tmpDir, 'known_hosts'),
    TMPDIR: tmpDir,
  }
  await addAccount(env, 'alice', 'Administrator', PASSWORD)
  sim = simReady()
  server = await serveFolder(distDir)
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await server?.close()
  if (sim) simReset()
  if (tmpDir) {
    // Nothing the run left behind may hold a password of the cluster.
    const secrets = Object.values(sim?.servers ?? {}).map((s) => s.password).filter(Boolean)
    for (const file of readdirSync(tmpDir, { recursive: true })) {
      let text = ''
      try {
        text = readFileSync(path.join(tmpDir, String(file)), 'utf8')
      } catch {
        continue
      }
      for (const secret of secrets) assert.ok(!text.includes(secret), `${file} holds a cluster password`)
    }
    rmSync(tmpDir, { recursive: true, force: true })
  }
})

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } })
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
  await page.waitForSelector('[data-testid="login-page"]')
  await page.fill('#username', 'alice')
  await page.fill('#password', PASSWORD)
  await page.click('[data-testid="login-submit"]')
  await page.waitForSelector('[data-testid="config-input"]')
  return { context, page, calls, problems }
}

// The form is where the pre-check takes its servers from: new addresses, ports, users and
// passwords (the old addresses do not matter to it).
async function fillForm(page) {
  const s = sim.servers
  const values = {
    'newIPs-cm': s.cm.newPublicIP,
    'newIPs-sbc': s.sbc.newPublicIP,
    'newIPs-proxy': s.proxy.newPublicIP,
    'internalIPs-hub': s.hub.privateIP,
  }
  for (const [label, member] of [['cm', 'cmServer'], ['sbc', 'sbcServer'], ['proxy', 'proxyServer'], ['hub', 'hubServer']]) {
    values[`${member}-sshPort`] = String(s[label].sshPort)
    values[`${member}-sshUser`] = s[label].user
    values[`${member}-sshPassword`] = s[label].password
  }
  for (const [key, value] of Object.entries(values)) await page.fill(`[data-testid="field-${key}"]`, value)
}

describe('pre-check view', () => {
  test('checks all four servers (the Hub through the SBC) and shows each table, the clock and the summary; a stopped sshd shows as that server\'s failure', async (t) => {
    const { context, page, calls, problems } = await openPage()
    t.after(() => context.close())
    await fillForm(page)
    await page.click('[data-testid="nav-precheck"]')
    await page.waitForSelector('[data-testid="precheck-view"]', { state: 'visible' })
    assert.equal(await page.isVisible('[data-testid="config-input"]'), false)
    assert.equal(await page.locator('[data-testid="precheck-no-password"]').count(), 0)

    const { sent, answer } = await runPreCheck(page, calls)
    assert.deepEqual(Object.keys(sent), LABELS)
    assert.deepEqual(LABELS.map((l) => sent[l].publicIP), [sim.servers.cm.newPublicIP, sim.servers.sbc.newPublicIP, sim.servers.proxy.newPublicIP, ''])
    assert.equal(sent.Hub.privateIP, sim.servers.hub.privateIP)
    assert.equal(sent.Hub.jumpHost.publicIP, sim.servers.sbc.newPublicIP)

    // Every server was reached and checked in full.
    for (const label of LABELS) assert.equal(answer.servers[label].items.length, 19, label)
    const passed = LABELS.filter((l) => answer.servers[l].success).length
    assert.equal(answer.summary, `${passed}/4 servers passed pre-check`)
    const view = await shown(page)
    assertMatches(view, answer)
    for (const label of LABELS) assert.equal(view.servers[label].unreachable, null, label)
    assert.equal(await page.locator('[data-testid="precheck-timesync"] tbody tr').count(), 4)

    // An item's output on demand, as the server printed it (check 2: the kernel release).
    const kernel = answer.servers.Hub.items.find((i) => i.id === 2)
    assert.equal(kernel.status, 'info')
    await page.click('[data-testid="precheck-toggle-Hub-2"]')
    assert.equal(await page.textContent('[data-testid="precheck-output-Hub-2"]'), kernel.output)
    await page.click('[data-testid="precheck-toggle-Hub-2"]')
    assert.equal(await page.locator('[data-testid="precheck-output-Hub-2"]').count(), 0)

    // Back to the form and again: the form still holds what was typed.
    await page.click('[data-testid="nav-ipchange"]')
    assert.equal(await page.inputValue('[data-testid="field-newIPs-cm"]'), sim.servers.cm.newPublicIP)
    await page.click('[data-testid="nav-precheck"]')

    simKnob('sshd', 'proxy', 'stop')
    try {
      const second = await runPreCheck(page, calls)
      const proxy = second.answer.servers.Proxy
      assert.deepEqual([proxy.success, proxy.items, proxy.totalItems], [false, [], 0])
      assert.equal(second.answer.success, false)
      const others = ['CM', 'SBC', 'Hub'].filter((l) => second.answer.servers[l].success).length
      assert.equal(second.answer.summary, `${others}/4 servers passed pre-check`)
      const after = await shown(page)
      assertMatches(after, second.answer)
      assert.equal(after.servers.Proxy.unreachable, 'Could not connect to this server; no check ran.')
      assert.equal(after.overall, 'false')
      assert.match(await page.textContent('[data-testid="precheck-overall"]'), /Pre-check did not pass/)
      const proxyTime = second.answer.timeSync.items.find((i) => i.serverType === 'Proxy')
      assert.notEqual(proxyTime.error, '')
      assert.equal(await page.getAttribute('[data-testid="precheck-time-Proxy"]', 'data-failed'), 'true')
    } finally {
      simKnob('sshd', 'proxy', 'start')
    }
    assert.deepEqual(problems, [])
  })
})
