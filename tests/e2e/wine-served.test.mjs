// The Windows program serving its page, under Wine, driven from a real Chromium: login, the
// connection test of the four servers (the Hub through the SBC) and the validation, against the
// simulated cluster. scripts/windows/test.sh runs it in its own Wine prefix (WINEPREFIX), with
// TESK_WINDOWS_EXE naming the program; the cluster is up and as reset.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { launchChromium } from './lib/browser.mjs'
import { startServed } from './lib/served.mjs'
import { fillForm, logIn, messageBox, simFormValues, testConnectionsTrustingKeys } from './lib/session.mjs'
import { SIM_COMMAND, simStatus } from './lib/sim.mjs'

const exe = process.env.TESK_WINDOWS_EXE
const account = { username: 'operator', password: `Pw ${randomBytes(6).toString('hex')}` }
let dir
let program
let browser

// The account goes where the Windows program keeps it (%APPDATA%), its password on standard input.
function addAccount() {
  return new Promise((resolve, reject) => {
    const child = spawn('wine', [exe, 'account', 'add', account.username, '--role', 'Administrator'], { stdio: ['pipe', 'ignore', 'pipe'] })
    let err = ''
    child.stderr.on('data', (d) => (err += d))
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`account add under Wine exited ${code}: ${err}`))))
    child.stdin.end(`${account.password}\n`)
  })
}

before(async () => {
  assert.ok(exe && process.env.WINEPREFIX, 'run by scripts/windows/test.sh (TESK_WINDOWS_EXE, WINEPREFIX)')
  dir = mkdtempSync(path.join(os.tmpdir(), 'tesk-e2e-wine-served-'))
  await addAccount()
  // The DNS names of the cluster for the program, as on the operator's network.
  program = await startServed(process.env, { dir, program: exe, wrapper: [SIM_COMMAND, 'with-hosts', 'wine'], timeoutMs: 60_000 })
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  const end = await program?.stop()
  if (end) console.log(`serve under Wine ended (${end.code ?? end.signal}); it wrote on stderr:\n${end.stderr}`)
  if (dir) rmSync(dir, { recursive: true, force: true })
})

test('under Wine: the served page logs in, reaches all four servers and validates them', async () => {
  const sim = simStatus()
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } })
  await context.route('**/*', (route) => (route.request().url().startsWith(program.base) ? route.continue() : route.abort()))
  const page = await context.newPage()
  const problems = []
  page.on('pageerror', (e) => problems.push(e.message))
  await page.goto(program.url)
  assert.equal(page.url(), program.base, 'the token stayed in the address bar')
  await logIn(page, account)
  await fillForm(page, simFormValues(sim))
  assert.equal(await testConnectionsTrustingKeys(page), 'Connection Test Complete!\n\nSuccess: 4/4\nFailed: 0/4\n\nAll servers connected successfully! ✅')
  await page.click('[data-testid="next-step"]')
  await page.waitForSelector('[data-testid="console"]', { timeout: 120_000 })
  await page.click('[data-testid="phase-7"]')
  await page.click('[data-testid="start-validation"]')
  await page.waitForSelector('[data-testid="validation-summary"]', { timeout: 300_000 })
  assert.equal((await page.textContent('[data-testid="validation-summary"]')).trim(), '✅ Validation completed: 4/4 servers passed')
  assert.deepEqual(problems, [])
  await context.close()
})
