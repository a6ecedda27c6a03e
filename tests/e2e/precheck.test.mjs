// The pre-check view of the built page in a real Chromium, against the real backend (each page
// call is one run of the command-line program) and the simulated cluster.
// Run under the cluster's lock: flock -o /tmp/tesk-sim.lock npm run test:cluster
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { simKnob, simReady, simReset } from './lib/sim.mjs'
import { assertMatches, LABELS, runPreCheck, shown } from './lib/precheck-page.mjs'
import { endSession, fillForm as fillFields, logIn, openBridgedPage, simSecrets, startSession } from './lib/session.mjs'

let session
let sim

before(async () => {
  session = await startSession({ prefix: 'tesk-e2e-precheck-' })
  sim = simReady()
})

after(async () => {
  if (sim) simReset()
  // Nothing the run left behind may hold a password of the cluster.
  await endSession(session, { secrets: simSecrets(sim) })
})

async function openPage() {
  const opened = await openBridgedPage(session)
  await logIn(opened.page, session)
  return opened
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
  await fillFields(page, values)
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
      assert.equal(after.overall, 'false')
      assert.match(await page.textContent('[data-testid="precheck-overall"]'), /Pre-check did not pass/)
      const proxyTime = second.answer.timeSync.items.find((i) => i.serverType === 'Proxy')
      assert.notEqual(proxyTime.error, '')
      // The unreachable server says why: the clock check's error for it.
      const unreachable = '[data-testid="precheck-server-Proxy"] [data-testid="precheck-unreachable"]'
      assert.equal((await page.textContent(`${unreachable} p`)).trim(), 'Could not connect to this server; no check ran.')
      assert.equal(await page.textContent(`${unreachable} [data-testid="precheck-unreachable-reason"]`), proxyTime.error)
      assert.equal(await page.getAttribute('[data-testid="precheck-time-Proxy"]', 'data-failed'), 'true')
    } finally {
      simKnob('sshd', 'proxy', 'start')
    }
    assert.deepEqual(problems, [])
  })
})
