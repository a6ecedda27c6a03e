// The resume box of the built page in a real Chromium, against the real backend program: journals
// written in a scratch journal folder as a window that was closed half-way leaves them (the last
// step started, never ended), a cluster lock held by another process, and the operations the box
// calls (UnfinishedChanges, ReadChange, DiscardChange, ResumeChange) answered by the program.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { callCli } from './lib/cli-backend.mjs'
import { endSession, logIn, messageBox, openBridgedPage, startSession } from './lib/session.mjs'

let session
let journals

before(async () => {
  session = await startSession({ prefix: 'tesk-e2e-resume-' })
  journals = path.join(session.env.TESK_DATA_DIR, 'journals')
  mkdirSync(journals, { recursive: true, mode: 0o700 })
})

after(() => endSession(session))

const BY = { user: 'operator', machine: 'desk', program: 'window', pid: 4242 }
const PHASE1 = ['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8']

// A journal of a change of the cluster whose CM was at `cluster`: phase 1 and the checks done,
// 3.1.1 done, 3.1.2 started with its command sent and no outcome (the program ended there).
function writeJournal(id, cluster, began) {
  const at = (s) => new Date(Date.parse(began) + s * 1000).toISOString().replace('.000Z', 'Z')
  const record = {
    cmServer: { type: 'cm', publicIP: '203.0.113.11', sshPort: 1022, sshUser: 'velmora' },
    sbcServer: { type: 'sbc', publicIP: '203.0.113.12', privateIP: '192.0.2.12', sshPort: 1022, sshUser: 'velmora' },
    proxyServer: { type: 'proxy', publicIP: '203.0.113.13', privateIP: '192.0.2.13', sshPort: 1022, sshUser: 'velmora' },
    hubServer: { type: 'hub', publicIP: '', privateIP: '192.0.2.14', sshPort: 1022, sshUser: 'velmora' },
    oldIPs: { cm: cluster, sbc: '192.0.2.12', proxy: '192.0.2.13' },
    newIPs: { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' },
    domains: { cm: 'cm.example.test', sbc: 'sbc.example.test', proxy: 'proxy.example.test' },
    internalIPs: { cm: '192.0.2.11', sbc: '192.0.2.12', proxy: '192.0.2.13', hub: '192.0.2.14' },
    clusterName: 'tesk01',
    cmVersion: '87.18.0.46',
    clusterSBCFile: 'tesk01-sbc-b-2.ini',
    clusterProxyFile: 'tesk01-proxy-b-2.ini',
  }
  const events = [{ event: 'begin', id, at: began, cluster, by: { ...BY, since: began }, record }]
  let s = 1
  const run = (item, state = 'success', command = `sudo step ${item}`) => {
    events.push({ event: 'start', item, at: at(s++) })
    if (command) events.push({ event: 'command', item, at: at(s), command })
    if (state) events.push({ event: 'end', item, at: at(s++), state, message: `${item} ${state}`, error: '', command })
  }
  for (const id of PHASE1) run(id)
  run('dns', 'success', '')
  run('timesync', 'success', '')
  run('3.1.1')
  run('3.1.2', null, 'sudo systemctl stop tesk-cm')
  writeFileSync(path.join(journals, `${id}.journal`), events.map((e) => JSON.stringify(e)).join('\n') + '\n', { mode: 0o600 })
}

const cli = async (name, ...args) => {
  const answer = await callCli(session.env, name, JSON.stringify(args))
  assert.ok(answer.ok, `${name}: ${answer.payload}`)
  return JSON.parse(answer.payload)
}

async function loggedIn() {
  const opened = await openBridgedPage(session)
  await logIn(opened.page, session)
  return opened
}

describe('the resume box against the real backend', () => {
  test('shows the newest unfinished change where it stopped; View lists its items with the interrupted step; Discard asks, then marks it discarded', async () => {
    writeJournal('20261216-091500-aaaaaa', '192.0.2.11', '2026-12-16T09:15:00Z')
    const { context, page, problems } = await loggedIn()
    try {
      const box = await page.waitForSelector('[data-testid="resume-box"]')
      assert.equal(await box.getAttribute('data-change'), '20261216-091500-aaaaaa')
      assert.match((await page.textContent('[data-testid="resume-text"]')).trim(), /^⏸️ An unfinished change from .*2026.*, stopped at 3\.1\.2 Stop Watchdog \(CM\)$/)
      assert.match(await page.textContent('[data-testid="resume-detail"]'), /last outcome: interrupted/)
      for (const b of ['resume', 'view', 'discard']) assert.equal(await page.isEnabled(`[data-testid="resume-${b}"]`), true, b)

      await page.click('[data-testid="resume-view"]')
      await page.waitForSelector('[data-testid="change-dialog"]')
      const rows = await page.$$eval('[data-testid^="change-item-"]', (rs) => rs.map((r) => [r.dataset.testid.slice(12), r.dataset.state]))
      assert.deepEqual(rows, [...PHASE1.map((id) => [id, 'success']), ['dns', 'success'], ['timesync', 'success'], ['3.1.1', 'success'], ['3.1.2', 'interrupted']])
      assert.match(await page.textContent('[data-testid="change-item-3.1.2"]'), /interrupted/)
      await page.click('[data-testid="change-dialog-close"]')

      await page.click('[data-testid="resume-discard"]')
      await page.waitForSelector('[data-testid="message-box-text"]')
      await page.click('[data-testid="message-box-cancel"]')
      assert.equal((await cli('UnfinishedChanges')).length, 1, 'Cancel discards nothing')
      await page.click('[data-testid="resume-discard"]')
      await page.waitForSelector('[data-testid="message-box-text"]')
      await page.click('[data-testid="message-box-ok"]')
      await page.waitForSelector('[data-testid="resume-box"]', { state: 'detached' })
      assert.deepEqual(await cli('UnfinishedChanges'), [])
      assert.equal((await cli('ReadChange', '20261216-091500-aaaaaa')).state, 'discarded')
      assert.deepEqual(problems, [])
    } finally {
      await context.close()
    }
  })

  test('a change whose cluster another program holds can only be viewed; once let go, Resume fills the form without passwords', async () => {
    const cluster = '192.0.2.21'
    writeJournal('20261216-101500-bbbbbb', cluster, '2026-12-16T10:15:00Z')
    // Another program holds the cluster: its lock file names it, and the lock is held for real.
    const lockFile = path.join(journals, `cluster-${cluster}.lock`)
    const since = '2026-12-16T11:00:00Z'
    writeFileSync(lockFile, JSON.stringify({ user: 'bob', machine: 'laptop', program: 'run', pid: 77, since, change: '20261216-101500-bbbbbb' }) + '\n', { mode: 0o600 })
    // Its own process group, so that the sleep holding the lock ends with it.
    const holder = spawn('flock', ['-n', lockFile, 'sleep', '300'], { stdio: 'ignore', detached: true })
    const held = new Promise((resolve) => holder.on('exit', resolve))
    let opened
    try {
      for (let i = 0; i < 50 && !(await cli('UnfinishedChanges'))[0]?.heldBy; i++) await new Promise((r) => setTimeout(r, 100))
      opened = await loggedIn()
      const { page } = opened
      await page.waitForSelector('[data-testid="resume-box"][data-held="true"]')
      assert.match(await page.textContent('[data-testid="resume-held"]'), /Held by bob on laptop \(run, process 77\) since .*2026/)
      assert.equal(await page.isDisabled('[data-testid="resume-resume"]'), true)
      assert.equal(await page.isDisabled('[data-testid="resume-discard"]'), true)
      assert.equal(await page.isEnabled('[data-testid="resume-view"]'), true)
      await opened.context.close()
    } finally {
      process.kill(-holder.pid, 'SIGTERM')
      await held
    }

    opened = await loggedIn()
    const { page, context, calls, problems } = opened
    try {
      await page.waitForSelector('[data-testid="resume-box"][data-held="false"]')
      await page.click('[data-testid="resume-resume"]')
      await page.waitForSelector('[data-testid="resume-note"]')
      assert.equal(calls.filter((c) => c.name === 'ResumeChange').at(-1).answer.ok, true)
      assert.equal(await page.inputValue('[data-testid="field-oldIPs-cm"]'), cluster)
      assert.equal(await page.inputValue('[data-testid="field-newIPs-proxy"]'), '203.0.113.13')
      for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer']) assert.equal(await page.inputValue(`[data-testid="field-${s}-sshPassword"]`), '', s)
      // Taking the change over wrote its resumption into the journal.
      assert.match(readFileSync(path.join(journals, '20261216-101500-bbbbbb.journal'), 'utf8'), /"event":"resume"/)
      assert.equal(calls.some((c) => c.name === 'BeginChange'), false)
      assert.deepEqual(problems, [])
    } finally {
      await context.close()
    }
  })

  test('a refused resume says why in a message box', async () => {
    // A journal another program completed after the list was read.
    writeJournal('20261216-111500-cccccc', '192.0.2.31', '2026-12-16T11:15:00Z')
    const { page, context } = await loggedIn()
    try {
      await page.waitForSelector('[data-testid="resume-box"][data-change="20261216-111500-cccccc"]')
      await cli('DiscardChange', '20261216-111500-cccccc')
      await page.click('[data-testid="resume-resume"]')
      assert.match(await messageBox(page, 30_000), /^Cannot resume the change: /)
      await page.waitForSelector('[data-testid="resume-box"][data-change="20261216-111500-cccccc"]', { state: 'detached' })
    } finally {
      await context.close()
    }
  })
})
