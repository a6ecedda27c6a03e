// Drives and reads the page's pre-check view, for the browser tests of that view.
import assert from 'node:assert/strict'

export const LABELS = ['CM', 'SBC', 'Proxy', 'Hub']

// Runs the pre-check from the view and answers what the page sent and what the backend
// answered (`calls`: the test bridge's record of page calls, each with its answer once given).
export async function runPreCheck(page, calls) {
  const before = calls.length
  await page.click('[data-testid="precheck-run"]')
  // The call's answer first, then the button back: by then the page has taken the answer in.
  const deadline = Date.now() + 300_000
  let call
  while (!(call = calls.slice(before).find((c) => c.name === 'RunPreCheckAll' && c.answer))) {
    assert.ok(Date.now() < deadline, 'no answer to RunPreCheckAll')
    await new Promise((r) => setTimeout(r, 250))
  }
  await page.waitForFunction(() => document.querySelector('[data-testid="precheck-run"]')?.disabled === false, null, { timeout: 60_000 })
  assert.equal(call.answer.ok, true, `RunPreCheckAll answered: ${call.answer.payload}`)
  return { sent: call.args[0], answer: JSON.parse(call.answer.payload) }
}

// What the page shows, read back from the page.
export function shown(page) {
  return page.evaluate((labels) => {
    const q = (s, root = document) => root.querySelector(`[data-testid="${s}"]`)
    const servers = {}
    for (const label of labels) {
      const section = q(`precheck-server-${label}`)
      if (!section) continue
      servers[label] = {
        success: section.dataset.success,
        unreachable: q('precheck-unreachable', section)?.textContent.trim() ?? null,
        rows: [...section.querySelectorAll('tr[data-status]')].map((r) => [r.dataset.testid, r.dataset.status]),
      }
    }
    return {
      overall: q('precheck-overall')?.dataset.success,
      summary: q('precheck-summary')?.textContent,
      timeSync: q('precheck-timesync')?.dataset.success,
      timeSyncMessage: q('precheck-timesync-message')?.textContent,
      servers,
    }
  }, LABELS)
}

// The page shows exactly what the backend answered, server by server and item by item.
export function assertMatches(view, answer) {
  assert.equal(view.overall, String(answer.success))
  assert.equal(view.summary, answer.summary)
  assert.equal(view.timeSync, String(answer.timeSync.success))
  assert.equal(view.timeSyncMessage, answer.timeSync.message)
  assert.deepEqual(Object.keys(view.servers), LABELS.filter((l) => l in answer.servers))
  for (const [label, record] of Object.entries(answer.servers)) {
    assert.equal(view.servers[label].success, String(record.success), label)
    assert.deepEqual(
      view.servers[label].rows,
      record.items.map((i) => [`precheck-item-${label}-${i.id}`, i.status]),
      label,
    )
  }
}
