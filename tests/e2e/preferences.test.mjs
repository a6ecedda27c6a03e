// The page's preferences as the program keeps them: the served page's browser storage belongs to
// an address whose port is new each start, so the language, the theme and the form (without its
// passwords) must come back from the program's own file when it serves again on another port.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { endSession, field, keptPreference, logIn, openBridgedPage, startSession } from './lib/session.mjs'
import { startServed } from './lib/served.mjs'

let session

before(async () => {
  session = await startSession({ prefix: 'tesk-e2e-preferences-', served: {} })
})

after(() => endSession(session))

const CM_ADDRESS = '198.51.100.23'
const CM_PASSWORD = `cm pw ${process.pid}`

test('language, theme and form are kept across a restart on a new port, the password is not', async () => {
  const first = await openBridgedPage(session, { colorScheme: 'light' })
  await first.page.click('[data-testid="locale-toggle"]')
  await first.page.click('[data-testid="theme-toggle"]')
  assert.equal(await keptPreference(session, 'language', 'zh'), 'zh')
  assert.equal(await keptPreference(session, 'theme', 'dark'), 'dark')
  await logIn(first.page, session)
  await first.page.fill(field('oldIPs-cm'), CM_ADDRESS)
  await first.page.fill(field('cmServer-sshPassword'), CM_PASSWORD)
  const deadline = Date.now() + 5000
  while (!String(readFileSync(session.env.TESK_PREFERENCES_FILE)).includes(CM_ADDRESS) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 25))
  }
  await first.context.close()
  const kept = String(readFileSync(session.env.TESK_PREFERENCES_FILE))
  assert.ok(kept.includes(CM_ADDRESS), kept)
  assert.ok(!kept.includes(CM_PASSWORD), 'the password reached the preferences file')

  const oldPort = session.program.port
  await session.program.stop()
  session.program = await startServed(session.env, { dir: session.tmpDir })
  assert.notEqual(session.program.port, oldPort)

  // A new browser context: nothing of the first page's storage comes along.
  const second = await openBridgedPage(session, { colorScheme: 'light', keepPreferences: true })
  const { page } = second
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark')
  assert.equal(await page.textContent('h1'), 'TESK更换公网IP')
  assert.equal(await page.evaluate(() => localStorage.length), 0)
  await logIn(page, session)
  assert.equal(await page.inputValue(field('oldIPs-cm')), CM_ADDRESS)
  assert.equal(await page.inputValue(field('cmServer-sshPassword')), '')
  assert.deepEqual(second.problems, [])
  await second.context.close()
})
