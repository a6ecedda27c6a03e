// The whole change as an operator makes it: the real desktop window under Xvfb, driven through
// its web view, against the simulated cluster, in both CM layouts. Log in, import the cluster's
// settings through the real file dialog, type the passwords, test the connections, enter the
// console, run every phase by its run-all control (phase 2 by its two checks), switch, validate
// and save the report through the real save dialog. Then the cluster is checked from outside and
// everything the run left is scanned for the cluster's passwords.
// Run under /tmp/tesk-sim.lock (npm run test:window-cluster does).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import { SIM_COMMAND, simReady, simReset, simStatus } from '../lib/sim.mjs'
import { assertNoSecretsIn, simSecrets } from '../lib/session.mjs'

const h = createRequire(import.meta.url)('./harness.cjs')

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
    execFileSync(SIM_COMMAND, ['layout', 'container'], { stdio: 'ignore' })
    simReset()
  }
})

const onServer = (server, ...command) => execFileSync(SIM_COMMAND, ['exec', server, ...command], { encoding: 'utf8', maxBuffer: 16 << 20 })

// An independent model of "replace whole addresses only": a maximal run of digits and dots,
// trailing dots aside, that equals the old address becomes the new one; pair by pair.
function wholeAddressRewrite(text, pairs) {
  for (const [from, to] of pairs) {
    text = text.replace(/[0-9.]+/g, (run) => {
      const core = run.replace(/\.+$/, '')
      return core === from ? to + run.slice(core.length) : run
    })
  }
  return text
}

// The files the change rewrites, with the substitutions that reach each; an empty list: the
// file must stay byte-identical.
function changedFiles(s) {
  const pair = (label) => [s.servers[label].oldPublicIP, s.servers[label].newPublicIP]
  const dir = `/home/clusters/${s.clusterName}/`
  return [
    ['cm', '/home/env/config.ini', [pair('cm')]],
    ['cm', '/etc/profile', [pair('cm')]],
    ['cm', '/vldata/server/cmenv/nginx/conf/vhosts/dm.conf', [pair('cm')]],
    ['cm', '/vldata/server/cmenv/rocketmq/conf/broker.conf', [pair('cm')]],
    ['cm', dir + s.sbcIniFile, [pair('sbc')]],
    ['cm', dir + s.proxyIniFile, [pair('proxy'), pair('sbc')]],
    ['cm', dir + s.decoyIniFile, []],
    ['sbc', '/home/env/config.ini', [pair('sbc')]],
    ['proxy', '/home/env/config.ini', [pair('proxy'), pair('sbc')]],
    ['hub', '/home/env/config.ini', []],
  ]
}

// Rows of the management database, read on the CM as the layout has it.
function query(layout, sql) {
  const password = `-p${sim.mysqlRootPassword}`
  const client = layout === 'container' ? ['docker', 'exec', 'mysql', 'mysql'] : ['/vldata/server/cmenv/mysql/bin/mysql']
  return onServer('cm', ...client, '-u', 'root', password, '-N', '-B', '-e', sql).trim().split('\n').filter(Boolean)
}

// The operator's course through the window, in the folder `work`. Returns what the run left
// behind.
async function changeThroughTheWindow(work) {
  const profileDir = path.join(work, 'profile')
  const tmpDir = path.join(work, 'tmp')
  mkdirSync(tmpDir, { recursive: true })
  const accounts = h.makeAccountsFile(work, { user: 'operator', password: 'Night-shift-7' })
  const settings = path.join(tmpDir, 'cluster-settings.json')
  execFileSync(path.join(path.dirname(SIM_COMMAND), 'demo-settings'), [settings])
  const report = path.join(tmpDir, 'validation-report.txt')
  const gui = await h.launchGui({ display: xvfb.display, profileDir, accountsFile: accounts.file, tmpDir,
    env: { TESK_KNOWN_HOSTS: path.join(work, 'known_hosts') },
    wrapper: [SIM_COMMAND, 'with-hosts'],
  })
  let cdp
  try {
    cdp = await h.Cdp.connect(gui)
    const js = (expression) => cdp.evaluate(expression)
    const click = (selector) =>
      js(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); if (!e) throw new Error('nothing at ' + ${JSON.stringify(selector)}); e.click(); return true })()`)
    const typeInto = async (selector, text) => {
      await js(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); e.focus(); e.select(); return true })()`)
      await cdp.type(text)
    }
    const messageBox = async (timeoutMs) => {
      await cdp.waitFor(`!!document.querySelector('[data-testid="message-box-text"]')`, timeoutMs)
      const text = await js(`document.querySelector('[data-testid="message-box-text"]').textContent`)
      await click('[data-testid="message-box-ok"]')
      await cdp.waitFor(`!document.querySelector('[data-testid="message-box"]')`)
      return text
    }
    // Types a path into the real file dialog of that title and accepts it.
    const chooseInDialog = async (title, file) => {
      await h.waitForXWindow(xvfb.display, title)
      await h.sleep(500)
      h.xdotool(xvfb.display, 'key', 'ctrl+a')
      h.xdotool(xvfb.display, 'type', '--delay', '10', file)
      h.xdotool(xvfb.display, 'key', 'Return')
    }
    const runAll = async (phase) => {
      await click(`[data-testid="phase-${phase}"]`)
      await click(`[data-testid="phase-panel-${phase}"] [data-testid="execute-all"]`)
      await cdp.waitFor(`document.querySelector('[data-testid="phase-panel-${phase}"] [data-testid="execute-all"]').textContent.trim() !== 'Execute All'`, 10000)
      await cdp.waitFor(`document.querySelector('[data-testid="phase-panel-${phase}"] [data-testid="execute-all"]').textContent.trim() === 'Execute All'`, 600000)
      return js(`[...document.querySelectorAll('[data-testid="phase-panel-${phase}"] tr[data-status]')].map((r) => [r.dataset.testid, r.dataset.status])`)
    }

    await cdp.waitFor(`!!document.querySelector('[data-testid="login-page"] input#username')`)
    await typeInto('#username', accounts.user)
    await typeInto('#password', accounts.password)
    await click('[data-testid="login-submit"]')
    await cdp.waitFor(`!!document.querySelector('[data-testid="config-input"]')`)

    await click('[data-testid="import-config"]')
    await chooseInDialog('选择配置文件', settings)
    assert.equal(await messageBox(30000), 'Configuration imported successfully!')
    for (const [label, member] of [['cm', 'cmServer'], ['sbc', 'sbcServer'], ['proxy', 'proxyServer'], ['hub', 'hubServer']]) {
      await typeInto(`[data-testid="field-${member}-sshPassword"]`, sim.servers[label].password)
    }
    await click('[data-testid="test-connections"]')
    assert.equal(await messageBox(120000), 'Connection Test Complete!\n\nSuccess: 4/4\nFailed: 0/4\n\nAll servers connected successfully! ✅')

    await click('[data-testid="next-step"]')
    await cdp.waitFor(`!!document.querySelector('[data-testid="console"]')`, 120000)
    const statuses = { 1: await runAll(1) }

    await click('[data-testid="phase-2"]')
    await click('[data-testid="check-dns"]')
    await click('[data-testid="check-time"]')
    await cdp.waitFor(`!document.querySelector('[data-testid="check-dns"]').disabled && !document.querySelector('[data-testid="check-time"]').disabled`, 120000)
    const phase2 = await js(`document.querySelector('[data-testid="phase-panel-2"]').innerText`)

    statuses[3] = await runAll(3)
    statuses[4] = await runAll(4)
    await click('[data-testid="switch-confirm"]')
    assert.equal(await messageBox(120000), 'IP switched successfully! Subsequent operations will use the new IP')
    statuses[5] = await runAll(5)
    statuses[6] = await runAll(6)

    await click('[data-testid="phase-7"]')
    await click('[data-testid="start-validation"]')
    await cdp.waitFor(`!!document.querySelector('[data-testid="validation-result"]') && !document.querySelector('[data-testid="start-validation"]').disabled`, 300000)
    if (await js(`!!document.querySelector('[data-testid="message-box-text"]')`)) await messageBox(5000)
    const summary = await js(`document.querySelector('[data-testid="validation-summary"]').textContent.trim()`)
    await click('[data-testid="export-report"]')
    await chooseInDialog('导出验证报告', report)
    for (let i = 0; i < 100 && !existsSync(report); i++) await h.sleep(200)
    const shown = await js(`({ text: document.body.innerText, stored: JSON.stringify({ ...localStorage }) })`)
    return { profileDir, tmpDir, report, statuses, phase2, summary, shown }
  } finally {
    cdp?.close()
    await h.stopGui(gui).catch(() => {})
  }
}

describe('the whole change through the real window', () => {
  for (const layout of ['container', 'host']) {
    test(`${layout} layout: every phase passes, the cluster holds the new addresses and nothing holds a password`, async () => {
      execFileSync(SIM_COMMAND, ['layout', layout], { stdio: 'ignore' })
      simReset()
      sim = simStatus()
      assert.equal(sim.cmLayout, layout)
      const files = changedFiles(sim)
      const before = files.map(([server, file]) => onServer(server, 'cat', file))

      const work = h.tempDir(`change-${layout}`)
      try {
        const run = await changeThroughTheWindow(work)
        for (const [phase, rows] of Object.entries(run.statuses)) {
          assert.ok(rows.length > 0, `phase ${phase} shows its steps`)
          assert.deepEqual(rows.filter(([, status]) => status !== 'success'), [], `phase ${phase}`)
        }
        for (const label of ['cm', 'sbc', 'proxy']) assert.match(run.phase2, new RegExp(`${sim.servers[label].domain.replaceAll('.', '\\.')}[\\s\\S]*?Matched`))
        assert.doesNotMatch(run.phase2, /Not Matched|Not Resolved|Failed to get time/)
        assert.match(run.phase2, /Time in sync/)
        assert.equal(run.summary, '✅ Validation completed: 4/4 servers passed')

        // The cluster from outside: files rewritten exactly where whole old addresses stood.
        files.forEach(([server, file, pairs], i) => {
          assert.equal(onServer(server, 'cat', file), wholeAddressRewrite(before[i], pairs), `${server}:${file}`)
        })
        const s = sim.servers
        // The SBC's row takes its new address; the standby row beside it, whose address only
        // begins like the SBC's old one, keeps its own.
        assert.deepEqual(query(layout, 'SELECT intranet_ip, public_ip FROM vl_dm.cluster ORDER BY id'), [
          `${s.sbc.privateIP}\t${s.sbc.newPublicIP}`,
          '192.0.2.112\t198.51.100.125',
        ])
        assert.deepEqual(query(layout, 'SELECT domain_mark, ip FROM vl_dm.cluster_domain_setting ORDER BY domain_mark'), [
          'media\t198.51.100.125',
          `proxy\t${s.proxy.newPublicIP}`,
          `sbc\t${s.sbc.newPublicIP}`,
          `vcm\t${s.cm.newPublicIP}`,
        ])
        assert.deepEqual(query(layout, 'SELECT COUNT(*) FROM vl_dm.server_info'), ['0'])
        // The backups of phase 1 are where the operator's guide says.
        const listing = (server) => onServer(server, 'sh', '-c', 'ls /tmp')
        for (const pattern of [/^clusters_\d{14}$/m, /^cm_config_\d{14}\.ini$/m, /^profile_\d{14}\.bak$/m, /^dm\.conf_\d{14}\.bak$/m, /^broker\.conf_\d{14}\.bak$/m, /^backdb_\d{14}\.sql$/m]) {
          assert.match(listing('cm'), pattern)
        }
        assert.match(listing('sbc'), /^sbc_config_\d{14}\.ini$/m)
        assert.match(listing('proxy'), /^proxy_config_\d{14}\.ini$/m)

        // The report the operator saved, and nothing left anywhere holds a password.
        const report = readFileSync(run.report, 'utf8')
        assert.match(report, /Overall Result: ✅ Passed/)
        assert.ok(readdirSync(run.tmpDir).some((f) => /^tesk-rovoruvodurodu-\d{4}-\d{2}-\d{2}\.log$/.test(f)), 'the day\'s log was written')
        const secrets = simSecrets(sim)
        assertNoSecretsIn(run.tmpDir, secrets)
        assertNoSecretsIn(run.profileDir, secrets)
        for (const secret of secrets) {
          assert.ok(!run.shown.text.includes(secret) && !run.shown.stored.includes(secret), 'the page shows or stores a cluster password')
        }
      } finally {
        rmSync(work, { recursive: true, force: true })
      }
    })
  }
})
