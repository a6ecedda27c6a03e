'use strict';
// The real desktop program in a real X server: its window, the page it serves, calls through
// the bridge, local storage across restarts, how it closes (asking first while calls run),
// where OpenGL cannot draw it, and how its process keeps its secrets.

const { spawn, spawnSync } = require('node:child_process');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.cjs');

let xvfb;
let accounts;
let accountsDir;

before(async () => {
  for (const binary of [h.guiBinary, h.cliBinary]) {
    assert.ok(fs.existsSync(binary), `${binary} is missing: build first (TESK_BUILD_DIR=${h.buildDir})`);
  }
  xvfb = await h.startXvfb();
  accountsDir = h.tempDir('accounts');
  accounts = h.makeAccountsFile(accountsDir);
});

after(async () => {
  await xvfb?.stop();
  if (accountsDir) fs.rmSync(accountsDir, { recursive: true, force: true });
});

// Keeps the bridge's answers in the page, so calls that wait on the operator can be read later.
const openAnswerBox = `new Promise((resolve) => {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    window.__answers = {};
    channel.objects.bridge.reply.connect((id, ok, payload) => { window.__answers[id] = { ok, payload }; });
    window.__bridge = channel.objects.bridge;
    resolve(true);
  });
})`;

// One program run with its own profile and temporary directory; always stopped afterwards.
// `display`: another X server than the tests' own; `args`: the program's command line.
async function withGui(options, body) {
  const profileDir = options.profileDir ?? h.tempDir('profile');
  const tmpDir = h.tempDir('tmp');
  const display = options.display ?? xvfb.display;
  const gui = await h.launchGui({ display, profileDir, accountsFile: accounts.file, tmpDir, cwd: options.cwd, args: options.args });
  let cdp;
  try {
    cdp = await h.Cdp.connect(gui);
    await cdp.waitFor(`!!document.querySelector('[data-testid="login-page"] input#username')`);
    return await body({ gui, cdp, profileDir, tmpDir });
  } finally {
    cdp?.close();
    if (gui.proc.exitCode === null && gui.proc.signalCode === null) await h.stopGui(gui).catch(() => {});
    if (!options.profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
    fs.rmSync(tmpDir, { recursive: true, force: true });
  }
}

async function logIn(cdp, user, password) {
  await cdp.evaluate(`document.querySelector('#username').focus()`);
  await cdp.type(user);
  await cdp.evaluate(`document.querySelector('#password').focus()`);
  await cdp.type(password);
  await cdp.pressEnter();
}

test('the window has the fixed settings and shows the login page from its own origin', async () => {
  await withGui({}, async ({ cdp }) => {
    const win = await h.waitForXWindow(xvfb.display, 'TESK Public IP Change');
    assert.equal(win.name, 'TESK Public IP Change');
    assert.deepEqual([win.width, win.height], [1200, 800]);
    assert.deepEqual(win.minimum, [1024, 768]);
    // No maximum: either none is declared or it is Qt's "unbounded" value.
    assert.ok(win.maximum === null || (win.maximum[0] > 10000 && win.maximum[1] > 10000), `maximum ${win.maximum}`);

    const page = await cdp.evaluate(`({
      href: location.href,
      origin: location.origin,
      title: document.title,
      mounted: !!document.querySelector('#app [data-testid="login-page"]'),
      submit: document.querySelector('[data-testid="login-submit"]')?.textContent.trim(),
      storage: (() => { localStorage.setItem('probe', '1'); const v = localStorage.getItem('probe'); localStorage.removeItem('probe'); return v; })(),
    })`);
    // The page is really drawn in the window, not just loaded: the login page's picture and
    // card give far more than the single background colour of an empty window.
    const colours = await (async () => {
      let n = 0;
      for (let i = 0; i < 50 && n < 100; i++, await h.sleep(100)) n = h.screenColours(xvfb.display);
      return n;
    })();
    assert.ok(colours >= 100, `the window shows ${colours} colours`);
    // Resizable: the page follows the window to a new size.
    h.xdotool(xvfb.display, 'windowsize', '--sync', win.id, '1280', '900');
    await cdp.waitFor(`window.innerWidth === 1280 && window.innerHeight === 900`, 10000);
    assert.deepEqual(page, {
      href: 'tesk://app/',
      origin: 'tesk://app',
      title: 'TESK Public IP Change',
      mounted: true,
      submit: 'Login',
      storage: '1',
    });
  });
});

// The window's engine is older than the browsers the style sheet's tools write for: palette
// colours and colours thinned with an opacity must still be drawn as meant there (a server
// badge is text-primary on bg-primary/15: a solid background would hide its text).
test("the window's engine draws the page's palette colours and thinned colours", async () => {
  await withGui({}, async ({ cdp }) => {
    const drawn = await cdp.evaluate(`(() => {
      const probe = (classes) => {
        const e = document.createElement('span');
        e.className = classes;
        document.body.append(e);
        const s = getComputedStyle(e);
        const out = { color: s.color, background: s.backgroundColor };
        e.remove();
        return out;
      };
      return {
        badge: probe('bg-primary/15 text-primary'),
        primary: probe('bg-primary'),
        green: probe('text-green-600'),
        amber: probe('bg-amber-100/70'),
      };
    })()`);
    const rgba = (text) => {
      const m = /^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)$/.exec(text);
      assert.ok(m, `not a colour: ${text}`);
      return { rgb: [m[1], m[2], m[3]].map(Number), alpha: m[4] === undefined ? 1 : Number(m[4]) };
    };
    const badge = rgba(drawn.badge.background);
    assert.ok(Math.abs(badge.alpha - 0.15) < 0.01, `badge background ${drawn.badge.background}`);
    assert.deepEqual(badge.rgb, rgba(drawn.primary.background).rgb);
    assert.deepEqual(rgba(drawn.badge.color), { rgb: badge.rgb, alpha: 1 });
    // Palette colours are drawn, not dropped (a dropped colour leaves the inherited text colour).
    const green = rgba(drawn.green.color);
    assert.ok(green.rgb[1] > green.rgb[0] + 60 && green.rgb[1] > green.rgb[2] + 60, `green is ${drawn.green.color}`);
    assert.ok(Math.abs(rgba(drawn.amber.background).alpha - 0.7) < 0.01, `amber is ${drawn.amber.background}`);
  });
});

test('the page is served at the root and under /assets/ with its types, and nothing else is', async () => {
  await withGui({}, async ({ cdp }) => {
    const assets = await cdp.evaluate(`[...document.querySelectorAll('script[src], link[rel="stylesheet"][href]')]
      .map((e) => new URL(e.src || e.href).pathname)`);
    assert.ok(assets.some((p) => p.endsWith('.js')) && assets.some((p) => p.endsWith('.css')), `assets ${assets}`);
    const expected = { js: 'text/javascript', css: 'text/css', html: 'text/html' };
    const cases = [
      { path: '/', status: 200, type: 'text/html' },
      { path: '/index.html', status: 200, type: 'text/html' },
      ...assets.map((p) => ({ path: p, status: 200, type: expected[p.split('.').pop()] })),
      { path: '/assets/missing.js', status: 'error' },
      { path: '/assets/', status: 'error' },
      { path: '/CMakeLists.txt', status: 'error' },
      { path: '/assets/../index.html', status: 200, type: 'text/html' },
    ];
    const got = await cdp.evaluate(`Promise.all(${JSON.stringify(cases.map((c) => c.path))}.map((p) =>
      new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open('GET', p);
        x.onload = () => resolve({ status: x.status, type: x.getResponseHeader('content-type'), size: x.responseText.length });
        x.onerror = () => resolve({ status: 'error' });
        x.send();
      })))`);
    cases.forEach((c, i) => {
      assert.equal(got[i].status, c.status, `${c.path}: ${JSON.stringify(got[i])}`);
      if (c.type) {
        assert.ok(got[i].type.startsWith(c.type), `${c.path}: type ${got[i].type}`);
        assert.ok(got[i].size > 0, `${c.path}: empty`);
      }
    });
  });
});

test('the page runs no script but its own files, and offers no browser menu', async () => {
  await withGui({}, async ({ cdp }) => {
    // A script element with text of its own, as text from a server would be if it ever reached
    // the document as markup, must not run.
    const ran = await cdp.evaluate(`(() => {
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true';
      document.body.append(inline);
      return !!window.__inlineRan;
    })()`);
    assert.equal(ran, false);
    const menuAllowed = await cdp.evaluate(
      `document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))`,
    );
    assert.equal(menuAllowed, false, 'the page cancels the browser menu');
    assert.equal(await cdp.evaluate(`document.documentElement.lang`), 'en');
  });
});

test('the web profile folder is readable by its owner only, also when it existed before', async () => {
  const base = h.tempDir('profiles');
  try {
    const fresh = path.join(base, 'new', 'profile');
    const older = path.join(base, 'old');
    fs.mkdirSync(older, { mode: 0o755 });
    fs.chmodSync(older, 0o755);
    for (const profileDir of [fresh, older]) {
      await withGui({ profileDir }, async () => {});
      assert.equal((fs.statSync(profileDir).mode & 0o777).toString(8), '700', profileDir);
    }
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
});

test('the view never leaves the embedded page, so the bridge is never handed to another site', async () => {
  const http = require('node:http');
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests++;
    res.end('<title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const elsewhere = `http://127.0.0.1:${server.address().port}/`;
  try {
    await withGui({}, async ({ cdp }) => {
      await cdp.evaluate(`location.href = ${JSON.stringify(elsewhere)}; true`);
      await cdp.evaluate(`(window.open(${JSON.stringify(elsewhere)}) === null)`);
      // A navigation inside the page's own origin still goes through, and only after the
      // refused ones were decided.
      await cdp.evaluate(`setTimeout(() => { location.href = 'tesk://app/?again'; }, 1000); true`);
      await cdp.waitFor(`location.href === 'tesk://app/?again' && !!document.querySelector('[data-testid="login-page"]')`);
      assert.equal(requests, 0, 'the other site was never asked for anything');
    });
  } finally {
    server.close();
  }
});

test('calls from the page return through the bridge', async () => {
  await withGui({}, async ({ cdp }) => {
    // The page's own call: logging in goes to the backend and back.
    await logIn(cdp, accounts.user, 'wrong password');
    await cdp.waitFor(`!!document.querySelector('[data-testid="login-error"]')`);
    await cdp.evaluate(`document.querySelector('#password').value = ''; document.querySelector('#password').dispatchEvent(new Event('input'))`);
    await cdp.evaluate(`document.querySelector('#password').focus()`);
    await cdp.type(accounts.password);
    await cdp.pressEnter();
    await cdp.waitFor(`!!document.querySelector('[data-testid="app-layout"]')`);
    const chip = await cdp.evaluate(`[document.querySelector('[data-testid="user-name"]').textContent.trim(),
      document.querySelector('[data-testid="user-role"]').textContent.trim()]`);
    assert.deepEqual(chip, [accounts.user, accounts.role]);

    // Direct calls through the bridge object, answered by request id, each exactly once.
    const calls = [
      { id: 11, name: 'Greet', args: ['Bob'], ok: true, value: "Hello Bob, It's show time!" },
      { id: 12, name: 'Greet', args: [''], ok: true, value: "Hello , It's show time!" },
      { id: 13, name: 'Greet', args: ['张三 🌙'], ok: true, value: "Hello 张三 🌙, It's show time!" },
      { id: 14, name: 'GetDatabaseTables', args: [], ok: true, value: ['cluster', 'cluster_server_node', 'cluster_domain_setting', 'server_info'] },
      { id: 15, name: 'Greet', args: [], ok: false },
      { id: 16, name: 'NoSuchOperation', args: [], ok: false },
    ];
    // Many at once as well: the answers must find their own ids.
    for (let i = 0; i < 30; i++) {
      calls.push({ id: 100 + i, name: 'Greet', args: [`n${i}`], ok: true, value: `Hello n${i}, It's show time!` });
    }
    const answers = await cdp.evaluate(h.bridgeCallsExpression(calls.map(({ id, name, args }) => ({ id, name, args }))));
    calls.forEach((c, i) => {
      const a = answers[i];
      assert.equal(a.id, c.id);
      assert.equal(a.ok, c.ok, `${c.name}(${JSON.stringify(c.args)}): ${a.payload}`);
      if (c.ok) assert.deepEqual(JSON.parse(a.payload), c.value);
      else {
        // A failure carries its kind beside its text: both calls are refused for their input.
        const failure = JSON.parse(a.payload);
        assert.deepEqual(Object.keys(failure), ['kind', 'text']);
        assert.equal(failure.kind, 'invalid_input');
        assert.ok(failure.text.length > 0, 'a failed call carries its error text');
      }
    });
  });
});

test('a call waiting on a file dialog blocks neither the window nor other calls', async () => {
  await withGui({}, async ({ cdp }) => {
    await cdp.evaluate(openAnswerBox);
    await cdp.evaluate(`window.__bridge.call(1, 'ImportConfig', '[]')`);
    const dialog = await h.waitForXWindow(xvfb.display, 'Import Server Configuration');

    // While the dialog waits for the operator, the page still paints and other calls answer.
    const frames = await cdp.evaluate(`new Promise((resolve) => {
      let n = 0; const start = performance.now();
      const tick = () => (++n === 10 ? resolve(performance.now() - start) : requestAnimationFrame(tick));
      requestAnimationFrame(tick);
    })`);
    assert.ok(frames < 5000, `10 frames took ${frames} ms`);
    await cdp.evaluate(`window.__bridge.call(2, 'Greet', '["while waiting"]')`);
    await cdp.waitFor(`window.__answers[2]?.ok === true`, 10000);
    assert.equal(await cdp.evaluate(`window.__answers[1]`), undefined);

    h.xdotool(xvfb.display, 'windowfocus', '--sync', dialog.id);
    h.xdotool(xvfb.display, 'key', 'Escape');
    await cdp.waitFor(`window.__answers[1] !== undefined`, 10000);
    assert.deepEqual(await cdp.evaluate(`window.__answers[1]`), { ok: true, payload: 'null' });
  });
});


// The operator's Cancel: the page names the running call by the identity it gave it. The restart
// phase's 60-second wait needs no server, so it shows the whole path from page to pause.
test('a running call is cancelled by its identity and answers as cancelled at once', async () => {
  await withGui({}, async ({ cdp }) => {
    await cdp.evaluate(openAnswerBox);
    const started = Date.now();
    await cdp.evaluate(`window.__bridge.call('wait-1', 'ExecuteRestartStep', '[null, "5.6"]')`);
    await new Promise((resolve) => setTimeout(resolve, 500));
    await cdp.evaluate(`window.__bridge.call('cancel-1', 'CancelCall', '["wait-1"]')`);
    await cdp.waitFor(`window.__answers['cancel-1'] !== undefined`, 10000);
    assert.deepEqual(await cdp.evaluate(`window.__answers['cancel-1']`), { ok: true, payload: 'true' });
    await cdp.waitFor(`window.__answers['wait-1'] !== undefined`, 20000);
    assert.ok(Date.now() - started < 30000, 'the wait was not cut short');
    const answer = await cdp.evaluate(`window.__answers['wait-1']`);
    assert.equal(answer.ok, true);
    const step = JSON.parse(answer.payload);
    assert.equal(step.stepId, '5.6');
    assert.equal(step.success, false);
    assert.equal(step.message, '操作员已取消');
    assert.equal(step.error, 'cancelled by the operator');
  });
});

test("file dialogs open over the window with their titles and answer the operator's choice", async () => {
  const cwd = h.tempDir('cwd');
  const existing = path.join(cwd, 'settings.json');
  fs.writeFileSync(existing, '{"servers":{"a":1}}');
  const cases = [
    { op: 'SaveConfigToFile', args: ['{"x":1}'], title: '保存配置文件', keys: ['Escape'], ok: false,
      payload: JSON.stringify({ kind: 'cancelled', text: 'user cancelled' }) },
    { op: 'LoadConfigFromFile', args: [], title: '选择配置文件', keys: ['Escape'], ok: true, payload: '""' },
    { op: 'LoadConfigFromFile', args: [], title: '选择配置文件', type: existing, keys: ['Return'], ok: true, payload: JSON.stringify('{"servers":{"a":1}}') },
    // Accepting the proposed name saves it in the working directory.
    { op: 'ExportValidationReport', args: ['第一行\nline two'], title: '导出验证报告', keys: ['Return'], ok: true, payload: 'null',
      file: /^validation-report-\d+\.txt$/, content: '第一行\nline two' },
  ];
  try {
    await withGui({ cwd }, async ({ cdp }) => {
      await cdp.evaluate(openAnswerBox);
      for (const [i, c] of cases.entries()) {
        const id = i + 1;
        await cdp.evaluate(`window.__bridge.call(${id}, ${JSON.stringify(c.op)}, ${JSON.stringify(JSON.stringify(c.args))})`);
        const dialog = await h.waitForXWindow(xvfb.display, c.title);
        // Keys go through the X server to the focused window, as from a keyboard; with no
        // window manager to hand the new dialog the focus, it is given explicitly.
        await h.sleep(300);
        h.xdotool(xvfb.display, 'windowfocus', '--sync', dialog.id);
        await h.sleep(200);
        if (c.type) h.xdotool(xvfb.display, 'type', '--delay', '20', c.type);
        for (const key of c.keys) h.xdotool(xvfb.display, 'key', key);
        await cdp.waitFor(`window.__answers[${id}] !== undefined`, 15000);
        assert.deepEqual(await cdp.evaluate(`window.__answers[${id}]`), { ok: c.ok, payload: c.payload }, `${c.op} case ${id}`);
        if (c.file) {
          const written = fs.readdirSync(cwd).filter((f) => c.file.test(f));
          assert.equal(written.length, 1, `files: ${fs.readdirSync(cwd)}`);
          assert.equal(fs.readFileSync(path.join(cwd, written[0]), 'utf8'), c.content);
        }
      }
    });
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});

// The window's preferences are the program's (its settings file), kept as long as the profile.
test('the theme survives a restart with the same profile', async () => {
  const profileDir = h.tempDir('profile');
  const kept = () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(profileDir, 'preferences.json'), 'utf8')).theme;
    } catch {
      return null;
    }
  };
  try {
    const chosen = await withGui({ profileDir }, async ({ cdp, gui }) => {
      const before = await cdp.evaluate(`document.documentElement.getAttribute('data-theme')`);
      await cdp.evaluate(`document.querySelector('[data-testid="theme-toggle"]').click()`);
      const after = await cdp.waitFor(`document.documentElement.getAttribute('data-theme') !== ${JSON.stringify(before)} &&
        document.documentElement.getAttribute('data-theme')`);
      const deadline = Date.now() + 5000;
      while (kept() !== after && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
      assert.equal(kept(), after);
      const end = await h.stopGui(gui);
      assert.deepEqual(end, { code: 0, signal: null });
      return after;
    });
    await withGui({ profileDir }, async ({ cdp }) => {
      assert.equal(await cdp.evaluate(`document.documentElement.getAttribute('data-theme')`), chosen);
      assert.equal(kept(), chosen);
    });
  } finally {
    fs.rmSync(profileDir, { recursive: true, force: true });
  }
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} closes the window through the shutdown hook and exits 0`, async () => {
    await withGui({}, async ({ gui, tmpDir }) => {
      await h.waitForXWindow(xvfb.display, 'TESK Public IP Change');
      const end = await h.stopGui(gui, signal);
      assert.deepEqual(end, { code: 0, signal: null });
      assert.equal(gui.stdout, '正在关闭应用，清理资源...\n资源清理完成\n');
      const logs = fs.readdirSync(tmpDir).filter((f) => /^tesk-rovoruvodurodu-\d{4}-\d{2}-\d{2}\.log$/.test(f));
      assert.equal(logs.length, 1, `log files: ${logs}`);
      const log = fs.readFileSync(path.join(tmpDir, logs[0]), 'utf8');
      assert.match(log, /=== TESK Exchange Public IP Application Started ===/);
      assert.doesNotMatch(log, /Error:/);
      assert.doesNotMatch(log, /清理资源/, 'the shutdown lines go to standard output only');
    });
  });
}

test("when the web view's renderer dies, the error is logged and the program closes with status 0", async () => {
  await withGui({}, async ({ gui, tmpDir }) => {
    // Renderers are forked by the web engine's zygote and keep its command line: the one
    // web engine process whose parent is another.
    const tree = h.treeRssKiB(gui.proc.pid).processes;
    const engine = new Set(tree.filter((p) => p.name.startsWith('QtWebEngine')).map((p) => p.pid));
    const renderer = tree.find((p) => engine.has(p.pid) && engine.has(p.ppid));
    assert.ok(renderer, 'a renderer process exists under the program');
    process.kill(renderer.pid, 'SIGKILL');
    const end = await h.within(gui.exited, 30000);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(gui.stdout, '正在关闭应用，清理资源...\n资源清理完成\n');
    const log = fs.readFileSync(path.join(tmpDir, fs.readdirSync(tmpDir).find((f) => f.endsWith('.log'))), 'utf8');
    assert.match(log, /: Error: the web view's renderer ended abnormally/);
  });
});

test('without a usable display the error is logged and the exit status is 0', async () => {
  const tmpDir = h.tempDir('tmp');
  const profileDir = h.tempDir('profile');
  try {
    // A display number that no server answers on.
    const gui = await h.launchGui({
      display: ':65000',
      profileDir,
      accountsFile: accounts.file,
      tmpDir,
      env: { QT_QPA_PLATFORM: 'xcb', WAYLAND_DISPLAY: '' },
    });
    const end = await h.within(gui.exited, 30000);
    if (end === null) gui.proc.kill('SIGKILL');
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(gui.stdout, '', 'no window, so no shutdown lines');
    const log = fs.readFileSync(path.join(tmpDir, fs.readdirSync(tmpDir).find((f) => f.endsWith('.log'))), 'utf8');
    assert.match(log, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \S+:\d+: Error: .+/m);
  } finally {
    fs.rmSync(tmpDir, { recursive: true, force: true });
    fs.rmSync(profileDir, { recursive: true, force: true });
  }
});

const dayLog = (tmpDir) => {
  const name = fs.readdirSync(tmpDir).find((f) => f.endsWith('.log'));
  return name ? fs.readFileSync(path.join(tmpDir, name), 'utf8') : '';
};

// Many displays (VNC and remote X sessions, virtual displays, VMs) offer no GLX, or only an
// OpenGL that rasterises in software, and the web view's OpenGL drawing shows nothing there.
// The program notices and draws in software by itself, or when told so.
test('the window draws the login page on an X server without GLX, and in software when told to', async () => {
  const bare = await h.startXvfb({ glx: false });
  try {
    for (const [display, args, reason] of [
      [bare.display, [], /drawing the window in software: the display's OpenGL is the software rasteriser|drawing the window in software: the display offers no OpenGL/],
      [xvfb.display, ['--software-rendering'], /drawing the window in software: asked for by --software-rendering/],
    ]) {
      await withGui({ display, args }, async ({ tmpDir }) => {
        let colours = 0;
        for (let i = 0; i < 100 && colours < 100; i++, await h.sleep(100)) colours = h.screenColours(display);
        assert.ok(colours >= 100, `${display} ${args}: the window shows ${colours} colour(s)`);
        assert.match(dayLog(tmpDir), reason);
      });
    }
  } finally {
    await bare.stop();
  }
});

// The operator's program itself, not the tests' build: a DevTools port would let every local
// user into the page and its passwords.
test('the program refuses to start when the web engine is asked to open a debugging port', () => {
  const cases = [
    { env: { QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9222' }, args: [], names: 'QTWEBENGINE_REMOTE_DEBUGGING in the environment' },
    { env: { QTWEBENGINE_REMOTE_DEBUGGING: '' }, args: [], names: 'QTWEBENGINE_REMOTE_DEBUGGING in the environment' },
    { env: {}, args: ['--remote-debugging-port=9222'], names: '--remote-debugging-port=9222 on the command line' },
    { env: {}, args: ['--remote-debugging-pipe'], names: '--remote-debugging-pipe on the command line' },
    { env: { QTWEBENGINE_CHROMIUM_FLAGS: '--no-sandbox --remote-debugging-port=9222' }, args: [], names: '--remote-debugging-port=9222 in QTWEBENGINE_CHROMIUM_FLAGS' },
    { env: { QTWEBENGINE_CHROMIUM_FLAGS: '--remote-debugging-pipe' }, args: [], names: '--remote-debugging-pipe in QTWEBENGINE_CHROMIUM_FLAGS' },
  ];
  for (const c of cases) {
    const tmpDir = h.tempDir('tmp');
    try {
      const env = { ...process.env, DISPLAY: xvfb.display, QTWEBENGINE_DISABLE_SANDBOX: '1', TMPDIR: tmpDir };
      delete env.QTWEBENGINE_REMOTE_DEBUGGING;
      delete env.QTWEBENGINE_CHROMIUM_FLAGS;
      Object.assign(env, c.env);
      const run = spawnSync(h.shippedGuiBinary, c.args, { env, encoding: 'utf8', timeout: 20000 });
      const what = JSON.stringify(c);
      assert.equal(run.status, 1, `${what}: status ${run.status} signal ${run.signal}`);
      assert.equal(run.stdout, '', what);
      assert.equal(
        run.stderr,
        `tesk-ipchange-gui: refusing to start: ${c.names} would open a debugging port into the page, where every local user could read the passwords typed into it. Remove it and start again.\n`,
        what,
      );
      assert.deepEqual(fs.readdirSync(tmpDir), [], `${what}: it started far enough to write a log`);
    } finally {
      fs.rmSync(tmpDir, { recursive: true, force: true });
    }
  }
});

// Non-dumpable is visible from outside by owner only: the kernel hands the files under /proc/PID
// of a non-dumpable process to root instead of its user. So both programs run as "nobody" here.
test('both programs keep their memory out of core files and out of reach of the same user', async () => {
  const nobody = 65534;
  const asNobody = ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups', '--'];
  const home = h.tempDir('nobody');
  fs.chownSync(home, nobody, nobody);
  const coreLimit = (pid) => /^Max core file size\s+(\S+)\s+(\S+)/m.exec(fs.readFileSync(`/proc/${pid}/limits`, 'utf8'))?.slice(1);
  const uidOf = (pid) => Number(/^Uid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  const assertPrivate = (pid, label) => {
    assert.equal(uidOf(pid), nobody, `${label} runs as nobody`);
    assert.equal(fs.statSync(`/proc/${pid}/mem`).uid, 0, `${label} is dumpable: its memory file belongs to its user`);
    assert.deepEqual(coreLimit(pid), ['0', '0'], `${label} may write a core file`);
  };
  try {
    // The window, drawn: the web engine's helpers start under the parent's settings.
    const dirs = ['profile', 'tmp'].map((d) => path.join(home, d));
    for (const d of dirs) {
      fs.mkdirSync(d);
      fs.chownSync(d, nobody, nobody);
    }
    const gui = await h.launchGui({
      display: xvfb.display,
      profileDir: dirs[0],
      tmpDir: dirs[1],
      accountsFile: '',
      env: { HOME: home, XDG_RUNTIME_DIR: '' },
      wrapper: asNobody,
      shipped: true,
    });
    try {
      await h.waitForXWindow(xvfb.display, 'TESK Public IP Change', 30000);
      let colours = 0;
      for (let i = 0; i < 100 && colours < 100; i++, await h.sleep(100)) colours = h.screenColours(xvfb.display);
      assert.ok(colours >= 100, `the window shows ${colours} colour(s)`);
      // setpriv execs the program, so the spawned process is the program itself.
      assertPrivate(gui.proc.pid, 'the window');
      const helpers = h.treeRssKiB(gui.proc.pid).processes.filter((p) => p.name.startsWith('QtWebEngine'));
      assert.ok(helpers.length > 0, 'the web engine started its helpers');
      for (const p of helpers) assert.deepEqual(coreLimit(p.pid), ['0', '0'], `helper ${p.pid} may write a core file`);
      assert.deepEqual(await h.stopGui(gui), { code: 0, signal: null });
    } finally {
      if (gui.proc.exitCode === null && gui.proc.signalCode === null) gui.proc.kill('SIGKILL');
    }

    // The command line, held while it reads an argument from standard input.
    const cli = spawn(asNobody[0], [...asNobody.slice(1), h.cliBinary, 'call', 'Greet', '-'], {
      env: { ...process.env, HOME: home, TMPDIR: dirs[1] },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    cli.stdout.on('data', (d) => (out += d));
    const ended = new Promise((resolve) => cli.on('exit', (code) => resolve(code)));
    try {
      await h.sleep(500);
      assertPrivate(cli.pid, 'the command line');
      cli.stdin.end('"nobody"');
      assert.equal(await h.within(ended, 10000), 0);
      assert.equal(out, '"Hello nobody, It\'s show time!"\n');
    } finally {
      if (cli.exitCode === null) cli.kill('SIGKILL');
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

const box = '[data-testid="close-confirm"]';

test('closing the window with nothing running closes it at once', async () => {
  await withGui({}, async ({ gui, cdp }) => {
    const win = await h.waitForXWindow(xvfb.display, 'TESK Public IP Change');
    const asked = Date.now();
    await h.closeWindow(xvfb.display, win.id);
    const end = await h.within(gui.exited, 10000);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.ok(Date.now() - asked < 5000, `closing took ${Date.now() - asked} ms`);
    assert.equal(gui.stdout, '正在关闭应用，清理资源...\n资源清理完成\n');
    cdp.close();
  });
});

// The restart phase's 60-second wait needs no server and stands for any running step here (the
// change test closes on a hung command on the simulated cluster).
test('closing while a call runs asks first with the focus on Cancel; Cancel keeps it running, a reloaded page is asked anew, confirming stops it and closes', async () => {
  await withGui({}, async ({ gui, cdp, tmpDir }) => {
    const win = await h.waitForXWindow(xvfb.display, 'TESK Public IP Change');
    await cdp.evaluate(openAnswerBox);
    await cdp.evaluate(`window.__bridge.call('wait-1', 'ExecuteRestartStep', '[null, "5.6"]')`);
    await h.sleep(300);

    await h.closeWindow(xvfb.display, win.id);
    await cdp.waitFor(`!!document.querySelector('${box}')`, 10000);
    const shown = await cdp.evaluate(`({
      items: [...document.querySelectorAll('[data-testid="close-confirm-calls"] li')].map((li) => li.textContent.trim()),
      focused: document.activeElement?.dataset.testid ?? null,
    })`);
    assert.deepEqual(shown, { items: ['ExecuteRestartStep'], focused: 'close-confirm-cancel' });
    if (process.env.TESK_SHOTS_DIR) {
      fs.mkdirSync(process.env.TESK_SHOTS_DIR, { recursive: true });
      spawnSync('import', ['-window', 'root', '-crop', '1200x800+0+0', path.join(process.env.TESK_SHOTS_DIR, 'close-confirm.png')], {
        env: { ...process.env, DISPLAY: xvfb.display },
      });
    }

    // Enter on the focused button: the window and its call stay.
    await cdp.pressEnter();
    await cdp.waitFor(`!document.querySelector('${box}')`, 5000);
    await h.sleep(1000);
    assert.equal(gui.proc.exitCode, null, 'the window closed though the operator kept it');

    // Asked again, but the page reloads under the box: closing once more asks the new page.
    await h.closeWindow(xvfb.display, win.id);
    await cdp.waitFor(`!!document.querySelector('${box}')`, 10000);
    await cdp.evaluate(`location.reload(); true`);
    await cdp.waitFor(`!!document.querySelector('[data-testid="login-page"]') && !document.querySelector('${box}')`, 20000);
    await h.sleep(500);

    // And this time closed: the call is cancelled and the window goes well before the wait
    // would have ended.
    const asked = Date.now();
    await h.closeWindow(xvfb.display, win.id);
    await cdp.waitFor(`!!document.querySelector('${box}')`, 10000);
    await cdp.evaluate(`document.querySelector('[data-testid="close-confirm-close"]').click(); true`);
    const end = await h.within(gui.exited, 20000);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.ok(Date.now() - asked < 10000, `closing took ${Date.now() - asked} ms`);
    assert.equal(gui.stdout, '正在关闭应用，清理资源...\n资源清理完成\n');
    const log = dayLog(tmpDir);
    assert.match(log, /closing the window: 1 running call\(s\) cancelled/);
    assert.match(log, /等待 ZKR 启动/);
    assert.doesNotMatch(log, /still running/);
    cdp.close();
  });
});
