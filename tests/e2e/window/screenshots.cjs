'use strict';
// Captures the real window at the login page in both themes into docs/screenshots/.
// Usage: node tests/e2e/window/screenshots.cjs [output dir]   (TESK_BUILD_DIR as for the tests)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.cjs');

const outDir = path.resolve(process.argv[2] ?? path.join(__dirname, '../../../docs/screenshots'));

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const xvfb = await h.startXvfb({ width: 1200, height: 800 });
  const profileDir = h.tempDir('profile');
  const tmpDir = h.tempDir('tmp');
  const gui = await h.launchGui({ display: xvfb.display, profileDir, tmpDir });
  let cdp;
  try {
    cdp = await h.Cdp.connect(gui);
    await cdp.waitFor(`!!document.querySelector('[data-testid="login-page"] input#username')`);
    await cdp.evaluate(`document.fonts.ready.then(() => true)`);
    const win = await h.waitForXWindow(xvfb.display, 'TESK Public IP Change');
    for (let i = 0; i < 2; i++) {
      if (i > 0) await cdp.evaluate(`document.querySelector('[data-testid="theme-toggle"]').click()`);
      // Let the card's fade-in and the theme change settle before the capture.
      await h.sleep(1500);
      const theme = await cdp.evaluate(`document.documentElement.getAttribute('data-theme')`);
      const file = path.join(outDir, `login-${theme}.png`);
      const run = spawnSync('import', ['-window', 'root', file], {
        env: { ...process.env, DISPLAY: xvfb.display },
        encoding: 'utf8',
      });
      if (run.status !== 0) throw new Error(`import failed: ${run.stderr}`);
      console.log(`${file} (${theme})`);
    }
  } finally {
    cdp?.close();
    await h.stopGui(gui).catch(() => {});
    await xvfb.stop();
    fs.rmSync(profileDir, { recursive: true, force: true });
    fs.rmSync(tmpDir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
