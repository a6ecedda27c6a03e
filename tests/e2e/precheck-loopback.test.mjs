// The pre-check view of the built page in a real Chromium against the real backend, with
// servers that refuse the connection (a closed port on loopback): no simulated cluster needed.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import { assertMatches, runPreCheck, shown } from './lib/precheck-page.mjs'
import { endSession, fillForm, logIn, openBridgedPage, startSession } from './lib/session.mjs'

let session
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
  session = await startSession({ prefix: 'tesk-e2e-precheck-lo-' })
  closedPort = await freePort()
})

after(() => endSession(session))

describe('pre-check view, servers refusing the connection', () => {
  test('the picked servers come back as failure records, shown as such with the clock result and the summary, in both languages', async (t) => {
    const { context, page, calls, problems } = await openBridgedPage(session)
    t.after(() => context.close())
    await logIn(page, session)

    const fields = { 'newIPs-cm': '127.0.0.1', 'newIPs-sbc': '127.0.0.1', 'newIPs-proxy': '127.0.0.1', 'internalIPs-hub': '127.0.0.2' }
    for (const member of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) {
      fields[`${member}-sshPort`] = String(closedPort)
      fields[`${member}-sshPassword`] = `not used ${member}`
    }
    await fillForm(page, fields)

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
    // Each unreachable server says why, in the words of the clock check that tried it too.
    for (const label of ['CM', 'Proxy', 'Hub']) {
      const box = `[data-testid="precheck-server-${label}"] [data-testid="precheck-unreachable"]`
      assert.equal((await page.textContent(`${box} p`)).trim(), 'Could not connect to this server; no check ran.')
      const reason = answer.timeSync.items.find((i) => i.serverType === label).error
      assert.ok(reason !== '', label)
      assert.equal(await page.textContent(`${box} [data-testid="precheck-unreachable-reason"]`), reason)
    }
    assert.equal(await page.locator('[data-testid="precheck-time-Hub"][data-failed="true"]').count(), 1)
    assert.match(await page.textContent('[data-testid="precheck-overall"]'), /Pre-check did not pass/)

    await page.click('[data-testid="locale-toggle"]')
    assert.equal((await page.textContent('[data-testid="nav-precheck"]')).trim(), '预检查')
    assert.equal((await page.textContent('[data-testid="precheck-server-CM"] [data-testid="precheck-unreachable"] p')).trim(), '无法连接到该服务器，未执行任何检查。')
    assert.match(await page.textContent('[data-testid="precheck-overall"]'), /预检查未通过/)
    assert.equal(await page.textContent('[data-testid="precheck-summary"]'), '0/3 servers passed pre-check')
    assert.deepEqual(problems, [])
  })
})
