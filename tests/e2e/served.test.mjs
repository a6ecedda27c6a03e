// The page as the program serves it (`tesk-ipchange serve`), seen from the outside: only the
// address it printed opens the page, the token leaves the address bar, login is the boundary of
// every connection, and nobody else gets in: a page of another site, a request for another host
// name (DNS rebinding), a socket without or with a wrong token.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { request } from 'node:http'
import WebSocket from 'ws'
import { assertNoSecretsIn, endSession, logIn, openBridgedPage, startSession } from './lib/session.mjs'
import { serveFolder } from './lib/static-server.mjs'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'

let session
let program

before(async () => {
  session = await startSession({ prefix: 'tesk-e2e-served-', served: {} })
  program = session.program
})

// Neither the token nor the login's password may be in any file the program left (its day's log
// included); what it printed on its console holds the address, token and all, by design.
after(async () => {
  try {
    if (session) assertNoSecretsIn(session.tmpDir, [session.password, program?.token])
  } finally {
    await endSession(session)
  }
})

const origin = () => `http://127.0.0.1:${program.port}`

// An HTTP GET of `pathname` with the given Host header; resolves with status, headers and body.
function get(pathname, host = `127.0.0.1:${program.port}`) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: program.port, path: pathname, headers: { host } }, (res) => {
      let body = ''
      res.on('data', (d) => (body += d))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }))
    })
    req.on('error', reject)
    req.end()
  })
}

// Opens the program's socket as a client would; resolves with the open socket, or with the
// HTTP status the opening was refused with.
function openSocket({ token = program.token, origin: from = origin(), host, protocols } = {}) {
  return new Promise((resolve) => {
    const headers = host ? { host } : {}
    const ws = new WebSocket(`ws://127.0.0.1:${program.port}/ws`, protocols ?? ['tesk.v1', `tesk-token.${token}`], {
      ...(from ? { origin: from } : {}),
      headers,
    })
    ws.on('open', () => resolve({ ws }))
    ws.on('unexpected-response', (_req, res) => resolve({ refused: res.statusCode }))
    ws.on('error', (err) => resolve({ refused: err.message }))
  })
}

// One call over an open socket; resolves with {ok, payload}.
let nextId = 0
function callOver(ws, name, ...args) {
  const id = `t-${++nextId}`
  return new Promise((resolve) => {
    const onMessage = (data) => {
      const reply = JSON.parse(String(data))
      if (reply.id !== id) return
      ws.off('message', onMessage)
      resolve({ ok: reply.ok, payload: reply.payload })
    }
    ws.on('message', onMessage)
    ws.send(JSON.stringify({ id, name, args }))
  })
}

describe('the served page', () => {
  test('serves the page to its own host name only, with its security headers, and listens on loopback only', async () => {
    const page = await get('/')
    assert.equal(page.status, 200)
    assert.match(page.body, /<div id="app">/)
    assert.match(page.headers['content-security-policy'], /default-src 'self'.*frame-ancestors 'none'/)
    assert.equal(page.headers['x-content-type-options'], 'nosniff')
    assert.equal((await get('/', `localhost:${program.port}`)).status, 200)
    for (const host of [`rebound.example:${program.port}`, '127.0.0.1', `127.0.0.1:${program.port + 1}`, `[::1]:${program.port}`]) {
      const refused = await get('/', host)
      assert.equal(refused.status, 403, host)
      assert.doesNotMatch(refused.body, /id="app"/)
    }
    assert.equal((await get('/assets/../../etc/passwd')).status, 404)
    const listening = execFileSync('ss', ['-Hltn', `sport = :${program.port}`], { encoding: 'utf8' }).trim().split('\n')
    assert.equal(listening.length, 1, listening.join('\n'))
    assert.match(listening[0], new RegExp(`\\s127\\.0\\.0\\.1:${program.port}\\s`))
  })

  test('a socket opens only with the token, from the page\'s own origin', async () => {
    const cases = [
      ['no token', { protocols: ['tesk.v1'] }],
      ['a wrong token', { token: 'ab'.repeat(32) }],
      ['a token one character short', { token: program.token.slice(1) }],
      ['another site', { origin: 'http://rebound.example' }],
      ['another port of loopback', { origin: `http://127.0.0.1:${program.port + 1}` }],
      ['no origin', { origin: null }],
      ['another host name', { host: `rebound.example:${program.port}` }],
    ]
    for (const [what, options] of cases) {
      const { ws, refused } = await openSocket(options)
      ws?.close()
      assert.ok(refused !== undefined, `a socket with ${what} was opened`)
    }
    const { ws } = await openSocket()
    assert.ok(ws, 'the right token from the page\'s origin is refused')
    assert.equal(ws.protocol, 'tesk.v1')
    ws.close()
  })

  test('login is the boundary of each connection: nothing runs before it, and one page\'s login opens no other', async () => {
    const first = (await openSocket()).ws
    const second = (await openSocket()).ws
    try {
      const server = { host: '127.0.0.1', port: 22, user: 'nobody', password: 'x' }
      for (const [name, args] of [
        ['ExecuteCommand', [server, 'true']],
        ['GetDatabaseTables', []],
        ['UnfinishedChanges', []],
      ]) {
        const answer = await callOver(first, name, ...args)
        assert.equal(answer.ok, false, name)
        assert.deepEqual(JSON.parse(answer.payload), { kind: 'authentication', text: 'log in first' })
      }
      const wrong = await callOver(first, 'Login', session.username, `${session.password}x`)
      assert.equal(wrong.ok, false)
      assert.equal((await callOver(first, 'GetDatabaseTables')).ok, false, 'a failed login let the page in')
      assert.equal((await callOver(first, 'Login', session.username, session.password)).ok, true)
      const tables = await callOver(first, 'GetDatabaseTables')
      assert.equal(tables.ok, true)
      assert.ok(Array.isArray(JSON.parse(tables.payload)))
      assert.equal((await callOver(second, 'GetDatabaseTables')).ok, false, 'the other page got in through this one\'s login')
      const garbled = await new Promise((resolve) => {
        first.once('message', (data) => resolve(JSON.parse(String(data))))
        first.send('not json')
      })
      assert.equal(garbled.ok, false)
      assert.equal(JSON.parse(garbled.payload).kind, 'invalid_input')
    } finally {
      first.close()
      second.close()
    }
  })

  test('in the browser: the token leaves the address bar, a reload keeps working, and another site\'s page cannot reach the program', async () => {
    const { context, page, problems } = await openBridgedPage(session)
    try {
      assert.equal(page.url(), program.base, 'the token stayed in the address bar')
      assert.deepEqual(await context.cookies(), [])
      assert.equal(await page.evaluate(() => Object.keys(localStorage).some((k) => localStorage.getItem(k)?.length === 64)), false)
      await page.reload()
      await logIn(page, session)
      assert.deepEqual(problems, [])
    } finally {
      await context.close()
    }

    // A page of another origin that knows the token still cannot open the socket.
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tesk-e2e-other-site-'))
    writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>other site</title>')
    const other = await serveFolder(dir)
    const foreign = await session.browser.newContext()
    try {
      const page = await foreign.newPage()
      await page.goto(other.url)
      const outcome = await page.evaluate(
        ([url, token]) =>
          new Promise((resolve) => {
            const ws = new WebSocket(url, ['tesk.v1', `tesk-token.${token}`])
            ws.onopen = () => resolve('open')
            ws.onerror = () => resolve('refused')
          }),
        [`ws://127.0.0.1:${program.port}/ws`, program.token],
      )
      assert.equal(outcome, 'refused')
      // And a page opened without the address's token has no way in either.
      const bare = await foreign.newPage()
      await bare.goto(program.base)
      await bare.waitForSelector('[data-testid="login-page"]')
      assert.equal(await bare.evaluate(() => sessionStorage.getItem('tesk.token')), null)
    } finally {
      await foreign.close()
      await other.close()
      rmSync(dir, { recursive: true, force: true })
    }
  })
})
