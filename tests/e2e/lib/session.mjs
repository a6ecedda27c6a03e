// What every browser test against the real backend sets up: a scratch folder with its own
// accounts file, known-hosts store and journal folder, one account, Chromium, and the page in one
// of two ways: served by the program itself (`served`: `tesk-ipchange serve`, the page's calls
// over its WebSocket), or the built page served on loopback with every call one run of the
// command-line program. Also the checks that end a run.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveFolder } from './static-server.mjs'
import { addAccount, assertCliExists, callCli } from './cli-backend.mjs'
import { launchChromium } from './browser.mjs'
import { startServed } from './served.mjs'

export const distDir = process.env.TESK_FRONTEND_DIST || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/dist')

// `prefix` names the scratch folder; `password` defaults to a fresh one with a blank inside, so
// "as typed" matters. `served` ({wrapper}) starts the program serving its page.
export async function startSession({ prefix, username = 'alice', password = `Pw ${randomBytes(6).toString('hex')}`, served = null }) {
  assertCliExists()
  assert.ok(existsSync(path.join(distDir, 'index.html')), `no built page in ${distDir}: run npm run build in frontend`)
  const tmpDir = mkdtempSync(path.join(os.tmpdir(), prefix))
  const env = {
    ...process.env,
    TESK_ACCOUNTS_FILE: path.join(tmpDir, 'accounts.json'),
    TESK_KNOWN_HOSTS: path.join(tmpDir, 'known_hosts'),
    // The page's language, theme and form, which the program keeps.
    TESK_PREFERENCES_FILE: path.join(tmpDir, 'preferences.json'),
    // The change journals: the page asks for unfinished changes after every login.
    TESK_DATA_DIR: path.join(tmpDir, 'data'),
    TMPDIR: tmpDir,
  }
  await addAccount(env, username, 'Administrator', password)
  const program = served ? await startServed(env, { dir: tmpDir, wrapper: served.wrapper ?? [] }) : null
  const server = program ? null : await serveFolder(distDir)
  const browser = await launchChromium()
  return { tmpDir, env, server, program, browser, username, password }
}

// Closes what startSession opened. With `secrets`, first fails the run when any file left in
// the scratch folder holds one of them.
export async function endSession(session, { secrets = [] } = {}) {
  if (!session) return
  await session.browser?.close()
  await session.server?.close()
  const served = await session.program?.stop()
  try {
    // What the program printed stays on this machine's console only; it must hold no password either.
    if (served) assertNoSecretsInText('what serve printed', served.stdout + served.stderr, secrets)
    assertNoSecretsIn(session.tmpDir, secrets)
  } finally {
    rmSync(session.tmpDir, { recursive: true, force: true })
  }
}

function assertNoSecretsInText(what, text, secrets) {
  for (const secret of secrets.filter(Boolean)) assert.ok(!text.includes(secret), `${what} holds a cluster password`)
}

export function assertNoSecretsIn(dir, secrets) {
  const wanted = secrets.filter(Boolean)
  if (!wanted.length) return
  for (const file of readdirSync(dir, { recursive: true })) {
    let text = ''
    try {
      text = readFileSync(path.join(dir, String(file)), 'utf8')
    } catch {
      continue
    }
    for (const secret of wanted) assert.ok(!text.includes(secret), `${file} holds a cluster password`)
  }
}

// Fails unless the build answers each named operation (an empty call is refused for its
// arguments, never as unknown).
export async function assertOperations(session, operations) {
  for (const op of operations) {
    const answer = await callCli(session.env, op, '[]')
    assert.ok(answer.ok || !answer.payload.includes('unknown operation'), `${op} is not in this build`)
  }
}

// One isolated browser context: its own local storage and colour scheme, and a log of what the
// page asked the backend (`calls`: name, args and, once answered, {ok, payload}) and of its errors
// and failed requests (`problems`). With the served page the log is read from the WebSocket's
// frames; otherwise `options()` is read at each call, for the dialog path and a wrapper program of
// the moment. Nothing but our own server may be reached.
// A test that opens the console again begins a new change, and a cluster takes no new change
// while one is unfinished: what an earlier test left unfinished is closed first, as the
// operator's Discard in the resume box closes it.
export async function discardUnfinished(session) {
  // A page just closed lets go of its change a moment later.
  let changes = []
  for (let i = 0; i < 50; i++) {
    const open = await callCli(session.env, 'UnfinishedChanges', '[]')
    assert.ok(open.ok, `UnfinishedChanges: ${open.payload}`)
    changes = JSON.parse(open.payload)
    if (!changes.some((c) => c.heldBy)) break
    await new Promise((resolve) => setTimeout(resolve, 200))
  }
  for (const change of changes) {
    const closed = await callCli(session.env, 'DiscardChange', JSON.stringify([change.id]))
    assert.ok(closed.ok, `DiscardChange ${change.id}: ${closed.payload}`)
  }
}

// The page's reads and writes of its preferences, and its header's version, go on beside
// whatever a test does; the calls a test looks at are those of the flow it drives.
const PREFERENCE_CALLS = new Set(['GetPreferences', 'SavePreferences', 'GetProgramVersion'])

// The program's preferences file of the session as it now stands, or null when there is none.
export function keptPreferences(session) {
  try {
    return JSON.parse(readFileSync(session.env.TESK_PREFERENCES_FILE, 'utf8'))
  } catch {
    return null
  }
}

// Waits until the kept preference `key` is `want` (null: none kept); answers what is kept then.
export async function keptPreference(session, key, want, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = keptPreferences(session)?.[key] || null
    if (value === want || Date.now() > deadline) return value
    await new Promise((r) => setTimeout(r, 25))
  }
}

// Each page starts as a first start does, with no preferences kept by the program (as a new
// browser context has an empty storage), unless `keepPreferences`.
export async function openBridgedPage(session, { colorScheme = 'light', viewport = { width: 1280, height: 900 }, options = () => ({}), keepPreferences = false } = {}) {
  if (!keepPreferences && session.env.TESK_PREFERENCES_FILE) rmSync(session.env.TESK_PREFERENCES_FILE, { force: true })
  const context = await session.browser.newContext({ colorScheme, viewport })
  const calls = []
  if (!session.program) {
    await context.exposeFunction('__teskTestBridge', async (name, argsJson) => {
      const entry = { name, args: JSON.parse(argsJson), answer: null }
      if (!PREFERENCE_CALLS.has(name)) calls.push(entry)
      entry.answer = await callCli(session.env, name, argsJson, options(name))
      return entry.answer
    })
  }
  const base = session.program?.base ?? session.server.url
  await context.route('**/*', (route) => (route.request().url().startsWith(base) ? route.continue() : route.abort()))
  const page = await context.newPage()
  if (session.program) logSocketCalls(page, calls)
  const problems = []
  page.on('pageerror', (e) => problems.push(e.message))
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`))
  page.on('response', (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`))
  await page.goto(session.program?.url ?? session.server.url)
  await page.waitForSelector('[data-testid="login-page"]')
  return { context, page, calls, problems }
}

// The served page's calls as the page sent them on its WebSocket, each given its answer when the
// program's reply with the same identity arrives.
function logSocketCalls(page, calls) {
  const byId = new Map()
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => {
      const message = JSON.parse(String(payload))
      const entry = { name: message.name, args: message.args, answer: null }
      if (PREFERENCE_CALLS.has(entry.name)) return
      byId.set(message.id, entry)
      calls.push(entry)
    })
    socket.on('framereceived', ({ payload }) => {
      const reply = JSON.parse(String(payload))
      const entry = byId.get(reply.id)
      if (entry) entry.answer = { ok: reply.ok, payload: reply.payload }
    })
  })
}

export async function logIn(page, session) {
  await page.waitForSelector('[data-testid="login-page"]')
  await page.fill('#username', session.username)
  await page.fill('#password', session.password)
  await page.click('[data-testid="login-submit"]')
  await page.waitForSelector('[data-testid="config-input"]')
}

// The form's values for the simulated cluster, keyed as the form's fields are
// (`field-<key>`): addresses and domains of the three public servers, the Hub's inside address,
// and every server's login.
export function simFormValues(sim) {
  const s = sim.servers
  const values = {}
  for (const label of ['cm', 'sbc', 'proxy']) {
    values[`oldIPs-${label}`] = s[label].oldPublicIP
    values[`newIPs-${label}`] = s[label].newPublicIP
    values[`internalIPs-${label}`] = s[label].privateIP
    values[`domains-${label}`] = s[label].domain
  }
  values['internalIPs-hub'] = s.hub.privateIP
  for (const [label, member] of [['cm', 'cmServer'], ['sbc', 'sbcServer'], ['proxy', 'proxyServer'], ['hub', 'hubServer']]) {
    values[`${member}-sshPort`] = String(s[label].sshPort)
    values[`${member}-sshUser`] = s[label].user
    values[`${member}-sshPassword`] = s[label].password
  }
  return values
}

export const field = (key) => `[data-testid="field-${key}"]`

export async function fillForm(page, values) {
  for (const [key, value] of Object.entries(values)) await page.fill(field(key), value)
  return values
}

// The text of the message box once it shows, then closes it.
export async function messageBox(page, timeout = 120_000) {
  const box = await page.waitForSelector('[data-testid="message-box-text"]', { timeout })
  const text = await box.textContent()
  await page.click('[data-testid="message-box-ok"]')
  await page.waitForSelector('[data-testid="message-box"]', { state: 'detached' })
  return text
}

// The connection test against servers whose host keys the store does not hold yet: the page
// stops at each key not trusted yet and shows its fingerprint; this trusts each one as an
// operator does once the fingerprint is checked, and tests again until every server answers
// (the Hub's own key shows only once its jump host is trusted). Answers the last test's message.
export async function testConnectionsTrustingKeys(page, timeout = 120_000) {
  for (let round = 0; round < 4; round++) {
    await page.click('[data-testid="test-connections"]')
    const text = await messageBox(page, timeout)
    const pending = await page.$$('[data-testid="host-key-trust"]')
    if (pending.length === 0) return text
    for (const button of pending) {
      await button.click()
      await messageBox(page)
    }
    await page.waitForFunction(() => !document.querySelector('[data-testid="host-key-trust"]'), null, { timeout })
  }
  throw new Error('host keys were still not trusted after four connection tests')
}

// Every cluster password the simulated cluster hands out.
export const simSecrets = (sim) => [...Object.values(sim?.servers ?? {}).map((s) => s.password), sim?.mysqlRootPassword]
