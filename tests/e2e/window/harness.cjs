'use strict';
// Runs the real desktop program under a private Xvfb and talks to its web view over the
// DevTools protocol, loopback only. Shared by the window tests and the window benchmarks
// (start-up, the whole change).

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

// The repository's own build directory unless told otherwise.
const buildDir = path.resolve(process.env.TESK_BUILD_DIR || path.join(__dirname, '../../../build'));
// The tests drive the page through the web engine's DevTools port, which the operator's program
// refuses to open; its test build (the same sources) opens it. The operator's own program is
// started where what it refuses or how its process is set up is the point.
const guiBinary = path.join(buildDir, 'tesk-ipchange-gui-devtools');
const shippedGuiBinary = path.join(buildDir, 'tesk-ipchange-gui');
const cliBinary = path.join(buildDir, 'tesk-ipchange');
const pageUrl = 'tesk://app/';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The promise's value, or `fallback` once `ms` have passed; the timer never outlives it.
async function within(promise, ms, fallback = null) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, ms, fallback)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

function tempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tesk-window-${label}-`));
}

// Xvfb picks a free display itself (-displayfd), so parallel runs never collide. `glx: false`
// leaves out the GLX extension, as many VNC servers and remote X sessions do.
async function startXvfb({ width = 1280, height = 1024, glx = true } = {}) {
  const args = ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp']
  if (!glx) args.push('-extension', 'GLX')
  const proc = spawn('Xvfb', args, {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errText = '';
  proc.stderr.on('data', (d) => (errText += d));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errText}`)), 15000);
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${errText}`));
    });
  });
  const display = `:${number}`;
  return {
    display,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// An accounts file with one account, made by the command-line program the way an operator does.
function makeAccountsFile(dir, { user = 'alice', password = 'Wonder-42', role = 'Administrator' } = {}) {
  const file = path.join(dir, 'accounts.json');
  const run = spawnSync(cliBinary, ['account', 'add', user, '--role', role], {
    input: `${password}\n`,
    env: { ...process.env, TESK_ACCOUNTS_FILE: file },
    encoding: 'utf8',
    timeout: 30000,
  });
  if (run.status !== 0) {
    throw new Error(`account add failed (${run.status}): ${run.stdout}${run.stderr}`);
  }
  return { file, user, password, role };
}

// Starts the program. `profileDir` is the web profile (local storage lives there), `tmpDir`
// the temporary directory the day's log goes to; `wrapper` is a command that runs the program
// (such as the simulated cluster's `with-hosts`). `shipped`: the operator's program, which has
// no DevTools port to connect to. The program finds by itself that Xvfb's OpenGL cannot draw
// the view and draws in software.
async function launchGui({ display, profileDir, accountsFile, tmpDir, cwd, env = {}, wrapper = [], args = [], shipped = false }) {
  const port = shipped ? null : await freePort();
  const started = process.hrtime.bigint();
  const binary = shipped ? shippedGuiBinary : guiBinary;
  const [program, ...lead] = wrapper.length ? [...wrapper, binary, ...args] : [binary, ...args];
  const proc = spawn(program, lead, {
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      DISPLAY: display,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      ...(shipped ? {} : { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }),
      TESK_PROFILE_DIR: profileDir,
      // The page's preferences are the program's; kept beside the window's profile, they last
      // exactly as long as it does.
      TESK_PREFERENCES_FILE: path.join(profileDir, 'preferences.json'),
      TESK_ACCOUNTS_FILE: accountsFile ?? '',
      TMPDIR: tmpDir,
      ...env,
    },
  });
  const gui = { proc, port, started, stdout: '', stderr: '' };
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => (gui.stdout += d));
  proc.stderr.on('data', (d) => (gui.stderr += d));
  gui.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return gui;
}

// Asks the program to close the way the system does and waits for it to end.
async function stopGui(gui, signal = 'SIGTERM', timeoutMs = 30000) {
  if (gui.proc.exitCode === null && gui.proc.signalCode === null) gui.proc.kill(signal);
  const result = await within(gui.exited, timeoutMs);
  if (result === null) {
    gui.proc.kill('SIGKILL');
    throw new Error(`the window did not close within ${timeoutMs} ms after ${signal}`);
  }
  return result;
}

class Cdp {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      const waiter = message.id !== undefined && this.waiting.get(message.id);
      if (!waiter) return;
      this.waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    });
    socket.on('close', () => {
      for (const waiter of this.waiting.values()) waiter.reject(new Error('DevTools connection closed'));
      this.waiting.clear();
    });
  }

  // Attaches to the page target once the program's DevTools endpoint lists it.
  static async connect(gui, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    let lastError = 'no page yet';
    while (Date.now() < deadline) {
      if (gui.proc.exitCode !== null || gui.proc.signalCode !== null) {
        throw new Error(`the program ended before its page appeared:\n${gui.stdout}\n${gui.stderr}`);
      }
      try {
        const response = await fetch(`http://127.0.0.1:${gui.port}/json/list`);
        const targets = await response.json();
        const page = targets.find((t) => t.type === 'page' && t.url.startsWith(pageUrl));
        if (page) {
          const socket = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
          await new Promise((resolve, reject) => {
            socket.once('open', resolve);
            socket.once('error', reject);
          });
          return new Cdp(socket);
        }
        lastError = `targets: ${JSON.stringify(targets.map((t) => t.url))}`;
      } catch (err) {
        lastError = err.message;
      }
      await sleep(50);
    }
    throw new Error(`no DevTools page target within ${timeoutMs} ms (${lastError})`);
  }

  send(method, params = {}) {
    const id = this.nextId++;
    // Once the program is gone a message would never be answered.
    if (this.socket.readyState !== WebSocket.OPEN) return Promise.reject(new Error(`${method}: DevTools connection closed`));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression in the page (promises awaited) and returns its value.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`page threw: ${details.exception?.description ?? details.text}`);
    }
    return result.result.value;
  }

  async waitFor(expression, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await this.evaluate(expression);
        if (last) return last;
      } catch (err) {
        // The page may be between documents while it loads.
        last = err.message;
      }
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${expression} (last: ${JSON.stringify(last)})`);
  }

  // Types text into the focused element the way a keyboard does.
  async type(text) {
    await this.send('Input.insertText', { text });
  }

  async pressEnter() {
    const key = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
    await this.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...key });
    await this.send('Input.dispatchKeyEvent', { type: 'char', text: '\r', ...key });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
  }

  // The DevTools server does not answer a closing handshake, so a polite close would hold the
  // test process open for ws's 30 s close timeout.
  close() {
    this.socket.terminate();
  }
}

// A call straight through the window's bridge object, as the page's own script makes it,
// but on a channel of its own. Resolves with {ok, payload} exactly as the bridge replied.
// Opening a second channel takes over the page's transport, so use it after the page's own
// calls are done.
function bridgeCallsExpression(calls, timeoutMs = 20000) {
  return `new Promise((resolve, reject) => {
    const calls = ${JSON.stringify(calls)};
    const timer = setTimeout(() => reject(new Error('no reply from the bridge')), ${timeoutMs});
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.bridge;
      const answers = new Map();
      bridge.reply.connect((id, ok, payload) => {
        if (answers.has(id)) { reject(new Error('second reply for ' + id)); return; }
        answers.set(id, { ok, payload });
        if (answers.size === calls.length) {
          clearTimeout(timer);
          resolve(calls.map((c) => ({ id: c.id, ...answers.get(String(c.id)) })));
        }
      });
      // Request ids are text on the bridge.
      for (const c of calls) bridge.call(String(c.id), c.name, JSON.stringify(c.args));
    });
  })`;
}

// Geometry and size hints of the top-level X window with this exact title.
function xWindow(display, title) {
  const env = { ...process.env, DISPLAY: display };
  const search = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { env, encoding: 'utf8' });
  const ids = search.stdout.trim().split('\n').filter(Boolean);
  if (ids.length === 0) return null;
  const id = ids[ids.length - 1];
  const info = spawnSync('xwininfo', ['-id', id], { env, encoding: 'utf8' }).stdout;
  const hints = spawnSync('xprop', ['-id', id, 'WM_NORMAL_HINTS', '_NET_WM_NAME'], { env, encoding: 'utf8' }).stdout;
  const num = (re, text) => {
    const m = re.exec(text);
    return m ? m.slice(1).map(Number) : null;
  };
  return {
    id,
    width: num(/Width: (\d+)/, info)?.[0],
    height: num(/Height: (\d+)/, info)?.[0],
    minimum: num(/minimum size: (\d+) by (\d+)/, hints),
    maximum: num(/maximum size: (\d+) by (\d+)/, hints),
    name: /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(hints)?.[1],
  };
}

async function waitForXWindow(display, title, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const found = xWindow(display, title);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no window titled "${title}" within ${timeoutMs} ms`);
}

function xdotool(display, ...args) {
  const run = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${run.stderr}`);
  return run.stdout;
}

// Asks a window to close the way a window manager's close button does: the WM_DELETE_WINDOW
// message of the ICCCM, sent over the X protocol itself (Xvfb runs no window manager, and
// xdotool here only destroys windows or kills their client). Resolves once the X server has
// handled the request.
async function closeWindow(display, windowId) {
  const socketPath = `/tmp/.X11-unix/X${display.replace(/^:/, '').split('.')[0]}`;
  const socket = net.createConnection(socketPath);
  // One read at a time: `read(n)` settles with the next n bytes the server sends.
  let buffered = Buffer.alloc(0);
  let want = null;
  let failure = null;
  const pump = () => {
    if (!want) return;
    const w = want;
    if (buffered.length >= w.n) {
      want = null;
      const chunk = buffered.subarray(0, w.n);
      buffered = buffered.subarray(w.n);
      w.resolve(chunk);
    } else if (failure) {
      want = null;
      w.reject(failure);
    }
  };
  socket.on('data', (d) => {
    buffered = Buffer.concat([buffered, d]);
    pump();
  });
  socket.on('error', (err) => {
    failure = err;
    pump();
  });
  socket.on('close', () => {
    failure ??= new Error('the X server closed the connection');
    pump();
  });
  const read = (n) =>
    new Promise((resolve, reject) => {
      want = { n, resolve, reject };
      pump();
    });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  try {
    // Connection set-up, little-endian, protocol 11.0, no authorisation (Xvfb asks for none).
    const setup = Buffer.alloc(12);
    setup.write('l', 0);
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
    const head = await read(8);
    if (head[0] !== 1) throw new Error(`the X server refused the connection (status ${head[0]})`);
    await read(head.readUInt16LE(6) * 4);
    // Replies are 32 bytes (InternAtom has no extra data).
    const internAtom = async (name) => {
      const padded = Math.ceil(name.length / 4) * 4;
      const req = Buffer.alloc(8 + padded);
      req[0] = 16; // InternAtom
      req.writeUInt16LE(2 + padded / 4, 2);
      req.writeUInt16LE(name.length, 4);
      req.write(name, 8, 'latin1');
      socket.write(req);
      const reply = await read(32);
      if (reply[0] !== 1) throw new Error(`InternAtom ${name} failed (code ${reply[1]})`);
      return reply.readUInt32LE(8);
    };
    const protocols = await internAtom('WM_PROTOCOLS');
    const deleteWindow = await internAtom('WM_DELETE_WINDOW');
    const id = Number(windowId);
    const send = Buffer.alloc(44);
    send[0] = 25; // SendEvent, not propagated
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(id, 4); // destination
    send.writeUInt32LE(0, 8); // no event mask: to the window's own client
    send[12] = 33; // ClientMessage
    send[13] = 32; // format
    send.writeUInt32LE(id, 16);
    send.writeUInt32LE(protocols, 20);
    send.writeUInt32LE(deleteWindow, 24);
    send.writeUInt32LE(0, 28); // CurrentTime
    socket.write(send);
    // GetInputFocus: its reply means everything before it was handled.
    const sync = Buffer.alloc(4);
    sync[0] = 43;
    sync.writeUInt16LE(1, 2);
    socket.write(sync);
    const reply = await read(32);
    if (reply[0] === 0) throw new Error(`the X server answered an error (code ${reply[1]})`);
  } finally {
    socket.destroy();
  }
}

// Number of distinct colours in the X screen's top-left width x height area: a window that
// only shows its background colour has one.
function screenColours(display, width = 1200, height = 800) {
  const shot = spawnSync('import', ['-window', 'root', '-crop', `${width}x${height}+0+0`, '-format', '%k', 'info:'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
  });
  if (shot.status !== 0) throw new Error(`import failed: ${shot.stderr}`);
  return Number(shot.stdout.trim());
}

// Resident memory of a process and all its descendants, in KiB, from /proc.
function treeRssKiB(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const processes = [];
  const queue = [[rootPid, null]];
  while (queue.length) {
    const [pid, ppid] = queue.shift();
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)?.[1] ?? 0);
      const name = /Name:\s+(.*)/.exec(status)?.[1];
      processes.push({ pid, ppid, name, rssKiB: rss });
    } catch {
      continue;
    }
    queue.push(...(children.get(pid) ?? []).map((child) => [child, pid]));
  }
  return { totalKiB: processes.reduce((s, p) => s + p.rssKiB, 0), processes };
}

module.exports = {
  buildDir,
  guiBinary,
  shippedGuiBinary,
  cliBinary,
  pageUrl,
  sleep,
  within,
  tempDir,
  startXvfb,
  makeAccountsFile,
  launchGui,
  stopGui,
  Cdp,
  bridgeCallsExpression,
  xWindow,
  waitForXWindow,
  xdotool,
  closeWindow,
  screenColours,
  treeRssKiB,
};
