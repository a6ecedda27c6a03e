// Phase 2 (DNS and clocks), the switch to the new addresses, the file and table viewer and the
// validation view with its saved report: the built page in a real Chromium, against the real
// backend (the page as the program serves it, `tesk-ipchange serve`) and the simulated cluster.
// Run under the cluster's lock: flock -o /tmp/tesk-sim.lock npm run test:cluster
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { SIM_COMMAND, simKnob, simReady, simReset } from './lib/sim.mjs'
import { assertOperations, discardUnfinished, endSession, field, fillForm, logIn, messageBox, openBridgedPage, simFormValues, simSecrets, startSession } from './lib/session.mjs'

const OPERATIONS = [
  'GetClusterName',
  'CheckAllDNS',
  'CheckTimeSync',
  'ExecuteServiceStep',
  'ExecuteConfigUpdate',
  'ExecuteDatabaseUpdate',
  'SwitchToNewIP',
  'GetConfigFile',
  'QueryDatabaseTable',
  'ExecuteRestartStep',
  'ExecuteWatchdogStep',
  'ValidateAllServers',
]

let session
let sim
let dialogPath = ''
// What the program's file dialog "chooses" from now on ('' cancels it).
const chosenInDialog = (chosen) => {
  session.program.choose(chosen)
  return chosen
}

before(async () => {
  // The cluster first: the program runs with its hosts file.
  sim = simReady()
  session = await startSession({ prefix: 'tesk-e2e-checks-', served: { wrapper: [SIM_COMMAND, 'with-hosts'] } })
  // Every operation these tests drive must be in the build: a missing one fails the run.
  await assertOperations(session, OPERATIONS)
})

after(async () => {
  if (sim) simReset()
  // Nothing the run left behind may hold a password of the cluster.
  await endSession(session, { secrets: simSecrets(sim) })
})

async function openPage() {
  await discardUnfinished(session)
  const opened = await openBridgedPage(session)
  await logIn(opened.page, session)
  return opened
}

const fillFromSim = (page) => fillForm(page, simFormValues(sim))

// Into the console: discovery on entry finds the cluster's values itself.
async function enterConsole(page) {
  await fillFromSim(page)
  await page.click('[data-testid="next-step"]')
  await page.waitForSelector('[data-testid="console"]', { timeout: 120_000 })
}

const text = async (page, selector) => (await page.textContent(selector)).trim()
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()))
const answerOf = (calls, name) => {
  const entry = calls.filter((c) => c.name === name).at(-1)
  assert.ok(entry, `${name} was called`)
  assert.ok(entry.answer.ok, `${name} answered: ${entry.answer.payload}`)
  return JSON.parse(entry.answer.payload)
}

// Waits until the n-th call of an operation has its answer.
async function answered(page, calls, name, n = 1, timeout = 120_000) {
  const end = Date.now() + timeout
  for (;;) {
    const done = calls.filter((c) => c.name === name && c.answer)
    if (done.length >= n) return done[n - 1].answer
    if (Date.now() > end) throw new Error(`no answer to ${name} #${n}`)
    await page.waitForTimeout(100)
  }
}

async function runStep(page, id) {
  await page.click(`[data-testid="step-${id}"] [data-testid="execute"]`)
  await page.waitForFunction(
    (sel) => ['success', 'failed'].includes(document.querySelector(sel)?.dataset.status),
    `[data-testid="step-${id}"]`,
    { timeout: 300_000 },
  )
  return page.getAttribute(`[data-testid="step-${id}"]`, 'data-status')
}

async function runAll(page, phase) {
  await page.click(`[data-testid="phase-${phase}"]`)
  await page.click(`[data-testid="phase-panel-${phase}"] [data-testid="execute-all"]`)
  await page.waitForFunction(
    (sel) => document.querySelector(sel).textContent.trim() === 'Execute All',
    `[data-testid="phase-panel-${phase}"] [data-testid="execute-all"]`,
    { timeout: 480_000 },
  )
}

describe('phase 2', () => {
  test('the three domains match under the cluster\'s hosts file; a stale name shows not matched', async () => {
    const { context, page, calls, problems } = await openPage()
    await enterConsole(page)
    await page.click('[data-testid="phase-2"]')
    await page.click('[data-testid="check-dns"]')
    await page.waitForSelector('[data-testid="dns-cm"]', { timeout: 60_000 })
    const answer = answerOf(calls, 'CheckAllDNS')
    assert.deepEqual(Object.keys(answer).sort(), ['cm', 'proxy', 'sbc'])
    // The boxes follow the answer's member order.
    const headings = await texts(page, '[data-testid="dns-heading"]')
    assert.deepEqual(headings, Object.keys(answer).map((k) => `${k.toUpperCase()} DNS Resolution`))
    assert.deepEqual(headings, ['CM DNS Resolution', 'PROXY DNS Resolution', 'SBC DNS Resolution'])
    for (const key of ['cm', 'sbc', 'proxy']) {
      const s = sim.servers[key]
      assert.equal(await text(page, `[data-testid="dns-${key}"] [data-testid="dns-verdict"]`), '✅ Matched')
      assert.equal(await text(page, `[data-testid="dns-${key}"] [data-testid="dns-domain"]`), s.domain)
      assert.equal(await text(page, `[data-testid="dns-${key}"] [data-testid="dns-expected"]`), `Expected IP: ${s.newPublicIP}`)
      assert.equal(await text(page, `[data-testid="dns-${key}"] [data-testid="dns-resolved"]`), `Resolved IP: ${s.newPublicIP}`)
    }
    assert.equal(await text(page, '[data-testid="firewall-warning"]'), '⚠ Please ensure the firewall rules for the new public IP are consistent with the old environment')

    // Back to the form, the SBC's name changed to one that still points at the old address.
    await page.click('[data-testid="back"]')
    await page.click('[data-testid="message-box-ok"]')
    await page.fill(field('domains-sbc'), 'stale.sbc.tesk.test')
    await page.click('[data-testid="next-step"]')
    await page.waitForSelector('[data-testid="console"]')
    await page.click('[data-testid="phase-2"]')
    // The earlier answer is still shown until the new one comes.
    assert.equal(await text(page, '[data-testid="dns-sbc"] [data-testid="dns-verdict"]'), '✅ Matched')
    await page.click('[data-testid="check-dns"]')
    await page.waitForFunction(() => document.querySelector('[data-testid="dns-sbc"]')?.dataset.match === 'false', null, { timeout: 60_000 })
    assert.equal(await text(page, '[data-testid="dns-sbc"] [data-testid="dns-verdict"]'), '❌ Not Matched')
    assert.equal(await text(page, '[data-testid="dns-sbc"] [data-testid="dns-domain"]'), 'stale.sbc.tesk.test')
    assert.equal(await text(page, '[data-testid="dns-sbc"] [data-testid="dns-resolved"]'), `Resolved IP: ${sim.servers.sbc.oldPublicIP}`)
    assert.equal(await text(page, '[data-testid="dns-cm"] [data-testid="dns-verdict"]'), '✅ Matched')
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('the clock check shows each server\'s time and fails with one clock 40 s ahead', async () => {
    const { context, page, calls, problems } = await openPage()
    await enterConsole(page)
    await page.click('[data-testid="phase-2"]')
    simKnob('clock', 'proxy', '40')
    try {
      await page.click('[data-testid="check-time"]')
      assert.equal(await text(page, '[data-testid="check-time"]'), 'Checking...')
      await page.waitForSelector('[data-testid="time-verdict"]', { timeout: 120_000 })
    } finally {
      simKnob('clock', 'proxy', '0')
    }
    const call = calls.find((c) => c.name === 'CheckTimeSync')
    assert.deepEqual(Object.keys(call.args[0]), ['vcm', 'sbc', 'proxy', 'hub'])
    const answer = answerOf(calls, 'CheckTimeSync')
    assert.ok(answer.maxDiff >= 40 && answer.maxDiff <= 45, `max diff ${answer.maxDiff}`)
    assert.equal(await text(page, '[data-testid="time-verdict"]'), `✗ Time out of sync (Max diff: ${answer.maxDiff}s)`)
    const rows = await page.$$eval('li[data-testid^="time-"]', (els) =>
      els.map((li) => [li.querySelector('[data-testid="time-name"]').textContent.trim(), li.querySelector('[data-testid="time-value"]').textContent.trim()]),
    )
    // In the form's order whatever order they answered in, each at the address it was reached at:
    // the Hub at its inside address.
    const timeOf = Object.fromEntries(answer.items.map((i) => [i.serverType, i.time]))
    assert.deepEqual(rows, [
      [`CM (${sim.servers.cm.newPublicIP})`, timeOf.vcm],
      [`SBC (${sim.servers.sbc.newPublicIP})`, timeOf.sbc],
      [`Proxy (${sim.servers.proxy.newPublicIP})`, timeOf.proxy],
      [`Hub (${sim.servers.hub.privateIP})`, timeOf.hub],
    ])
    for (const [, time] of rows) assert.match(time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)

    // The clock put right: in sync, and the Hub (reached through the SBC) still answers.
    await page.click('[data-testid="check-time"]')
    await page.waitForFunction(() => document.querySelector('[data-testid="time-verdict"]')?.textContent.includes('✓'), null, { timeout: 120_000 })
    const again = answerOf(calls, 'CheckTimeSync')
    assert.equal(await text(page, '[data-testid="time-verdict"]'), `✓ Time in sync (Max diff: ${again.maxDiff}s)`)

    // With only the CM answering nothing was compared: "not checked", in the backend's words, and
    // each server that did not answer with its own error.
    simKnob('sshd', 'sbc', 'stop')
    simKnob('sshd', 'proxy', 'stop')
    try {
      await page.click('[data-testid="check-time"]')
      await page.waitForFunction(() => document.querySelector('[data-testid="time-verdict"]')?.dataset.verdict === 'notChecked', null, { timeout: 120_000 })
    } finally {
      simKnob('sshd', 'sbc', 'start')
      simKnob('sshd', 'proxy', 'start')
    }
    const unchecked = answerOf(calls, 'CheckTimeSync')
    assert.equal(await text(page, '[data-testid="time-verdict"]'), '⚠ Time not checked')
    assert.equal(await text(page, '[data-testid="time-message"]'), unchecked.message)
    assert.match(unchecked.message, /^Time not checked: 1 of 4 servers answered/)
    for (const key of ['sbc', 'proxy', 'hub']) {
      const error = unchecked.items.find((i) => i.serverType === key).error
      assert.ok(error !== '', key)
      assert.equal(await text(page, `[data-testid="time-${key}"] [data-testid="time-error-text"]`), error)
    }
    assert.deepEqual(problems, [])
    await context.close()
  })
})

describe('phase 4', () => {
  test('the switch fails with the SBC\'s sshd stopped and keeps phase 4, then succeeds and opens phase 5', async () => {
    const { context, page, calls, problems } = await openPage()
    try {
      await enterConsole(page)
      await page.click('[data-testid="phase-4"]')
      assert.equal(await page.isVisible('[data-testid="switch-prompt-place"]'), false)
      await runStep(page, '4.5')
      await page.waitForSelector('[data-testid="switch-prompt-place"]')
      const lines = await texts(page, '[data-testid="switch-lines"] li')
      assert.deepEqual(lines, ['CM', 'SBC', 'Proxy'].map((l) => `${l}: ${sim.servers[l.toLowerCase()].oldPublicIP} → ${sim.servers[l.toLowerCase()].newPublicIP}`))

      simKnob('sshd', 'sbc', 'stop')
      try {
        await page.click('[data-testid="switch-confirm"]')
        const failure = await messageBox(page)
        assert.match(failure, /^IP switch failed: SBC 新 IP 连接失败: .+/s)
      } finally {
        simKnob('sshd', 'sbc', 'start')
      }
      assert.equal(await text(page, '[data-testid="current-step"]'), 'Current: 4 / 7')
      assert.equal(await page.isVisible('[data-testid="switch-prompt-place"]'), true)

      await page.click('[data-testid="switch-confirm"]')
      assert.equal(await messageBox(page), 'IP switched successfully! Subsequent operations will use the new IP')
      assert.equal(await text(page, '[data-testid="current-step"]'), 'Current: 5 / 7')
      await page.click('[data-testid="phase-4"]')
      assert.equal(await page.isVisible('[data-testid="switch-prompt-place"]'), false)
      assert.equal(calls.filter((c) => c.name === 'SwitchToNewIP').length, 2)
      assert.deepEqual(problems, [])
    } finally {
      await context.close()
      simReset()
    }
  })

  test('the viewer shows a rewritten file with the new address\'s lines marked, and a table queried again on its tab', async () => {
    const { context, page, calls, problems } = await openPage()
    try {
      await enterConsole(page)
      await page.click('[data-testid="phase-4"]')
      assert.equal(await runStep(page, '4.1'), 'success')
      assert.equal(await runStep(page, '4.5'), 'success')
      await page.click('[data-testid="open-viewer"]')
      await page.waitForSelector('[data-testid="viewer-dialog"]')
      // Discovery's cluster files are offered.
      const labels = await page.$$eval('[data-testid="viewer-file"] optgroup', (gs) => gs.map((g) => g.label))
      assert.deepEqual(labels, ['CM Server', 'SBC Server', 'Proxy Server', 'Cluster Configuration'])

      await page.selectOption('[data-testid="viewer-file"]', 'CM:/home/env/config.ini')
      await page.waitForSelector('[data-testid="viewer-line"]', { timeout: 60_000 })
      const fileText = answerOf(calls, 'GetConfigFile')
      const shown = await page.$$eval('[data-testid="viewer-line"]', (els) => els.map((e) => [e.textContent, e.dataset.highlight === 'true']))
      const lines = fileText.split('\n')
      assert.equal(shown.length, lines.length)
      const cm = sim.servers.cm.newPublicIP.replaceAll('.', '\\.')
      const whole = new RegExp(`(^|[^0-9.]|[^0-9]\\.)${cm}($|[^0-9.]|\\.[^0-9]|\\.$)`)
      shown.forEach(([line, marked], i) => {
        assert.equal(line.replace(/^\u00a0$/, ''), lines[i])
        const others = [sim.servers.sbc.newPublicIP, sim.servers.proxy.newPublicIP].some((a) => lines[i].includes(a))
        if (!others) assert.equal(marked, whole.test(lines[i]), `line ${i + 1}: ${lines[i]}`)
      })
      assert.ok(shown.some(([line, marked]) => line === `public_ip=${sim.servers.cm.newPublicIP}` && marked), 'the rewritten address line is marked')
      const spare = shown.find(([line]) => line.includes(`${sim.servers.cm.oldPublicIP}5`))
      assert.ok(spare && !spare[1], 'the longer address that begins with the old one is not marked')

      await page.click('[data-testid="viewer-tab-database"]')
      await page.selectOption('[data-testid="viewer-table"]', 'cluster')
      await page.waitForSelector('[data-testid="viewer-table-content"]', { timeout: 60_000 })
      assert.equal(await page.textContent('[data-testid="viewer-table-content"]'), answerOf(calls, 'QueryDatabaseTable'))
      assert.ok((await page.textContent('[data-testid="viewer-table-content"]')).includes(sim.servers.sbc.newPublicIP))
      await page.click('[data-testid="viewer-tab-config"]')
      await page.waitForSelector('[data-testid="viewer-line"]', { timeout: 60_000 })
      await page.click('[data-testid="viewer-tab-database"]')
      await page.waitForSelector('[data-testid="viewer-table-content"]', { timeout: 60_000 })
      assert.deepEqual(calls.filter((c) => c.name === 'QueryDatabaseTable').map((c) => c.args[1]), ['cluster', 'cluster'])
      assert.deepEqual(calls.filter((c) => c.name === 'GetConfigFile').map((c) => c.args.slice(1)), [
        ['CM', '/home/env/config.ini'],
        ['CM', '/home/env/config.ini'],
      ])
      await page.click('[data-testid="viewer-close"]')
      assert.equal(await page.isVisible('[data-testid="viewer-dialog"]'), false)
      assert.deepEqual(problems, [])
    } finally {
      await context.close()
      simReset()
    }
  })
})

// The saved report, checked line by line against the answer it was made from.
function assertReport(textOnDisk, answer, english) {
  assert.ok(!textOnDisk.includes('\r'))
  assert.ok(textOnDisk.endsWith('\n'))
  const lines = textOnDisk.split('\n').slice(0, -1)
  const eq = '='.repeat(42)
  const L = english
    ? { title: 'TESK Cluster Validation Report', generated: 'Generated', overall: 'Overall Result', passed: '✅ Passed', failed: '❌ Failed', server: 'Server', address: 'Server Address', end: 'End of Report' }
    : { title: 'TESK 集群服务验证报告', generated: '生成时间', overall: '总体结果', passed: '✅ 通过', failed: '❌ 未通过', server: '服务器', address: '服务器地址', end: '报告结束' }
  assert.deepEqual(lines.slice(0, 4), [eq, `       ${L.title}`, eq, ''])
  const date = english ? /^\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d\d:\d\d [AP]M$/ : /^\d{4}\/\d{1,2}\/\d{1,2} \d\d:\d\d:\d\d$/
  assert.match(lines[4].slice(`${L.generated}: `.length), date)
  assert.equal(lines[6], `${L.overall}: ${answer.success ? L.passed : L.failed}`)
  assert.deepEqual(lines.slice(-3), [eq, L.end, eq])
  const heads = lines.filter((l) => l.startsWith('### '))
  assert.deepEqual(heads, ['CM', 'Hub', 'Proxy', 'SBC'].map((k) => `### ${k} ${L.server} ###`))
  assert.deepEqual(Object.keys(answer.servers).sort(), ['CM', 'Hub', 'Proxy', 'SBC'])
  for (const [label, s] of Object.entries(answer.servers)) {
    const at = lines.indexOf(`### ${label} ${L.server} ###`)
    assert.equal(lines[at + 1], `${L.address}: ${s.serverName}`)
    // Heading, address, result, duration, summary, empty, "Check Details:", rule, heads, rule.
    let row = at + 10
    s.items.forEach((item, i) => {
      const mark = item.success ? L.passed : L.failed
      assert.equal(lines[row++], [String(i + 1).padEnd(6), item.name.padEnd(25), item.process.padEnd(15), item.ports.padEnd(15), mark.padEnd(10)].join(''))
      if (!item.success) assert.ok(lines[row++].startsWith(english ? '      Message: ' : '      消息: '))
    })
    assert.equal(lines[row], '')
  }
}

describe('phase 7', () => {
  async function validateAndSave(page, calls) {
    await page.click('[data-testid="phase-7"]')
    await page.click('[data-testid="start-validation"]')
    assert.equal(await text(page, '[data-testid="start-validation"]'), 'Validating...')
    await page.waitForSelector('[data-testid="validation-summary"]', { timeout: 300_000 })
    const answer = answerOf(calls, 'ValidateAllServers')
    const headings = await texts(page, '[data-testid="server-heading"]')
    assert.deepEqual(headings.map((h) => h.split(' ')[1]), ['CM', 'Hub', 'Proxy', 'SBC'])
    return answer
  }

  test('validation on the cluster as it stands: all four pass, and the report saved in both languages reads back from disk', async () => {
    const { context, page, calls, problems } = await openPage()
    await enterConsole(page)
    const answer = await validateAndSave(page, calls)
    assert.equal(answer.success, true, answer.summary)
    assert.equal(await text(page, '[data-testid="validation-summary"]'), '✅ Validation completed: 4/4 servers passed')
    assert.equal(await page.isVisible('[data-testid="validation-celebration"]'), true)
    assert.equal(await page.$$eval('[data-testid="check-row"]', (r) => r.length), 9 + 5 + 8 + 10)
    // Validation alone completes no change: the steps before it are not done, and the page says so.
    assert.match(await messageBox(page), /^Validation passed, but the change is not complete: not done: 1\.1, /)

    dialogPath = chosenInDialog(path.join(session.tmpDir, 'report-en.txt'))
    await page.click('[data-testid="export-report"]')
    assert.equal((await answered(page, calls, 'ExportValidationReport', 1)).ok, true)
    assertReport(readFileSync(dialogPath, 'utf8'), answer, true)

    await page.click('[data-testid="locale-toggle"]')
    dialogPath = chosenInDialog(path.join(session.tmpDir, 'report-zh.txt'))
    await page.click('[data-testid="export-report"]')
    assert.equal((await answered(page, calls, 'ExportValidationReport', 2)).ok, true)
    assertReport(readFileSync(dialogPath, 'utf8'), answer, false)
    dialogPath = chosenInDialog('')
    await page.click('[data-testid="locale-toggle"]')
    assert.equal(await page.isVisible('[data-testid="message-box"]'), false)
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('after the whole change (phases 1 to 6) the console opens phase 7 and the validation passes', async () => {
    const { context, page, calls, problems } = await openPage()
    try {
      await enterConsole(page)
      await runAll(page, 1)
      await page.click('[data-testid="phase-2"]')
      await page.click('[data-testid="check-dns"]')
      await page.waitForSelector('[data-testid="dns-cm"]', { timeout: 60_000 })
      await page.click('[data-testid="check-time"]')
      await page.waitForSelector('[data-testid="time-verdict"]', { timeout: 120_000 })
      assert.equal(answerOf(calls, 'CheckTimeSync').success, true)
      await runAll(page, 3)
      await runAll(page, 4)
      await page.click('[data-testid="switch-confirm"]')
      assert.equal(await messageBox(page), 'IP switched successfully! Subsequent operations will use the new IP')
      await runAll(page, 5)
      await runAll(page, 6)
      for (const phase of [1, 3, 4, 5, 6]) {
        const failed = await page.$$eval(`[data-testid="phase-panel-${phase}"] tr[data-status="failed"]`, (r) => r.map((x) => x.dataset.testid))
        assert.deepEqual(failed, [], `phase ${phase}`)
      }
      assert.equal(await text(page, '[data-testid="current-step"]'), 'Current: 7 / 7')
      const answer = await validateAndSave(page, calls)
      assert.equal(answer.success, true, answer.summary)
      dialogPath = chosenInDialog(path.join(session.tmpDir, 'report-after-change.txt'))
      await page.click('[data-testid="export-report"]')
      assert.equal((await answered(page, calls, 'ExportValidationReport', 1)).ok, true)
      assertReport(readFileSync(dialogPath, 'utf8'), answer, true)
      assert.deepEqual(problems, [])
    } finally {
      dialogPath = chosenInDialog('')
      await context.close()
      simReset()
    }
  })
})
