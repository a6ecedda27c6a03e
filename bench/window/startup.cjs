'use strict';
// Start-up benchmark of the desktop window (a measurement, not a test: it never fails on a
// figure). For each run, with a fresh profile: time from process start to the login page
// drawn, memory once idle at the login page over the whole process tree, and the round trip
// of Greet through the bridge.
// Usage: node bench/window/startup.cjs [runs]   (TESK_BUILD_DIR as for the window tests)

const fs = require('node:fs');
const path = require('node:path');
const h = require('../../tests/e2e/window/harness.cjs');

const runs = Number(process.argv[2] ?? 5);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

// Proportional set size: shared pages split between the processes that map them, so the sum
// over the tree does not count the web engine's shared libraries once per process.
function pssKiB(pid) {
  try {
    return Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

async function oneRun(display) {
  const profileDir = h.tempDir('bench-profile');
  const tmpDir = h.tempDir('bench-tmp');
  const gui = await h.launchGui({ display, profileDir, tmpDir });
  let cdp;
  try {
    cdp = await h.Cdp.connect(gui);
    // The login form exists and two animation frames have passed since: the first frame with
    // it has been produced and handed to the window.
    await cdp.waitFor(`!!document.querySelector('[data-testid="login-page"] input#username') &&
      new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))))`, 60000);
    const startupMs = Number(process.hrtime.bigint() - gui.started) / 1e6;

    await h.sleep(5000);
    const tree = h.treeRssKiB(gui.proc.pid);
    const pss = tree.processes.reduce((sum, p) => sum + pssKiB(p.pid), 0);

    const rtts = await cdp.evaluate(`new Promise((resolve, reject) => {
      new QWebChannel(qt.webChannelTransport, async (channel) => {
        const bridge = channel.objects.bridge;
        const waiting = new Map();
        bridge.reply.connect((id, ok, payload) => waiting.get(id)?.({ ok, payload }));
        const times = [];
        for (let id = 1; id <= 100; id++) {
          const t0 = performance.now();
          // Request ids are text on the bridge.
          const answer = await new Promise((r) => { waiting.set(String(id), r); bridge.call(String(id), 'Greet', '["bench"]'); });
          times.push(performance.now() - t0);
          if (!answer.ok) { reject(new Error(answer.payload)); return; }
        }
        resolve(times);
      });
    })`);
    return { startupMs, tree, pssKiB: pss, rtts };
  } finally {
    cdp?.close();
    await h.stopGui(gui).catch(() => {});
    fs.rmSync(profileDir, { recursive: true, force: true });
    fs.rmSync(tmpDir, { recursive: true, force: true });
  }
}

async function main() {
  const xvfb = await h.startXvfb();
  const results = [];
  try {
    for (let i = 0; i < runs; i++) {
      const r = await oneRun(xvfb.display);
      results.push(r);
      console.log(
        `run ${i + 1}: start-up ${r.startupMs.toFixed(0)} ms, RSS ${(r.tree.totalKiB / 1024).toFixed(1)} MiB ` +
          `(PSS ${(r.pssKiB / 1024).toFixed(1)} MiB) in ${r.tree.processes.length} processes, ` +
          `Greet median ${median(r.rtts).toFixed(2)} ms`,
      );
    }
  } finally {
    await xvfb.stop();
  }
  const last = results[results.length - 1];
  console.log(`\nbinary: ${h.guiBinary}`);
  console.log(`processes at idle (last run): ${last.tree.processes.map((p) => `${p.name} ${(p.rssKiB / 1024).toFixed(1)} MiB`).join(', ')}`);
  console.log(`start-up to login page drawn: median ${median(results.map((r) => r.startupMs)).toFixed(0)} ms over ${runs} runs ` +
    `(min ${Math.min(...results.map((r) => r.startupMs)).toFixed(0)}, max ${Math.max(...results.map((r) => r.startupMs)).toFixed(0)})`);
  console.log(`memory idle at login, whole process tree: RSS sum median ${(median(results.map((r) => r.tree.totalKiB)) / 1024).toFixed(1)} MiB, ` +
    `PSS sum median ${(median(results.map((r) => r.pssKiB)) / 1024).toFixed(1)} MiB`);
  const all = results.flatMap((r) => r.rtts);
  console.log(`Greet round trip through the bridge: median ${median(all).toFixed(2)} ms, p90 ${quantile(all, 0.9).toFixed(2)} ms ` +
    `(${all.length} calls, 100 per run)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
