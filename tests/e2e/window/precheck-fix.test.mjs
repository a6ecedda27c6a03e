// The pre-check that mends, through the real desktop window under Xvfb, against the simulated
// cluster's failing scenario (`cluster unfit`: swap on, no open-file limit, history without
// times, sudo that asks for the password): the pre-check of all four servers shows the findings
// and the fixes with their scripts, diffs and copies; the operator picks the sudo fixes by name,
// confirms, and the window shows each check before and after; the second pre-check passes every
// check that has a fix, the files outside the fixes are byte for byte as they were, and nothing
// the window left holds a password.
// Run under the cluster's lock: flock -o /tmp/tesk-sim.lock node --test window/precheck-fix.test.mjs.
// With TESK_SHOTS_DIR set it takes the README's pictures of the fixes into that folder.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { SIM_COMMAND, simKnob, simReady, simReset, simStatus } from '../lib/sim.mjs'
import { assertNoSecretsIn, simSecrets } from '../lib/session.mjs'
import { onServer } from './cluster-state.mjs'
import { h, logIn, openWindow, typePasswords } from './course.mjs'

const LABELS = ['CM', 'SBC', 'Proxy', 'Hub']
const SERVER_OF = { CM: 'cm', SBC: 'sbc', Proxy: 'proxy', Hub: 'hub' }
const FIXED = ['swap', 'ulimit', 'history', 'sudo']
// The checks' items by number: swap 1, sudo 12, history 13, ulimit 14.
const FIXED_IDS = [1, 12, 13, 14]
const FIXED_FILES = ['/etc/fstab', '/etc/security/limits.conf', '/etc/profile', '/etc/sudoers.d/zz-tesk-velmora']

let xvfb
let sim

before(async () => {
  for (const binary of [h.guiBinary, h.cliBinary]) assert.ok(existsSync(binary), `${binary} is missing: build first`)
  simReady()
  simKnob('unfit')
  sim = simStatus()
  xvfb = await h.startXvfb({ width: 1400, height: 1000 })
})

after(async () => {
  await xvfb?.stop()
  if (sim) simReset()
})

// Every file of the scanned folders but those the fixes write, by checksum.
function outsideTheFixes(server) {
  const skip = FIXED_FILES.map((f) => `! -path ${f}`).join(' ')
  return onServer(server, 'sh', '-c', `find /etc /home /usr/local -xdev -type f ${skip} | LC_ALL=C sort | xargs -d '\\n' sha256sum`)
}

const itemStatuses = (w) =>
  w.js(
    `(() => { const out = {}; for (const l of ${JSON.stringify(LABELS)}) out[l] = ${JSON.stringify(FIXED_IDS)}.map((id) => document.querySelector('[data-testid="precheck-item-' + l + '-' + id + '"]')?.dataset.status ?? null); return out })()`,
  )

describe('the pre-check that mends, through the real window', () => {
  test('shows every fix before it runs, mends all four servers after a yes, and the second pre-check passes every check that has a fix', async () => {
    const shotsDir = process.env.TESK_SHOTS_DIR ?? null
    const work = h.tempDir('precheck-fix')
    const w = await openWindow({ xvfb, work, shotsDir })
    const before = Object.fromEntries(LABELS.map((l) => [l, outsideTheFixes(SERVER_OF[l])]))
    try {
      const settings = path.join(w.tmpDir, 'cluster-settings.json')
      execFileSync(path.join(path.dirname(SIM_COMMAND), 'demo-settings'), [settings])
      await logIn(w)
      await w.click('[data-testid="import-config"]')
      await w.chooseInDialog('选择配置文件', settings)
      assert.equal(await w.messageBox(30000), 'Configuration imported successfully!')
      await typePasswords(w, sim)
      await w.click('[data-testid="nav-precheck"]')
      await w.waitFor(`!!document.querySelector('[data-testid="precheck-view"]')`)

      await w.click('[data-testid="precheck-plan-fixes"]')
      await w.waitFor(`!!document.querySelector('[data-testid="precheck-fixes"]')`, 180000)
      const found = await itemStatuses(w)
      for (const l of LABELS) assert.equal(found[l][0], 'warning', `${l}: swap is on`)
      const cards = await w.js(`[...document.querySelectorAll('[data-testid^="precheck-fix-pick-"]')].filter((e) => e.type === 'checkbox').map((e) => [e.dataset.testid.slice(18), e.checked])`)
      assert.deepEqual(
        cards.map(([k]) => k).sort(),
        LABELS.flatMap((l) => FIXED.map((c) => `${l}-${c}`)).sort(),
      )
      // "Pick all" leaves the sudo fixes out: the operator picks each by name.
      for (const [key, checked] of cards) assert.equal(checked, !key.endsWith('-sudo'), key)
      for (const l of LABELS) await w.click(`[data-testid="precheck-fix-pick-${l}-sudo"]`)
      const swapCard = await w.js(`document.querySelector('[data-testid="precheck-fix-CM-swap"]').textContent`)
      assert.match(swapCard, /copied first to \/var\/backups\/tesk-precheck-\d{8}-\d{6}\/etc\/fstab/)
      assert.match(await w.js(`document.querySelector('[data-testid="precheck-fix-CM-swap"] [data-testid="precheck-fix-diff"]').textContent`), /\+#\/swap\.img/)
      assert.match(await w.js(`document.querySelector('[data-testid="precheck-fix-script-Hub-sudo"]').textContent`), /visudo -cf/)
      // Nothing ran yet.
      assert.match(onServer('cm', 'cat', '/etc/fstab'), /\n\/swap\.img\tnone\tswap/)
      await w.js(`document.querySelector('[data-testid="precheck-fixes"]').scrollIntoView(); true`)
      await w.shoot('precheck-fixes')

      await w.click('[data-testid="precheck-fix-run"]')
      assert.equal(await w.messageBox(10000), 'Run 16 fix(es) on the servers now? Each changes the files shown, after copying them.')
      await w.waitFor(`!!document.querySelector('[data-testid="precheck-fix-outcomes"]')`, 300000)
      const outcomes = await w.js(`[...document.querySelectorAll('[data-testid^="precheck-fix-outcome-"]')].map((r) => [r.dataset.testid.slice(21), r.dataset.fixed, r.querySelector('[data-testid="precheck-fix-after"]').textContent.trim()])`)
      assert.equal(outcomes.length, 16)
      for (const [key, fixed, afterText] of outcomes) {
        assert.equal(fixed, 'true', `${key}: ${afterText}`)
        assert.match(afterText, /^Success/, key)
      }
      assert.equal(await w.js(`document.querySelector('[data-testid="precheck-fix-outcomes"]').dataset.success`), 'true')
      await w.js(`document.querySelector('[data-testid="precheck-fix-outcomes"]').scrollIntoView(); true`)
      await w.shoot('precheck-fixed')

      // The second pre-check.
      await w.click('[data-testid="precheck-run"]')
      await w.waitFor(`document.querySelector('[data-testid="precheck-run"]').textContent.trim() === 'Checking...'`, 10000)
      await w.waitFor(`document.querySelector('[data-testid="precheck-run"]').textContent.trim() === 'Run Pre-check'`, 180000)
      const again = await itemStatuses(w)
      for (const l of LABELS) assert.deepEqual(again[l], ['success', 'success', 'success', 'success'], l)
      for (const l of LABELS) assert.equal(outsideTheFixes(SERVER_OF[l]), before[l], `${l}: a file outside the fixes changed`)

      const secrets = simSecrets(sim)
      assertNoSecretsIn(w.tmpDir, secrets)
      assertNoSecretsIn(w.profileDir, secrets)
      const shown = await w.js(`document.body.innerText`)
      for (const secret of secrets) assert.ok(!shown.includes(secret), 'the window shows a cluster password')
    } finally {
      await w.close()
    }
  })
})
