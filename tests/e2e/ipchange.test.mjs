// The IP-change form and step console of the built page in a real Chromium, against the real
// backend (the page as the program serves it, `tesk-ipchange serve`) and the simulated cluster.
// Run under the cluster's lock: flock -o /tmp/tesk-sim.lock npm run test:cluster
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, rmSync } from 'node:fs'
import path from 'node:path'
import { simKnob, simReady, simReset } from './lib/sim.mjs'
import { assertOperations, discardUnfinished, endSession, field, fillForm, keptPreferences, logIn as logInAs, messageBox, openBridgedPage, simFormValues, simSecrets, startSession, testConnectionsTrustingKeys } from './lib/session.mjs'

let session
let sim
let dialogPath = ''
// What the program's file dialog "chooses" from now on ('' cancels it).
const chosenInDialog = (chosen) => {
  session.program.choose(chosen)
  return chosen
}

before(async () => {
  session = await startSession({ prefix: 'tesk-e2e-ipchange-', served: {} })
  sim = simReady()
  await assertOperations(session, ['GetClusterName', 'ExecuteBackupStep'])
})

after(async () => {
  if (sim) simReset()
  // Nothing the run left behind may hold a password of the cluster.
  await endSession(session, { secrets: simSecrets(sim) })
})

const logIn = (page) => logInAs(page, session)

async function openPage({ colorScheme = 'light' } = {}) {
  await discardUnfinished(session)
  const opened = await openBridgedPage(session, { colorScheme })
  await logIn(opened.page)
  return opened
}

const fillFromSim = (page) => fillForm(page, simFormValues(sim))

const formValues = (page) =>
  page.$$eval('[data-testid="config-input"] input', (inputs) =>
    Object.fromEntries(inputs.map((i) => [i.dataset.testid.replace('field-', ''), i.type === 'checkbox' ? i.checked : i.value])),
  )

const statuses = (page, phase) =>
  page.$$eval(`[data-testid="phase-panel-${phase}"] tr[data-status]`, (rows) => rows.map((r) => [r.dataset.testid.replace('step-', ''), r.dataset.status]))

describe('configuration form', () => {
  test('a fresh start shows the defaults, Next Step disabled, in a page marked English', async () => {
    const { context, page, calls, problems } = await openPage()
    const values = await formValues(page)
    assert.equal(Object.keys(values).length, 37)
    for (const [key, value] of Object.entries(values)) {
      const expected = key.endsWith('sshPort') ? '1022' : key.endsWith('sshUser') ? 'velmora' : key.endsWith('allowOlderAlgorithms') ? false : ''
      assert.equal(value, expected, key)
    }
    assert.equal(await page.isDisabled('[data-testid="next-step"]'), true)
    assert.equal(await page.getAttribute('html', 'lang'), 'en')
    await page.click('[data-testid="locale-toggle"]')
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN')
    assert.equal((await page.textContent('[data-testid="next-step"]')).trim(), '下一步')
    assert.deepEqual(calls.map((c) => c.name), ['Login', 'UnfinishedChanges'])
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('the connection test reaches all four servers, then names the Hub when the SBC cannot reach it', async () => {
    const { context, page, calls } = await openPage()
    await fillFromSim(page)
    assert.equal(await page.isDisabled('[data-testid="next-step"]'), false)
    // A store that knows no key yet: the first test sends no password anywhere and shows each
    // key to trust (the Hub's only once the SBC's is trusted).
    await page.click('[data-testid="test-connections"]')
    assert.equal(await page.isDisabled('[data-testid="test-connections"]'), true)
    assert.match(await messageBox(page), /Success: 0\/4\nFailed: 4\/4/)
    const firstUse = await page.$$eval('[data-testid^="host-key-"][data-status]', (items) => items.map((li) => [li.dataset.testid, li.dataset.status]))
    assert.deepEqual(firstUse, [
      ['host-key-CM', 'unknown'],
      ['host-key-SBC', 'unknown'],
      ['host-key-Proxy', 'unknown'],
      ['host-key-Hub', 'unknown'],
    ])
    assert.match(await page.textContent('[data-testid="host-key-CM"] [data-testid="host-key-offered"]'), /SHA256:/)
    assert.equal(await testConnectionsTrustingKeys(page), 'Connection Test Complete!\n\nSuccess: 4/4\nFailed: 0/4\n\nAll servers connected successfully! ✅')
    const tests = calls.filter((c) => c.name === 'TestSSHConnection').slice(-4)
    assert.deepEqual(tests.map((c) => [c.args[0].type, c.args[0].publicIP]), [
      ['cm', sim.servers.cm.newPublicIP],
      ['sbc', sim.servers.sbc.newPublicIP],
      ['proxy', sim.servers.proxy.newPublicIP],
      ['hub', ''],
    ])
    assert.equal(tests[3].args[0].jumpHost.publicIP, sim.servers.sbc.newPublicIP)
    assert.equal(tests[3].args[0].privateIP, sim.servers.hub.privateIP)

    simKnob('link', 'sbc-hub', 'cut')
    try {
      await page.click('[data-testid="test-connections"]')
      const text = await messageBox(page)
      const hubError = JSON.parse(calls.filter((c) => c.name === 'TestSSHConnection').at(-1).answer.payload).error
      assert.ok(hubError !== '', 'the Hub fails with an error')
      assert.equal(text, `Connection Test Complete!\n\nSuccess: 3/4\nFailed: 1/4\n\nFailed Servers:\n- Hub: ${hubError}`)
    } finally {
      simKnob('link', 'sbc-hub', 'restore')
    }
    await context.close()
  })

  test('export, re-import and a restart of the page bring back everything but the passwords', async () => {
    const { context, page } = await openPage()
    const typed = await fillFromSim(page)
    dialogPath = chosenInDialog(path.join(session.tmpDir, 'saved-config.json'))
    await page.click('[data-testid="export-config"]')
    assert.equal(await messageBox(page), 'Configuration saved!')
    const saved = readFileSync(dialogPath, 'utf8')
    const parsed = JSON.parse(saved)
    assert.equal(saved, JSON.stringify(parsed, null, 2), 'pretty-printed with two blanks, no final line break')
    assert.deepEqual(Object.keys(parsed), ['cmServer', 'sbcServer', 'proxyServer', 'hubServer', 'oldIPs', 'newIPs', 'domains', 'internalIPs', 'clusterName', 'mysqlPassword'])
    for (const member of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) assert.equal(parsed[member].sshPassword, '')
    assert.equal(parsed.cmServer.sshPort, 1022)
    assert.equal(parsed.domains.sbc, sim.servers.sbc.domain)

    // Change the form, then load the file back: the file's values return, passwords empty.
    await page.fill(field('domains-cm'), 'changed.example.com')
    await page.fill(field('cmServer-sshPort'), '2222')
    await page.click('[data-testid="import-config"]')
    assert.equal(await messageBox(page), 'Configuration imported successfully!')
    const expected = Object.fromEntries(Object.entries(typed).map(([k, v]) => [k, k.endsWith('sshPassword') ? '' : v]))
    const afterImport = await formValues(page)
    for (const [key, value] of Object.entries(expected)) assert.equal(afterImport[key], value, key)
    assert.equal(await page.isDisabled('[data-testid="next-step"]'), true)

    // A cancelled open dialog changes nothing and says nothing.
    dialogPath = chosenInDialog('')
    await page.fill(field('domains-cm'), 'kept.example.com')
    await page.click('[data-testid="import-config"]')
    await page.waitForTimeout(1500)
    assert.equal(await page.isVisible('[data-testid="message-box"]'), false)
    assert.equal(await page.inputValue(field('domains-cm')), 'kept.example.com')

    // A restart of the page: everything but the passwords comes back from local storage.
    for (const member of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) await page.fill(field(`${member}-sshPassword`), typed[`${member}-sshPassword`])
    await page.reload()
    await logIn(page)
    const afterRestart = await formValues(page)
    for (const [key, value] of Object.entries({ ...expected, 'domains-cm': 'kept.example.com' })) assert.equal(afterRestart[key], value, key)
    // The form is kept by the program (its preferences file), never with a password.
    const stored = keptPreferences(session)?.form ?? ''
    assert.ok(stored.includes('kept.example.com'), stored)
    for (const s of Object.values(sim.servers)) assert.ok(!stored.includes(s.password))
    await context.close()
  })
})

describe('step console', () => {
  async function enterConsole(page) {
    await fillFromSim(page)
    await page.click('[data-testid="next-step"]')
    await page.waitForSelector('[data-testid="console"]', { timeout: 120_000 })
  }

  test('discovery on entry fills the record; a CM without its cluster folder shows the failure and the hint', async () => {
    const { context, page, calls } = await openPage()
    rmSync(session.env.TESK_PREFERENCES_FILE, { force: true })
    await page.reload()
    await logIn(page)
    await enterConsole(page)
    assert.deepEqual(calls.filter((c) => c.name.startsWith('Get') || c.name === 'ResolveClusterFiles').map((c) => c.name), [
      'GetClusterName',
      'GetMySQLPassword',
      'GetCMVersion',
      'ResolveClusterFiles',
    ])
    let kept = ''
    for (const deadline = Date.now() + 5000; !kept.includes(sim.clusterName) && Date.now() < deadline; ) {
      kept = keptPreferences(session)?.form ?? ''
      await new Promise((r) => setTimeout(r, 25))
    }
    const copy = JSON.parse(kept)
    assert.equal(copy.clusterName, sim.clusterName)
    assert.equal(copy.cmVersion, sim.cmVersion)
    assert.equal(copy.clusterSBCFile, sim.sbcIniFile)
    assert.equal(copy.clusterProxyFile, sim.proxyIniFile)
    // The program keeps no key that names a password.
    assert.equal(copy.mysqlPassword, undefined)
    await context.close()

    // A CM without a cluster folder: the first discovery call fails.
    simKnob('exec', 'cm', 'rm', '-rf', `/home/clusters/${sim.clusterName}`)
    try {
      const second = await openPage()
      rmSync(session.env.TESK_PREFERENCES_FILE, { force: true })
      await second.page.reload()
      await logIn(second.page)
      await fillFromSim(second.page)
      await second.page.click('[data-testid="next-step"]')
      const text = await messageBox(second.page)
      assert.match(text, /^Configuration validation failed: .+\n\nPlease manually click the "Fetch Cluster Name" and "Fetch MySQL Password" buttons$/s)
      assert.deepEqual(second.calls.filter((c) => c.name.startsWith('Get')).map((c) => c.name), ['GetClusterName'])
      assert.equal(await second.page.isVisible('[data-testid="config-input"]'), true)
      await second.context.close()
    } finally {
      simReset()
    }
  })

  test('a run-all of phase 1 with the SBC unreachable still runs every other step; Details show the outcome', async () => {
    const { context, page, calls } = await openPage()
    await enterConsole(page)
    simKnob('sshd', 'sbc', 'stop')
    try {
      await page.click('[data-testid="phase-panel-1"] [data-testid="execute-all"]')
      await page.waitForFunction(
        () => document.querySelector('[data-testid="phase-panel-1"] [data-testid="execute-all"]').textContent.trim() === 'Execute All',
        null,
        { timeout: 300_000 },
      )
    } finally {
      simKnob('sshd', 'sbc', 'start')
    }
    assert.deepEqual(
      calls.filter((c) => c.name === 'ExecuteBackupStep').map((c) => c.args[1]),
      ['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8'],
    )
    assert.deepEqual(await statuses(page, 1), [
      ['1.1', 'success'],
      ['1.2', 'success'],
      ['1.3', 'failed'],
      ['1.4', 'success'],
      ['1.5', 'success'],
      ['1.6', 'success'],
      ['1.7', 'success'],
      ['1.8', 'success'],
    ])

    const answerOf = (id) => JSON.parse(calls.filter((c) => c.name === 'ExecuteBackupStep' && c.args[1] === id).at(-1).answer.payload)
    const failed = answerOf('1.3')
    await page.click('[data-testid="step-1.3"] [data-testid="details"]')
    assert.equal((await page.textContent('[data-testid="details-status"]')).trim(), '❌ Failed')
    // The backend's fixed Chinese words read in English, with the original beside them.
    assert.equal(failed.message, 'SSH 连接失败')
    assert.equal((await page.textContent('[data-testid="details-message"]')).trim(), 'SSH connection failed')
    assert.equal((await page.textContent('[data-testid="details-message-original"]')).trim(), `(${failed.message})`)
    assert.equal(await page.textContent('[data-testid="details-error"]'), failed.error)
    assert.equal((await page.textContent('[data-testid="details-duration"]')).trim(), `Duration: ${failed.duration.toFixed(2)} seconds`)
    await page.click('[data-testid="details-close"]')

    // An output of blanks alone gets no box; one with text shows it as it came.
    const succeeded = ['1.1', '1.2', '1.4', '1.5', '1.6', '1.7', '1.8']
    const blank = succeeded.find((id) => answerOf(id).output !== '' && answerOf(id).output.trim() === '')
    if (blank) {
      await page.click(`[data-testid="step-${blank}"] [data-testid="details"]`)
      await page.waitForSelector('[data-testid="details-dialog"]')
      assert.equal(await page.isVisible('[data-testid="details-output"]'), false)
      await page.click('[data-testid="details-close"]')
    }
    const withOutput = succeeded.find((id) => answerOf(id).output.trim() !== '')
    if (withOutput) {
      await page.click(`[data-testid="step-${withOutput}"] [data-testid="details"]`)
      assert.equal(await page.textContent('[data-testid="details-output"]'), answerOf(withOutput).output)
      assert.equal((await page.textContent('[data-testid="details-command"]')).trim(), answerOf(withOutput).command)
      assert.equal((await page.textContent('[data-testid="details-status"]')).trim(), '✅ Success')
      await page.click('[data-testid="details-close"]')
    }
    await context.close()
  })

  test('a step started by its own button is not sent again by Execute All, and Stop ends the run-all after it', async () => {
    const { context, page, calls, problems } = await openPage()
    await enterConsole(page)
    await page.click('[data-testid="phase-5"]')
    const panel = '[data-testid="phase-panel-5"]'
    // 5.1 pauses a few seconds after its restart, so the run-all reaches it while it still runs.
    await page.click(`${panel} [data-testid="step-5.1"] [data-testid="execute"]`)
    await page.waitForSelector(`${panel} [data-testid="step-5.1"][data-status="running"]`)
    await page.click(`${panel} [data-testid="execute-all"]`)
    await page.click(`${panel} [data-testid="stop"]`)
    assert.equal((await page.textContent(`${panel} [data-testid="stop"]`)).trim(), 'Stopping after this step…')
    await page.waitForFunction((p) => document.querySelector(`${p} [data-testid="execute-all"]`).textContent.trim() === 'Execute All', panel, { timeout: 120_000 })
    assert.deepEqual(calls.filter((c) => c.name === 'ExecuteRestartStep').map((c) => c.args[1]), ['5.1'])
    const shown = await statuses(page, 5)
    assert.equal(shown[0][1], JSON.parse(calls.find((c) => c.name === 'ExecuteRestartStep').answer.payload).success ? 'success' : 'failed')
    assert.deepEqual(shown.slice(1).map(([, status]) => status), Array(7).fill('pending'))
    assert.deepEqual(problems, [])
    await context.close()
  })
})
