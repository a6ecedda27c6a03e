// The page as the program serves it (`tesk-ipchange serve`), measured (never a test: it fails on
// no figure). For each run, with a fresh browser profile: the program's start to the login page
// drawn in Chromium, the program's own memory idle at the login page (the browser's reported
// apart), and the round trip of Greet over the page's WebSocket, median of 500 calls after login.
// Usage: node bench/served/served.mjs [runs]   (TESK_BUILD_DIR as for the browser tests)
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { performance } from 'node:perf_hooks'
import { addAccount, cliPath } from '../../tests/e2e/lib/cli-backend.mjs'
import { launchChromium } from '../../tests/e2e/lib/browser.mjs'

const runs = Number(process.argv[2] ?? 5)
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))]

const kib = (pid, field) => {
  try {
    return Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/${field === 'Pss' ? 'smaps_rollup' : 'status'}`, 'utf8'))?.[1] ?? 0)
  } catch {
    return 0
  }
}

// Every process below `root` (the browser's tree), by its parent links in /proc.
function tree(root) {
  const children = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const ppid = Number(/^PPid:\s+(\d+)/m.exec(readFileSync(`/proc/${entry}/status`, 'utf8'))[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(entry))
    } catch {
      // gone
    }
  }
  const out = []
  const walk = (pid) => {
    out.push(pid)
    for (const c of children.get(pid) ?? []) walk(c)
  }
  walk(root)
  return out
}

async function oneRun(browser, browserPid, env) {
  const started = performance.now()
  const child = spawn(cliPath, ['serve'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  try {
    const url = await new Promise((resolve, reject) => {
      let out = ''
      child.stdout.on('data', (d) => {
        out += d
        const m = /^page: (\S+)$/m.exec(out)
        if (m) resolve(m[1])
      })
      child.on('exit', () => reject(new Error(`serve ended: ${out}`)))
    })
    const printed = performance.now() - started
    const context = await browser.newContext()
    await context.addInitScript((pw) => (window.__benchPassword = pw), env.BENCH_PASSWORD)
    const page = await context.newPage()
    await page.goto(url)
    await page.waitForFunction(
      () =>
        !!document.querySelector('[data-testid="login-page"] input#username') &&
        new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)))),
    )
    const drawn = performance.now() - started
    await new Promise((r) => setTimeout(r, 1500))
    const programRss = kib(child.pid, 'VmRSS')
    const programPss = kib(child.pid, 'Pss')

    // Greet over the page's own socket, after the page's login.
    await page.fill('#username', 'bench')
    await page.fill('#password', env.BENCH_PASSWORD)
    await page.click('[data-testid="login-submit"]')
    await page.waitForSelector('[data-testid="config-input"]')
    const times = await page.evaluate(async () => {
      const token = sessionStorage.getItem('tesk.token')
      const ws = new WebSocket(`ws://${location.host}/ws`, ['tesk.v1', `tesk-token.${token}`])
      await new Promise((resolve) => (ws.onopen = resolve))
      const once = (message) =>
        new Promise((resolve) => {
          ws.onmessage = (e) => resolve(JSON.parse(e.data))
          ws.send(JSON.stringify(message))
        })
      // This socket is a connection of its own: it logs in like the page did.
      const login = await once({ id: 'l', name: 'Login', args: ['bench', window.__benchPassword] })
      if (!login.ok) throw new Error(login.payload)
      const out = []
      for (let i = 0; i < 520; i++) {
        const t0 = performance.now()
        const reply = await once({ id: `g${i}`, name: 'Greet', args: ['bench'] })
        if (!reply.ok) throw new Error(reply.payload)
        if (i >= 20) out.push(performance.now() - t0)
      }
      ws.close()
      return out
    })
    const browserRss = tree(browserPid).reduce((sum, pid) => sum + kib(pid, 'VmRSS'), 0)
    await context.close()
    return { printed, drawn, programRss, programPss, browserRss, greet: median(times), greetP90: quantile(times, 0.9) }
  } finally {
    child.kill('SIGTERM')
  }
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'tesk-bench-served-'))
const password = `Bench ${Math.random().toString(36).slice(2)}`
const env = {
  ...process.env,
  TESK_ACCOUNTS_FILE: path.join(dir, 'accounts.json'),
  TESK_KNOWN_HOSTS: path.join(dir, 'known_hosts'),
  TESK_DATA_DIR: path.join(dir, 'data'),
  TMPDIR: dir,
  BENCH_PASSWORD: password,
}
try {
  await addAccount(env, 'bench', 'User', password)
  const browser = await launchChromium()
  // The browser's own process, for its memory apart from the program's.
  const browserPid = Number(execFileSync('pgrep', ['-n', '-f', 'chromium.*--remote-debugging-pipe'], { encoding: 'utf8' }).trim())
  const results = []
  for (let i = 0; i < runs; i++) {
    results.push(await oneRun(browser, browserPid, env))
    const r = results.at(-1)
    console.log(
      `run ${i + 1}: address printed ${r.printed.toFixed(0)} ms, login page drawn ${r.drawn.toFixed(0)} ms, program RSS ${(r.programRss / 1024).toFixed(1)} MiB (PSS ${(r.programPss / 1024).toFixed(1)}), browser RSS ${(r.browserRss / 1024).toFixed(0)} MiB, Greet median ${r.greet.toFixed(2)} ms (p90 ${r.greetP90.toFixed(2)})`,
    )
  }
  await browser.close()
  const col = (k) => results.map((r) => r[k])
  console.log(
    `median of ${runs}: start to login page ${median(col('drawn')).toFixed(0)} ms (${Math.min(...col('drawn')).toFixed(0)}–${Math.max(...col('drawn')).toFixed(0)}), ` +
      `program RSS ${(median(col('programRss')) / 1024).toFixed(1)} MiB, browser RSS ${(median(col('browserRss')) / 1024).toFixed(0)} MiB, Greet ${median(col('greet')).toFixed(2)} ms`,
  )
} finally {
  rmSync(dir, { recursive: true, force: true })
}
