// The whole change as an operator makes it: the real desktop window under Xvfb, driven through
// its web view, against the simulated cluster. In the container layout: log in, import the
// cluster's settings through the real file dialog, type the passwords, test the connections,
// enter the console, run every phase by its run-all control (phase 2 by its two checks), closing
// the window half-way through phase 3, starting it again and resuming the change from the
// journal, switch, validate and save the report through the real save dialog. Then the cluster is
// checked from outside and everything the run left is scanned for the cluster's passwords. A
// second whole change, in the host layout, injects faults at the worst moments and mends them by
// re-running the failed steps, and ends with the same checks; a third run closes the window while
// a step hangs on a server.
// The container run also looks at phase 4 before it runs (the preview, which must write nothing)
// and after (what changed, against phase 1's copies), and at its very end puts every copy back
// (Restore all) and checks from outside that files and rows are those from before phase 1.
// Run under the cluster's lock: flock -o /tmp/tesk-sim.lock npm run test:window-cluster. With
// TESK_SHOTS_DIR set, the container run also takes the README's pictures into that folder.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import path from 'node:path'
import { simKnob, simReady, simReset, simStatus } from '../lib/sim.mjs'
import { assertNoSecretsIn, simSecrets } from '../lib/session.mjs'
import { assertChanged, changedFiles, dbSnapshot, fileSnapshot, onServer, wholeAddressRewrite } from './cluster-state.mjs'
import {
  checkDnsAndTime,
  closeChanges,
  h,
  logIn,
  openWindow,
  readChanges,
  restoreAll,
  shownAndStored,
  switchAddresses,
  toTheConsole,
  typePasswords,
  validateAndExport,
} from './course.mjs'

let xvfb
let sim

before(async () => {
  for (const binary of [h.guiBinary, h.cliBinary]) assert.ok(existsSync(binary), `${binary} is missing: build first`)
  sim = simReady()
  xvfb = await h.startXvfb({ width: 1400, height: 1000 })
})

after(async () => {
  await xvfb?.stop()
  if (sim) {
    for (const knob of [['link', 'sbc-hub', 'restore'], ['sshd', 'proxy', 'start'], ['unhang', 'hub', '/home/env/java/start_java.sh'], ['layout', 'container']]) {
      try {
        simKnob(...knob)
      } catch {
        // Undone by the reset below in any case.
      }
    }
    simReset()
  }
})

// Processes of the hung Java start (the `hang` knob makes the script `sleep 86400`) on the Hub.
const hungOnHub = () => onServer('hub', 'sh', '-c', "pgrep -fc '^sleep 86400' || true").trim()

// What a view shows (and its pictures hold) carries no password of the cluster.
function assertNoSecretShown(shown, label) {
  const text = JSON.stringify(shown)
  for (const secret of simSecrets(sim)) assert.ok(!text.includes(secret), `${label} shows a password`)
}

const failedRows = (rows) => rows.filter(([, status]) => status !== 'success').map(([id, status]) => `${id} ${status}`)

// A fresh cluster in `layout`, a window on it, and the files and rows the change will touch as
// they are.
async function freshRun(layout, label, shotsDir = null) {
  simKnob('layout', layout)
  simReset()
  sim = simStatus()
  assert.equal(sim.cmLayout, layout)
  const work = h.tempDir(label)
  try {
    const w = await openWindow({ xvfb, work, shotsDir })
    return { w, work, before: fileSnapshot(sim), beforeRows: dbSnapshot(sim) }
  } catch (err) {
    rmSync(work, { recursive: true, force: true })
    throw err
  }
}

// A change journal operation answered by the command-line program from the window's journal folder.
const journalCall = (w, name, ...args) =>
  JSON.parse(execFileSync(h.cliBinary, ['call', name, ...args.map((a) => JSON.stringify(a))], { env: { ...process.env, TESK_DATA_DIR: w.dataDir }, encoding: 'utf8' }))

// How a journal item's state comes back as a step row.
const ROW_OF = { success: 'success', failed: 'failed', cancelled: 'failed', interrupted: 'interrupted', running: 'interrupted' }

// Phase 3 run part of the way, then the window closed (closing cancels the step under way, after
// asking) and started again: the operator logs in, presses Resume, types the passwords and Next
// Step. The console must open at phase 3 with every row as the journal holds it, without beginning
// another change; the steps of phase 3 not done then run by their own controls. Returns the new
// window and the change's id.
async function closeInPhase3AndResume(w, work, sim, shotsDir) {
  await w.startAll(3)
  await w.waitStatus(3, '3.2.1', ['success', 'failed'], 120000)
  const win = await h.waitForXWindow(xvfb.display, 'TESK Public IP Change')
  await h.closeWindow(xvfb.display, win.id)
  let asked = false
  try {
    await w.waitFor(`!!document.querySelector('[data-testid="close-confirm"]')`, 5000)
    asked = true
  } catch {
    // Nothing ran at that moment: the window closed without asking.
  }
  if (asked) await w.click('[data-testid="close-confirm-close"]')
  assert.deepEqual(await h.within(w.gui.exited, 30000), { code: 0, signal: null })
  await w.close()

  const unfinished = journalCall(w, 'UnfinishedChanges')
  assert.equal(unfinished.length, 1, 'the closed window left its change unfinished')
  assert.equal(unfinished[0].heldBy, null, 'the cluster lock ended with the window')
  const journal = journalCall(w, 'ReadChange', unfinished[0].id)
  const phase3 = journal.items.filter((i) => i.phase === 3)
  console.log(`# journal at the close: ${journal.items.map((i) => `${i.id} ${i.state}`).join(', ')}`)
  assert.ok(phase3.filter((i) => i.state === 'success').length >= 3, 'some steps of phase 3 had run')
  const wanted = (rows) => rows.map(([id]) => [id, ROW_OF[journal.items.find((i) => i.id === id)?.state] ?? 'pending'])

  const again = await openWindow({ xvfb, work, shotsDir, accounts: w.accounts })
  await logIn(again)
  await again.waitFor(`!!document.querySelector('[data-testid="resume-box"]')`, 30000)
  const offered = await again.js(`document.querySelector('[data-testid="resume-text"]').textContent.trim()`)
  assert.match(offered, new RegExp(`^⏸️ An unfinished change from .+, stopped at ${journal.stoppedAt.replaceAll('.', '\.')} `))
  await again.shoot('resume')
  await again.click('[data-testid="resume-resume"]')
  await again.waitFor(`!!document.querySelector('[data-testid="resume-note"]')`, 30000)
  await typePasswords(again, sim)
  await again.click('[data-testid="next-step"]')
  await again.waitFor(`!!document.querySelector('[data-testid="console"]')`, 120000)
  assert.equal(await again.js(`document.querySelector('[data-testid="current-step"]').textContent.trim()`), 'Current: 3 / 7')
  for (const phase of [1, 3, 4]) {
    const rows = await again.statuses(phase)
    assert.deepEqual(rows, wanted(rows), `phase ${phase} after the resume`)
  }
  for (const [id, status] of await again.statuses(3)) {
    if (status !== 'success') assert.equal(await again.execute(3, id), 'success', `${id} after the resume`)
  }
  assert.deepEqual(journalCall(again, 'UnfinishedChanges').map((c) => [c.id, c.heldBy?.program]), [[journal.id, 'window']], 'the new window holds the same change')
  return { w: again, changeId: journal.id }
}

// The files phase 4 rewrites that change on this cluster, each with the lines it takes away and
// the lines it puts in their place (a rewrite keeps every line where it is).
function expectedEdits(before) {
  return changedFiles(sim).flatMap(([server, file, pairs]) => {
    const was = before[`${server}:${file}`]
    const now = wholeAddressRewrite(was, pairs)
    if (now === was) return []
    const a = was.split('\n')
    const b = now.split('\n')
    const dels = []
    const adds = []
    a.forEach((line, i) => {
      if (line !== b[i]) {
        dels.push(`-${line}`)
        adds.push(`+${b[i]}`)
      }
    })
    return [{ key: `${server}:${file}`, pairs, dels, adds }]
  })
}

// The files of a view of phase 4 against those edits: every rewritten file listed as changing and
// no other, its "-" lines the old ones and its "+" lines the new ones, each "+" line with a new
// address; no file refused or failed.
function assertFileDiffs(shown, before, label) {
  const keyOf = (f) => `${f.server.toLowerCase()}:${f.path}`
  const edits = expectedEdits(before)
  assert.deepEqual(shown.files.filter((f) => f.state === 'refused' || f.state === 'failed').map((f) => `${keyOf(f)} ${f.state}: ${f.error}`), [], `${label}: refused or failed files`)
  assert.deepEqual(shown.files.filter((f) => f.state === 'changes').map(keyOf).sort(), edits.map((e) => e.key).sort(), `${label}: the files that change`)
  for (const e of edits) {
    const f = shown.files.find((x) => keyOf(x) === e.key)
    const of = (kind) => f.lines.filter(([k]) => k === kind).map(([, text]) => text)
    assert.deepEqual(of('del'), e.dels, `${label}: ${e.key}: the lines taken away`)
    assert.deepEqual(of('add'), e.adds, `${label}: ${e.key}: the lines put in`)
    for (const line of of('add')) assert.ok(e.pairs.some(([, to]) => line.includes(to)), `${label}: ${e.key}: "${line}" carries no new address`)
  }
}

// Before phase 4: the preview shows every rewrite and every statement of 4.5 and writes nothing.
async function assertPreview(w, before, beforeRows) {
  const shown = await readChanges(w, 'preview-changes')
  assert.equal(shown.error, '', 'the preview failed')
  assert.equal(shown.kind, 'preview')
  assert.equal(shown.nothingWritten, 'ℹ️ This is a preview: nothing was written on any server or in the database.')
  assertFileDiffs(shown, before, 'preview')
  assertNoSecretShown(shown, 'the preview')
  // The CM's standby address begins with the CM's old one and stays.
  const cm = sim.servers.cm.oldPublicIP
  assert.ok(before['cm:/home/env/config.ini'].includes(`${cm}5`))
  assert.ok(
    shown.files.find((f) => f.server.toLowerCase() === 'cm' && f.path === '/home/env/config.ini').untouched.includes(`${cm}5 left as it is: longer than ${cm}`),
    'the standby address is listed as left alone',
  )
  assert.deepEqual(shown.statements.map((s) => [s.id, s.error]), ['1', '2', '3', '4', '5', '6', '7', '8'].map((n) => [`4.5.${n}`, '']))
  const { sbc } = sim.servers
  assert.ok(
    shown.statements.some((s) => s.rows.some((r) => !r.deleted && r.cells[2] === `${sbc.oldPublicIP} → ${sbc.newPublicIP}`)),
    `a statement moves the SBC's row: ${JSON.stringify(shown.statements)}`,
  )
  const reports = beforeRows.server_info.length
  const deletes = shown.statements.find((s) => s.id === '4.5.8')
  assert.equal(deletes.count, `${reports} of ${reports} matching rows change`)
  assert.equal(deletes.rows.filter((r) => r.deleted).length, reports)
  await w.shoot('preview')
  await w.js(`document.querySelector('[data-testid="changes-statements"]').scrollIntoView(); true`)
  await w.shoot('preview-statements')
  await closeChanges(w)
  assert.deepEqual(fileSnapshot(sim), before, 'the preview wrote to a file')
  assert.deepEqual(dbSnapshot(sim), beforeRows, 'the preview wrote to the database')
}

// After phase 4: what changed, each rewritten file against its copy and each table against the
// dump of phase 1, as the cluster seen from outside says.
async function assertChangesMade(w, before, beforeRows) {
  const shown = await readChanges(w, 'changes-made')
  assert.equal(shown.error, '', 'what changed could not be shown')
  assert.equal(shown.kind, 'made')
  assertFileDiffs(shown, before, 'what changed')
  assertNoSecretShown(shown, 'what changed')
  // Phase 1's copies lie in a folder of root's own that mktemp made for the backup.
  for (const f of shown.files.filter((x) => x.state === 'changes')) assert.match(f.copy, /^Compared with the copy \/var\/backups\/tesk-ipchange\/\d{14}\.\w{6}\/\S+/)
  const now = dbSnapshot(sim)
  const wanted = Object.keys(beforeRows).map((table) => [table, JSON.stringify(now[table]) === JSON.stringify(beforeRows[table]) ? 'unchanged' : 'changes'])
  assert.ok(wanted.filter(([, state]) => state === 'changes').length >= 3)
  assert.deepEqual(shown.tables.map((t) => [t.table, t.state]).sort(), wanted.sort())
  assert.match(shown.dump, /^Compared with the dump \/var\/backups\/tesk-ipchange\/\d{14}\.\w{6}\/backdb_\d{14}\.sql$/)
  await w.shoot('changes-made')
  await closeChanges(w)
}

// At the very end: Restore all, in the order that undoes the change; every file byte for byte and
// every row as before phase 1.
async function assertRestoredAll(w, before, beforeRows) {
  const { question, rows } = await restoreAll(w)
  assert.match(question, /^Restore every copy phase 1 made, in this order\?\n\n1\. 1\.8 Backup CM Database\n2\. 1\.4 /)
  assert.deepEqual(
    rows,
    ['1.8', '1.4', '1.3', '1.1', '1.7', '1.6', '1.5', '1.2'].map((id) => [`R${id}`, 'success', 'Restore succeeded']),
  )
  assertNoSecretShown(await w.js(`document.querySelector('[data-testid="restore-panel"]').innerText`), 'the restore results')
  await w.shoot('restore')
  assert.deepEqual(fileSnapshot(sim), before, 'the files after Restore all')
  assert.deepEqual(dbSnapshot(sim), beforeRows, 'the rows after Restore all')
}

// The end every run must reach: validation passed, the report saved, the cluster changed exactly
// as it should be, and no password in the log, the saved files, the journals, the profile or the
// page. With `changeId`, that change is completed and its record is saved through the real dialog.
// `atEnd`: what the window does last, after the cluster was checked.
async function assertFinished(w, before, changeId = null, atEnd = null) {
  const { summary, report } = await validateAndExport(w)
  assert.equal(summary, '✅ Validation completed: 4/4 servers passed')
  await w.shoot('validation')
  await w.shoot('validation', { chinese: true })
  for (let i = 0; i < 100 && !existsSync(report); i++) await h.sleep(200)
  assert.match(readFileSync(report, 'utf8'), /Overall Result: ✅ Passed/)
  if (changeId) {
    assert.equal(journalCall(w, 'ReadChange', changeId).state, 'completed')
    const record = path.join(w.tmpDir, 'change-record.txt')
    await w.click('[data-testid="export-change-record"]')
    await w.chooseInDialog('导出变更记录', record)
    for (let i = 0; i < 100 && !existsSync(record); i++) await h.sleep(200)
    const text = readFileSync(record, 'utf8')
    assert.match(text, new RegExp(`Change: +${changeId}`))
    assert.match(text, /State: +completed/)
    assert.match(text, /Validation: +passed/)
  }
  assertChanged(sim, before)
  if (atEnd) await atEnd()
  const shown = await shownAndStored(w)
  await w.close()

  assert.ok(readdirSync(w.tmpDir).some((f) => /^tesk-rovoruvodurodu-\d{4}-\d{2}-\d{2}\.log$/.test(f)), "the day's log was written")
  const secrets = simSecrets(sim)
  assertNoSecretsIn(w.tmpDir, secrets)
  assertNoSecretsIn(w.profileDir, secrets)
  assertNoSecretsIn(w.dataDir, secrets)
  for (const secret of secrets) {
    assert.ok(!shown.text.includes(secret) && !shown.stored.includes(secret), 'the page shows or stores a cluster password')
  }
}

describe('the whole change through the real window', () => {
  test('container layout (the window closed in phase 3 and the change resumed): every phase passes, the cluster holds the new addresses and nothing holds a password', async () => {
    const shotsDir = process.env.TESK_SHOTS_DIR ?? null
    const started = await freshRun('container', 'change-container', shotsDir)
    const { work, before, beforeRows } = started
    let { w } = started
    let changeId = null
    try {
      await toTheConsole(w, sim)
      assert.deepEqual(failedRows(await w.runAll(1)), [], 'phase 1')
      await w.shoot('console')
      if (shotsDir) {
        // The database backup's details: the command as sent, its password masked.
        await w.click('[data-testid="phase-panel-1"] [data-testid="step-1.8"] [data-testid="details"]')
        await w.waitFor(`!!document.querySelector('[data-testid="details-dialog"]')`, 5000)
        await w.shoot('console-details')
        await w.click('[data-testid="details-close"]')
      }

      const phase2 = await checkDnsAndTime(w)
      for (const label of ['cm', 'sbc', 'proxy']) assert.match(phase2, new RegExp(`${sim.servers[label].domain.replaceAll('.', '\\.')}[\\s\\S]*?Matched`))
      assert.doesNotMatch(phase2, /Not Matched|Not Resolved|Failed to get time/)
      assert.match(phase2, /Time in sync/)
      await w.shoot('phase2')

      ;({ w, changeId } = await closeInPhase3AndResume(w, work, sim, shotsDir))
      await assertPreview(w, before, beforeRows)
      assert.deepEqual(failedRows(await w.runAll(4)), [], 'phase 4')
      await assertChangesMade(w, before, beforeRows)
      await w.shoot('phase4-switch')
      if (shotsDir) {
        await w.click('[data-testid="open-viewer"]')
        await w.js(`(() => { const s = document.querySelector('[data-testid="viewer-file"]'); s.value = 'CM:/home/env/config.ini'; s.dispatchEvent(new Event('change')); return true })()`)
        await w.waitFor(`!!document.querySelector('[data-testid="viewer-line"]')`, 60000)
        await w.shoot('viewer')
        await w.click('[data-testid="viewer-close"]')
      }
      await switchAddresses(w)
      assert.deepEqual(failedRows(await w.runAll(5)), [], 'phase 5')
      assert.deepEqual(failedRows(await w.runAll(6)), [], 'phase 6')
      await assertFinished(w, before, changeId, () => assertRestoredAll(w, before, beforeRows))
    } finally {
      await w.close()
      rmSync(work, { recursive: true, force: true })
    }
  })

  test('host layout, faults at the worst moments: each shows its steps failed with a readable error, the page stays responsive, re-running them completes the change', async () => {
    const { w, work, before } = await freshRun('host', 'change-faults')
    const secrets = simSecrets(sim)
    const assertReadableFailure = async (phase, id, pattern) => {
      const shown = await w.details(phase, id)
      console.log(`# ${id} shown as: ${JSON.stringify(shown)}`)
      assert.equal(shown.status, '❌ Failed', `${id}: ${JSON.stringify(shown)}`)
      assert.match(`${shown.message}\n${shown.error}`, pattern, `${id}: ${JSON.stringify(shown)}`)
      for (const secret of secrets) assert.ok(!JSON.stringify(shown).includes(secret), `${id} shows a password`)
    }
    try {
      await toTheConsole(w, sim)
      assert.deepEqual(failedRows(await w.runAll(1)), [], 'phase 1')
      await checkDnsAndTime(w)

      // Phase 3 runs with the SBC-Hub link down. The Hub's connection of the phases before, kept
      // open for reuse, goes silent under it rather than closed. (The fault comes before the
      // phase: steps on kept connections take a fraction of a second, so a fault timed from one
      // step's end could come after the Hub's steps.)
      simKnob('link', 'sbc-hub', 'cut')
      let rows
      try {
        await w.startAll(3)
        assert.ok((await w.assertResponsive(3)) < 1000)
        rows = await w.finishAll(3)
      } finally {
        simKnob('link', 'sbc-hub', 'restore')
      }
      assert.deepEqual(failedRows(rows), ['3.2.7 failed', '3.2.8 failed', '3.2.9 failed'], 'phase 3 with the Hub cut off')
      await assertReadableFailure(3, '3.2.7', /route to host|Hub|192\.0\.2\.14/i)
      await w.click('[data-testid="phase-3"]')
      for (const id of ['3.2.7', '3.2.8', '3.2.9']) assert.equal(await w.execute(3, id), 'success', `${id} re-run`)

      // Phase 4 runs with the Proxy's sshd down: its kept connection ends with it.
      const proxyFile = onServer('proxy', 'cat', '/home/env/config.ini')
      simKnob('sshd', 'proxy', 'stop')
      try {
        await w.startAll(4)
        assert.ok((await w.assertResponsive(4)) < 1000)
        rows = await w.finishAll(4)
      } finally {
        simKnob('sshd', 'proxy', 'start')
      }
      assert.deepEqual(failedRows(rows), ['4.4 failed'], 'phase 4 with the Proxy unreachable')
      await assertReadableFailure(4, '4.4', /refused|Proxy|203\.0\.113\.13/i)
      assert.equal(onServer('proxy', 'cat', '/home/env/config.ini'), proxyFile, "the Proxy's file is untouched by the failed step")
      assert.equal(await w.execute(4, '4.4'), 'success', '4.4 re-run')
      await switchAddresses(w)

      // Phase 5: the Hub's Java start hangs (its script becomes `sleep 86400`); the operator cancels it and the phase goes on.
      simKnob('hang', 'hub', '/home/env/java/start_java.sh')
      try {
        await w.startAll(5)
        await w.waitStatus(5, '5.5', 'running', 300000)
        await h.sleep(3000)
        assert.equal(await w.status(5, '5.5'), 'running', 'the hung step is still running')
        assert.ok((await w.assertResponsive(5)) < 1000)
        await w.cancel(5, '5.5')
        await w.waitStatus(5, '5.5', 'failed', 20000)
        // Ended on the server before the step answered, though it ran through sudo as root.
        assert.equal(hungOnHub(), '0', 'the cancelled command still runs on the Hub')
        rows = await w.finishAll(5)
      } finally {
        simKnob('unhang', 'hub', '/home/env/java/start_java.sh')
      }
      assert.deepEqual(failedRows(rows), ['5.5 failed'], 'phase 5 with the Hub hung')
      await assertReadableFailure(5, '5.5', /cancel/i)
      assert.equal(await w.execute(5, '5.5'), 'success', '5.5 re-run')

      assert.deepEqual(failedRows(await w.runAll(6)), [], 'phase 6')
      await assertFinished(w, before)
    } finally {
      await w.close()
      rmSync(work, { recursive: true, force: true })
    }
  })

  // Closing the window must not leave a step's command running on a server, though it runs
  // there as root through sudo and the window's own process is about to end.
  test('closing the window while a step hangs on the Hub asks first, then ends the step there and closes', async () => {
    const { w, work } = await freshRun('container', 'close-hung')
    try {
      await toTheConsole(w, sim)
      simKnob('hang', 'hub', '/home/env/java/start_java.sh')
      try {
        await w.click('[data-testid="phase-5"]')
        await w.click('[data-testid="phase-panel-5"] [data-testid="step-5.5"] [data-testid="execute"]')
        await w.waitStatus(5, '5.5', 'running', 10000)
        for (let i = 0; i < 100 && hungOnHub() !== '1'; i++) await h.sleep(200)
        assert.equal(hungOnHub(), '1', 'the hung command runs on the Hub')

        const win = await h.waitForXWindow(xvfb.display, 'TESK Public IP Change')
        await h.closeWindow(xvfb.display, win.id)
        await w.waitFor(`!!document.querySelector('[data-testid="close-confirm"]')`, 10000)
        const shown = await w.js(`({
          items: [...document.querySelectorAll('[data-testid="close-confirm-calls"] li')].map((li) => li.textContent.trim()),
          focused: document.activeElement?.dataset.testid ?? null,
        })`)
        assert.deepEqual(shown, { items: ['5.5 Restart Java (Hub)'], focused: 'close-confirm-cancel' })
        assert.equal(hungOnHub(), '1', 'asking stopped nothing')

        const confirmed = Date.now()
        await w.click('[data-testid="close-confirm-close"]')
        const end = await h.within(w.gui.exited, 30000)
        assert.deepEqual(end, { code: 0, signal: null })
        console.log(`# the window closed ${Date.now() - confirmed} ms after the confirmation`)
        assert.equal(hungOnHub(), '0', 'the step still runs on the Hub after the window closed')
        // The bracket keeps the pattern from matching the shell that runs pgrep.
        assert.equal(onServer('hub', 'sh', '-c', "pgrep -fc '[s]tart_java' || true").trim(), '0', 'the start script still runs on the Hub')
        const log = readFileSync(`${w.tmpDir}/${readdirSync(w.tmpDir).find((f) => f.endsWith('.log'))}`, 'utf8')
        assert.match(log, /closing the window: 1 running call\(s\) cancelled/)
        assert.doesNotMatch(log, /still running/)
      } finally {
        simKnob('unhang', 'hub', '/home/env/java/start_java.sh')
      }
    } finally {
      await w.close()
      rmSync(work, { recursive: true, force: true })
    }
  })
})
