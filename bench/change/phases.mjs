// The whole change on the simulated cluster through the real window, timed phase by phase,
// against the pauses the procedure itself makes (the 60-second wait of 5.6 and the pauses after
// the restart steps, 5.7 and 5.8 side by side). Prints a Markdown table per run, then each step's
// time as its row showed it (from running to its outcome) and, with --netem, that time in round
// trips of the link, and the mean of the one-command steps (phases 3 and 6).
// Usage (under a display, holding the cluster's lock):
//   flock -o /tmp/tesk-sim.lock node bench/change/phases.mjs [--netem RTT_MS LOSS_PERCENT]
import assert from 'node:assert/strict'
import { rmSync } from 'node:fs'
import { simKnob, simReady, simStatus } from '../../tests/e2e/lib/sim.mjs'
import { checkDnsAndTime, h, openWindow, switchAddresses, toTheConsole, validateAndExport } from '../../tests/e2e/window/course.mjs'

const args = process.argv.slice(2)
const netemAt = args.indexOf('--netem')
const netem = netemAt >= 0 ? [Number(args[netemAt + 1]), Number(args[netemAt + 2])] : null

// Pauses the backend makes on purpose in each phase, in seconds: in phase 5 the wait of 5.6 (60)
// and the pause after each restart (5.1 and 5.2 5 each, 5.3 to 5.5 10 each, 5.7 and 5.8 side
// by side 10).
const REQUIRED = { 5: 110 }

async function main() {
  let sim = simReady()
  if (netem) simKnob('netem', 'on', String(netem[0]), String(netem[1]))
  const xvfb = await h.startXvfb({ width: 1400, height: 1000 })
  const work = h.tempDir('bench-change')
  const times = []
  let stepTimes = []
  let w
  try {
    sim = simStatus()
    w = await openWindow({ xvfb, work })
    const timed = async (label, phase, run) => {
      const started = performance.now()
      const outcome = await run()
      times.push({ label, phase, seconds: (performance.now() - started) / 1000 })
      return outcome
    }
    const allPass = async (phase) => {
      const rows = await w.runAll(phase)
      assert.deepEqual(rows.filter(([, s]) => s !== 'success'), [], `phase ${phase}`)
    }
    await timed('log in, import, test connections, discovery', null, () => toTheConsole(w, sim))
    // From here on the page stays: each step row's changes of status are noted as they happen.
    await w.js(`(() => {
      const seen = (window.__stepTimes = {})
      const look = (r) => {
        const id = r.dataset.testid?.slice(5)
        const phase = r.closest('[data-testid^="phase-panel-"]')?.dataset.testid.slice(12)
        if (!id || !phase) return
        const e = (seen[phase + ' ' + id] ??= { phase: Number(phase), id })
        const t = performance.now()
        if (r.dataset.status === 'running') e.start ??= t
        else if (e.start != null && r.dataset.status !== 'pending') e.end ??= t
      }
      new MutationObserver((ms) => {
        for (const m of ms) {
          if (m.type === 'attributes') look(m.target)
          else m.target.querySelectorAll?.('tr[data-status]').forEach(look)
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'] })
      return true
    })()`)
    await timed('1 backups', 1, () => allPass(1))
    await timed('2 DNS and clock checks', 2, () => checkDnsAndTime(w))
    await timed('3 stop services', 3, () => allPass(3))
    await timed('4 rewrite files and database, switch', 4, async () => {
      await allPass(4)
      await switchAddresses(w)
    })
    await timed('5 restart services', 5, () => allPass(5))
    await timed('6 watchdogs', 6, () => allPass(6))
    await timed('7 validation and report', 7, async () => {
      const { summary } = await validateAndExport(w)
      assert.equal(summary, '✅ Validation completed: 4/4 servers passed')
    })
    stepTimes = Object.values(JSON.parse(await w.js('JSON.stringify(window.__stepTimes)')))
  } finally {
    await w?.close()
    await xvfb.stop()
    rmSync(work, { recursive: true, force: true })
    if (netem) simKnob('netem', 'off')
    simReady()
  }

  const setting = netem ? `public network ${netem[0]} ms round trip, ${netem[1]} % loss` : 'no added latency or loss'
  console.log(`\n${new Date().toISOString().slice(0, 10)}, ${setting}\n`)
  console.log('| phase | wall time | required pauses | tool\'s time (wall − pauses) |')
  console.log('|---|---|---|---|')
  let wall = 0
  let required = 0
  for (const t of times) {
    const pauses = REQUIRED[t.phase] ?? 0
    wall += t.seconds
    required += pauses
    console.log(`| ${t.label} | ${t.seconds.toFixed(1)} s | ${pauses} s | ${(t.seconds - pauses).toFixed(1)} s |`)
  }
  console.log(`| **whole change** | **${wall.toFixed(1)} s** | **${required} s** | **${(wall - required).toFixed(1)} s** (wall/pauses ${(wall / required).toFixed(2)}) |`)

  // Phase 5's steps include their pauses; the one-command steps (phases 3 and 6) have none.
  const rtt = netem ? netem[0] : 0
  const done = stepTimes.filter((e) => e.start != null && e.end != null).map((e) => ({ ...e, seconds: (e.end - e.start) / 1000 }))
  console.log('\n| step | phase | seconds | round trips |')
  console.log('|---|---|---|---|')
  for (const e of done.sort((a, b) => a.phase - b.phase || a.start - b.start)) {
    console.log(`| ${e.id} | ${e.phase} | ${e.seconds.toFixed(2)} | ${rtt ? ((e.seconds * 1000) / rtt).toFixed(1) : '—'} |`)
  }
  const single = done.filter((e) => e.phase === 3 || e.phase === 6)
  if (single.length > 0) {
    const mean = single.reduce((a, e) => a + e.seconds, 0) / single.length
    console.log(`\nOne-command steps (phases 3 and 6): ${single.length}, mean ${mean.toFixed(3)} s${rtt ? `, ${((mean * 1000) / rtt).toFixed(2)} round trips of ${rtt} ms` : ''}`)
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
