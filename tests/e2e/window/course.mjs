// The operator's hands on the real desktop window under Xvfb, driven through its web view:
// log in, import settings through the real file dialog, run steps and phases, save through the
// real save dialog, and take pictures of what the window shows. The change test and the
// change benchmark both use it.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import { SIM_COMMAND } from '../lib/sim.mjs'

export const h = createRequire(import.meta.url)('./harness.cjs')

const SERVERS = [
  ['cm', 'cmServer'],
  ['sbc', 'sbcServer'],
  ['proxy', 'proxyServer'],
  ['hub', 'hubServer'],
]

// Starts the window with a fresh profile, account, journal folder and log folder under `work`
// and returns the operator's controls. `shotsDir`: where pictures go (none are taken without
// it). `accounts`: the account of an earlier window on the same `work`, which a window started
// again (with the same profile, journals and log folder) logs in with.
export async function openWindow({ xvfb, work, shotsDir = null, accounts: earlier = null }) {
  const profileDir = path.join(work, 'profile')
  const tmpDir = path.join(work, 'tmp')
  const dataDir = path.join(work, 'data')
  mkdirSync(tmpDir, { recursive: true })
  const accounts = earlier ?? h.makeAccountsFile(work, { user: 'operator', password: 'Night-shift-7' })
  const gui = await h.launchGui({
    display: xvfb.display,
    profileDir,
    accountsFile: accounts.file,
    tmpDir,
    env: { TESK_KNOWN_HOSTS: path.join(work, 'known_hosts'), TESK_DATA_DIR: dataDir },
    wrapper: [SIM_COMMAND, 'with-hosts'],
  })
  let cdp
  try {
    cdp = await h.Cdp.connect(gui)
  } catch (err) {
    await h.stopGui(gui).catch(() => {})
    throw err
  }
  const js = (expression) => cdp.evaluate(expression)
  const q = (selector) => JSON.stringify(selector)
  const click = (selector) =>
    js(`(() => { const e = document.querySelector(${q(selector)}); if (!e) throw new Error('nothing at ' + ${q(selector)}); e.click(); return true })()`)
  const typeInto = async (selector, text) => {
    await js(`(() => { const e = document.querySelector(${q(selector)}); e.focus(); e.select(); return true })()`)
    await cdp.type(text)
  }
  const row = (phase, id) => `[data-testid="phase-panel-${phase}"] [data-testid="step-${id}"]`
  const executeAll = (phase) => `[data-testid="phase-panel-${phase}"] [data-testid="execute-all"]`

  const w = {
    gui,
    cdp,
    js,
    click,
    typeInto,
    accounts,
    profileDir,
    tmpDir,
    dataDir,
    waitFor: (expression, timeoutMs) => cdp.waitFor(expression, timeoutMs),

    // Reads the message box's text and closes it.
    async messageBox(timeoutMs = 30000) {
      await cdp.waitFor(`!!document.querySelector('[data-testid="message-box-text"]')`, timeoutMs)
      const text = await js(`document.querySelector('[data-testid="message-box-text"]').textContent`)
      await click('[data-testid="message-box-ok"]')
      await cdp.waitFor(`!document.querySelector('[data-testid="message-box"]')`)
      return text
    },

    // Types a path into the real file dialog of that title and accepts it.
    async chooseInDialog(title, file) {
      await h.waitForXWindow(xvfb.display, title)
      await h.sleep(500)
      h.xdotool(xvfb.display, 'key', 'ctrl+a')
      h.xdotool(xvfb.display, 'type', '--delay', '10', file)
      h.xdotool(xvfb.display, 'key', 'Return')
    },

    status: (phase, id) => js(`document.querySelector(${q(row(phase, id))})?.dataset.status ?? null`),
    statuses: (phase) => js(`[...document.querySelectorAll('[data-testid="phase-panel-${phase}"] tr[data-status]')].map((r) => [r.dataset.testid.slice(5), r.dataset.status])`),
    waitStatus: (phase, id, wanted, timeoutMs = 120000) =>
      cdp.waitFor(`${JSON.stringify([].concat(wanted))}.includes(document.querySelector(${q(row(phase, id))})?.dataset.status)`, timeoutMs),
    // What the details of a finished step show: its status, message and error text.
    async details(phase, id) {
      await click(`${row(phase, id)} [data-testid="details"]`)
      const dialog = `[data-testid="phase-panel-${phase}"] [data-testid="details-dialog"]`
      await cdp.waitFor(`!!document.querySelector(${q(dialog)})`, 5000)
      const shown = await js(`(() => { const d = document.querySelector(${q(dialog)}); const text = (k) => d.querySelector('[data-testid="details-' + k + '"]')?.textContent.trim() ?? ''; return { status: text('status'), message: text('message'), error: text('error') } })()`)
      await click(`${dialog} [data-testid="details-close"]`)
      await cdp.waitFor(`!document.querySelector(${q(dialog)})`, 5000)
      return shown
    },

    // Starts a phase by its run-all control and returns once it has begun.
    async startAll(phase) {
      await click(`[data-testid="phase-${phase}"]`)
      await click(executeAll(phase))
      await cdp.waitFor(`document.querySelector(${q(executeAll(phase))}).textContent.trim() !== 'Execute All'`, 10000)
    },
    // Waits for a started run-all to end; the rows' [id, status].
    async finishAll(phase, timeoutMs = 600000) {
      await cdp.waitFor(`document.querySelector(${q(executeAll(phase))}).textContent.trim() === 'Execute All'`, timeoutMs)
      return w.statuses(phase)
    },
    async runAll(phase) {
      await w.startAll(phase)
      return w.finishAll(phase)
    },
    // Runs one step by its own control and waits for its outcome.
    async execute(phase, id, timeoutMs = 180000) {
      await click(`[data-testid="phase-${phase}"]`)
      await click(`${row(phase, id)} [data-testid="execute"]`)
      await w.waitStatus(phase, id, 'running', 10000)
      await w.waitStatus(phase, id, ['success', 'failed'], timeoutMs)
      return w.status(phase, id)
    },
    // Cancels a running step by its row's control.
    cancel: (phase, id) => click(`${row(phase, id)} [data-testid="cancel"]`),

    // The page answers the operator at once: another phase's panel opens and the current one
    // comes back, each within a second. Returns the slower of the two in milliseconds.
    async assertResponsive(phase) {
      let slowest = 0
      for (const target of [phase === 1 ? 7 : 1, phase]) {
        const started = Date.now()
        await click(`[data-testid="phase-${target}"]`)
        await cdp.waitFor(`getComputedStyle(document.querySelector('[data-testid="phase-panel-${target}"]')).display !== 'none'`, 1000)
        slowest = Math.max(slowest, Date.now() - started)
      }
      return slowest
    },

    // Pictures <name>-light.png and <name>-dark.png of the window, or <name>-zh.png (light,
    // Chinese) with { chinese: true }. Without shotsDir, nothing.
    async shoot(name, { chinese = false } = {}) {
      if (!shotsDir) return
      mkdirSync(shotsDir, { recursive: true })
      await js(`document.activeElement?.blur(); true`)
      const setTheme = (t) => js(`(() => { if (document.documentElement.dataset.theme !== '${t}') document.querySelector('[data-testid="theme-toggle"]').click(); return true })()`)
      const isChinese = () => js(`document.documentElement.lang === 'zh-CN'`)
      const looks = chinese ? [['zh', 'light']] : [['light', 'light'], ['dark', 'dark']]
      for (const [suffix, theme] of looks) {
        await setTheme(theme)
        if (chinese && !(await isChinese())) await click('[data-testid="locale-toggle"]')
        await js(`document.fonts.ready.then(() => true)`)
        await h.sleep(400)
        const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' })
        const file = path.join(shotsDir, `${name}-${suffix}.png`)
        writeFileSync(file, Buffer.from(data, 'base64'))
        console.log(`# ${file}`)
      }
      if (chinese && (await isChinese())) await click('[data-testid="locale-toggle"]')
      await setTheme('light')
    },

    async close() {
      cdp.close()
      await h.stopGui(gui).catch(() => {})
    },
  }
  return w
}

// Logs in on the login page.
export async function logIn(w) {
  await w.waitFor(`!!document.querySelector('[data-testid="login-page"] input#username')`)
  await w.typeInto('#username', w.accounts.user)
  await w.typeInto('#password', w.accounts.password)
  await w.click('[data-testid="login-submit"]')
  await w.waitFor(`!!document.querySelector('[data-testid="config-input"]')`)
}

// Types the four SSH passwords into the form.
export async function typePasswords(w, sim) {
  for (const [label, member] of SERVERS) {
    await w.typeInto(`[data-testid="field-${member}-sshPassword"]`, sim.servers[label].password)
  }
}

// From the login page to the console: log in, import the cluster's settings file through the
// real open dialog, type the four passwords, test the connections, enter the console.
export async function toTheConsole(w, sim) {
  const settings = path.join(w.tmpDir, 'cluster-settings.json')
  execFileSync(path.join(path.dirname(SIM_COMMAND), 'demo-settings'), [settings])
  await w.waitFor(`!!document.querySelector('[data-testid="login-page"] input#username')`)
  await w.shoot('login')
  await logIn(w)

  await w.click('[data-testid="import-config"]')
  await w.chooseInDialog('选择配置文件', settings)
  assert.equal(await w.messageBox(30000), 'Configuration imported successfully!')
  await typePasswords(w, sim)
  await w.shoot('form')
  // A fresh store: the first tests stop at keys not trusted yet, each trusted as the operator
  // does once its fingerprint is checked (the Hub's own shows once the SBC's is trusted).
  let summary = ''
  for (let round = 0; round < 4; round++) {
    await w.click('[data-testid="test-connections"]')
    summary = await w.messageBox(120000)
    const pending = await w.js(`document.querySelectorAll('[data-testid="host-key-trust"]').length`)
    if (pending === 0) break
    if (round === 0) await w.shoot('host-keys')
    for (let i = 0; i < pending; i++) {
      await w.click('[data-testid="host-key-trust"]')
      await w.messageBox(30000)
      await w.waitFor(`document.querySelectorAll('[data-testid="host-key-trust"]').length === ${pending - i - 1}`, 60000)
    }
  }
  assert.equal(summary, 'Connection Test Complete!\n\nSuccess: 4/4\nFailed: 0/4\n\nAll servers connected successfully! ✅')
  await w.click('[data-testid="next-step"]')
  await w.waitFor(`!!document.querySelector('[data-testid="console"]')`, 120000)
}

// Phase 2 by its two checks; the panel's text.
export async function checkDnsAndTime(w) {
  await w.click('[data-testid="phase-2"]')
  await w.click('[data-testid="check-dns"]')
  await w.click('[data-testid="check-time"]')
  await w.waitFor(`!document.querySelector('[data-testid="check-dns"]').disabled && !document.querySelector('[data-testid="check-time"]').disabled`, 120000)
  return w.js(`document.querySelector('[data-testid="phase-panel-2"]').innerText`)
}

// Confirms the switch to the new addresses.
export async function switchAddresses(w) {
  await w.click('[data-testid="switch-confirm"]')
  assert.equal(await w.messageBox(120000), 'IP switched successfully! Subsequent operations will use the new IP')
}

// Phase 7: validation, then the report saved through the real save dialog. The summary line
// and the report's path.
export async function validateAndExport(w) {
  await w.click('[data-testid="phase-7"]')
  await w.click('[data-testid="start-validation"]')
  await w.waitFor(`!!document.querySelector('[data-testid="validation-result"]') && !document.querySelector('[data-testid="start-validation"]').disabled`, 300000)
  if (await w.js(`!!document.querySelector('[data-testid="message-box-text"]')`)) await w.messageBox(5000)
  const summary = await w.js(`document.querySelector('[data-testid="validation-summary"]').textContent.trim()`)
  const report = path.join(w.tmpDir, 'validation-report.txt')
  await w.click('[data-testid="export-report"]')
  await w.chooseInDialog('导出验证报告', report)
  return { summary, report }
}

// What the page shows and keeps in its storage, for the password scan.
export const shownAndStored = (w) => w.js(`({ text: document.body.innerText, stored: JSON.stringify({ ...localStorage }) })`)

// Opens phase 4's view of the changes by its control ('preview-changes' before the phase,
// 'changes-made' after it), waits for the answer and reads what the view shows: each file with
// its state, diff lines ([kind, text]), the addresses left alone and any error; each statement
// with its count and rows; each table; the failure text when there is one.
export async function readChanges(w, control, timeoutMs = 300000) {
  await w.click('[data-testid="phase-4"]')
  await w.click(`[data-testid="${control}"]`)
  await w.waitFor(`!!document.querySelector('[data-testid="changes-dialog"]') && !document.querySelector('[data-testid="changes-loading"]')`, timeoutMs)
  return w.js(`(() => {
    const d = document.querySelector('[data-testid="changes-dialog"]')
    const all = (root, selector) => [...root.querySelectorAll(selector)]
    const text = (root, selector) => root.querySelector(selector)?.textContent.trim() ?? ''
    const lines = (root) => all(root, '[data-testid="diff-line"]').map((l) => [l.dataset.kind, l.textContent])
    return {
      kind: d.dataset.kind,
      nothingWritten: text(d, '[data-testid="changes-nothing-written"]'),
      error: text(d, '[data-testid="changes-error"]'),
      files: all(d, '[data-testid="change-file"]').map((f) => ({
        server: f.dataset.server,
        path: f.dataset.path,
        state: f.dataset.state,
        lines: lines(f),
        untouched: all(f, '[data-testid="untouched"]').map((u) => u.textContent.replace(/^\\s*🔒\\s*/, '').trim()),
        error: text(f, '[data-testid="change-file-error"]'),
        copy: text(f, '[data-testid="change-file-copy"]'),
      })),
      statements: all(d, '[data-testid="change-statement"]').map((s) => ({
        id: s.dataset.id,
        count: text(s, '[data-testid="statement-count"]'),
        error: text(s, '[data-testid="statement-error"]'),
        rows: all(s, '[data-testid="statement-row"]').map((r) => ({ deleted: r.dataset.deleted === 'true', cells: all(r, 'td').map((c) => c.textContent.trim()) })),
      })),
      tables: all(d, '[data-testid="change-table"]').map((t) => ({ table: t.dataset.table, state: t.dataset.state, lines: lines(t), error: text(t, '[data-testid="change-table-error"]') })),
      dump: text(d, '[data-testid="changes-dump"]'),
    }
  })()`)
}

export async function closeChanges(w) {
  await w.click('[data-testid="changes-close"]')
  await w.waitFor(`!document.querySelector('[data-testid="changes-dialog"]')`, 5000)
}

// Restore all above phase 1's table, confirmed; waits until every restore has answered and
// returns the confirmation's text and the results' rows [id, state, message].
export async function restoreAll(w, timeoutMs = 600000) {
  await w.click('[data-testid="phase-1"]')
  await w.waitFor(`!document.querySelector('[data-testid="restore-all"]').disabled`, 30000)
  await w.click('[data-testid="restore-all"]')
  await w.waitFor(`!!document.querySelector('[data-testid="message-box-text"]')`, 10000)
  const question = await w.js(`document.querySelector('[data-testid="message-box-text"]').textContent`)
  await w.click('[data-testid="message-box-ok"]')
  await w.waitFor(`!!document.querySelector('[data-testid="restore-note"]')`, timeoutMs)
  const rows = await w.js(
    `[...document.querySelectorAll('[data-testid="restore-results"] tbody tr')].map((r) => [r.dataset.testid.slice(8), r.dataset.state, r.querySelector('[data-testid="restore-message"]').textContent.trim()])`,
  )
  return { question, rows }
}
