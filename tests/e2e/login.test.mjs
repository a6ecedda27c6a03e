// The login flow of the built page in a real Chromium, against the real
// backend: the page as the program serves it (`tesk-ipchange serve`), whose every call goes over
// the page's WebSocket to the program, which checks a real accounts file.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { execFileSync } from 'node:child_process'
import { distDir, endSession, keptPreference, keptPreferences, openBridgedPage, startSession } from './lib/session.mjs'
import { cliPath } from './lib/cli-backend.mjs'

const shotsDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots')

// The header's version line is the program's own answer to --version.
const VERSION_LINE = `v${execFileSync(cliPath, ['--version'], { encoding: 'utf8' }).trim().split(' ').pop()} - IP Change Tool`

// Once the program's version has come in.
const subtitle = async (page) => {
  await page.waitForFunction(() => document.querySelector('[data-testid="app-subtitle"]')?.textContent.startsWith('v'))
  return text(page, 'app-subtitle')
}

// A fresh password each run, with a blank inside so "as typed" matters.
const PASSWORD = `Pw ${randomBytes(6).toString('hex')}`

let session

before(async () => {
  session = await startSession({ prefix: 'tesk-e2e-login-', password: PASSWORD, served: {} })
  mkdirSync(shotsDir, { recursive: true })
})

after(() => endSession(session))

// One isolated browser context per test (its own local storage and colour-scheme preference),
// at the login page, with nothing of an earlier test's preferences kept by the program.
async function openPage({ colorScheme = 'light' } = {}) {
  rmSync(session.env.TESK_PREFERENCES_FILE, { force: true })
  const { context, page, calls, problems } = await openBridgedPage(session, { colorScheme, viewport: { width: 1200, height: 800 } })
  return { context, page, calls, pageErrors: problems }
}

// Records every text and disabled state the submit button goes through.
async function watchSubmitButton(page) {
  await page.evaluate(() => {
    window.__buttonStates = []
    const record = () => {
      const b = document.querySelector('[data-testid="login-submit"]')
      if (b) window.__buttonStates.push([b.textContent.trim(), b.disabled])
    }
    new MutationObserver(record).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    })
  })
}

async function waitForAnswers(calls, count) {
  const deadline = Date.now() + 60_000
  while (!(calls.length >= count && calls.slice(0, count).every((c) => c.answer))) {
    if (Date.now() > deadline) throw new Error(`backend answered ${calls.filter((c) => c.answer).length} of ${count} calls`)
    await new Promise((r) => setTimeout(r, 20))
  }
}

async function attempt(page, calls, username, password) {
  const before = calls.length
  await page.fill('#username', username)
  await page.fill('#password', password)
  await page.click('[data-testid="login-submit"]')
  await waitForAnswers(calls, before + 1)
  // The page is done with the answer once the button is usable again or the
  // working area replaced the form.
  await page.waitForFunction(() => {
    const b = document.querySelector('[data-testid="login-submit"]')
    return !b || !b.disabled
  })
}

const text = (page, testId) => page.textContent(`[data-testid="${testId}"]`).then((t) => t.trim())

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready)
  await page.screenshot({ path: path.join(shotsDir, name), animations: 'disabled' })
}

test('the built page is an index plus one script, sheet, picture and font under assets/', () => {
  const top = readdirSync(distDir).sort()
  assert.deepEqual(top, ['assets', 'index.html'])
  const kinds = readdirSync(path.join(distDir, 'assets')).map((f) => path.extname(f)).sort()
  assert.deepEqual(kinds, ['.css', '.js', '.svg', '.woff2'])
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8')
  assert.match(html, /<title>TESK Public IP Change<\/title>/)
  assert.match(html, /<div id="app"><\/div>/)
  assert.match(html, /src="\/assets\/[^"]+\.js"/)
})

describe('login', () => {
  test('failed attempts show the alert and keep the fields; a good one clears it', async () => {
    const { context, page, calls, pageErrors } = await openPage()
    await watchSubmitButton(page)
    const wrong = [
      ['alice', 'wrong'],
      ['alice ', PASSWORD], // trailing blank is part of the name
      ['Alice', PASSWORD], // names are case-sensitive
      ['alice', ` ${PASSWORD}`], // nor is the password trimmed
      ['bob', PASSWORD],
    ]
    for (const [username, password] of wrong) {
      await attempt(page, calls, username, password)
      assert.equal(await text(page, 'login-error'), 'Login failed', `attempt ${JSON.stringify(username)}`)
      assert.equal(await page.inputValue('#username'), username)
      assert.equal(await page.inputValue('#password'), password)
      assert.equal(await page.isVisible('[data-testid="app-layout"]'), false)
    }
    // Each attempt reached the real backend with the values exactly as typed,
    // and the backend refused them.
    assert.deepEqual(
      calls.map((c) => [c.name, c.args, c.answer.ok]),
      wrong.map((w) => ['Login', w, false]),
    )

    await attempt(page, calls, 'alice', PASSWORD)
    await page.waitForSelector('[data-testid="app-layout"]')
    assert.equal(await page.isVisible('[data-testid="login-error"]'), false)
    const login = calls.findLast((c) => c.name === 'Login')
    assert.deepEqual(login.args, ['alice', PASSWORD])
    assert.deepEqual(JSON.parse(login.answer.payload), { username: 'alice', role: 'Administrator' })

    // While each attempt was checked the button read Loading... and was off.
    const states = await page.evaluate(() => window.__buttonStates)
    assert.ok(
      states.some(([t, disabled]) => t === 'Loading...' && disabled),
      `button states: ${JSON.stringify(states.slice(0, 6))}`,
    )

    assert.equal(await text(page, 'user-initial'), 'A')
    assert.equal(await text(page, 'user-name'), 'alice')
    assert.equal(await text(page, 'user-role'), 'Administrator')
    assert.equal(await text(page, 'app-title'), 'TESK Public IP Change')
    assert.equal(await subtitle(page), VERSION_LINE)
    assert.equal(await page.isVisible('[data-testid="content"] [data-testid="config-input"]'), true)
    assert.equal(await page.title(), 'TESK Public IP Change')
    assert.deepEqual(pageErrors, [])
    await context.close()
  })

  test('Enter submits, and an empty field keeps the form from submitting', async () => {
    const { context, page, calls } = await openPage()
    await page.fill('#username', 'alice')
    await page.press('#username', 'Enter')
    await page.waitForTimeout(300)
    assert.equal(calls.length, 0, 'an empty password must not reach the backend')
    assert.equal(await page.evaluate(() => document.querySelector('#password').matches(':invalid')), true)

    await page.fill('#password', PASSWORD)
    await page.press('#password', 'Enter')
    await page.waitForSelector('[data-testid="app-layout"]')
    // Logged in, the page also asks the journal for unfinished changes and the program for its
    // version.
    const asked = calls.filter((c) => c.name !== 'UnfinishedChanges' && c.name !== 'GetProgramVersion')
    assert.deepEqual(asked.map((c) => [c.name, c.args]), [['Login', ['alice', PASSWORD]]])
    assert.equal(await text(page, 'user-initial'), 'A')
    await context.close()
  })

  test('logout returns to an empty login page and nothing of the account is stored', async () => {
    const { context, page, calls } = await openPage()
    await attempt(page, calls, 'alice', PASSWORD)
    await page.waitForSelector('[data-testid="app-layout"]')
    await page.click('[data-testid="logout"]')
    await page.waitForSelector('[data-testid="login-page"]')
    assert.equal(await page.inputValue('#username'), '')
    assert.equal(await page.inputValue('#password'), '')
    assert.equal(await page.isVisible('[data-testid="login-error"]'), false)

    const stored = await page.evaluate(() => Object.fromEntries(Object.entries(localStorage)))
    for (const key of Object.keys(stored)) assert.ok(['theme', 'language'].includes(key), `unexpected key ${key}`)
    const everything =
      JSON.stringify(stored) + (await page.evaluate(() => JSON.stringify(sessionStorage))) + JSON.stringify(keptPreferences(session))
    assert.ok(!everything.includes(PASSWORD) && !everything.includes('alice'), everything)

    // A new login works again after logout.
    await attempt(page, calls, 'alice', PASSWORD)
    await page.waitForSelector('[data-testid="app-layout"]')
    assert.equal(await text(page, 'user-name'), 'alice')
    await context.close()
  })
})

describe('theme', () => {
  for (const [scheme, expected, icon] of [
    ['light', 'light', '🌙'],
    ['dark', 'dark', '☀️'],
  ]) {
    test(`with nothing stored and a ${scheme} system the page starts ${expected}`, async () => {
      const { context, page } = await openPage({ colorScheme: scheme })
      assert.equal(await page.getAttribute('html', 'data-theme'), expected)
      assert.equal(await text(page, 'theme-toggle'), icon)
      await context.close()
    })
  }

  test('the toggle is stored, survives a reload and carries into the working area', async () => {
    const { context, page, calls } = await openPage({ colorScheme: 'light' })
    // What the page shows, with the theme the program keeps (waited for when `kept` is named).
    const state = async (want = null) => {
      const [shown, icon, title] = await page.evaluate(() => [
        document.documentElement.dataset.theme,
        document.querySelector('[data-testid="theme-toggle"]').textContent.trim(),
        document.querySelector('[data-testid="theme-toggle"]').title,
      ])
      const kept = await keptPreference(session, 'theme', want)
      return [shown, kept, icon, title]
    }
    assert.deepEqual(await state(), ['light', null, '🌙', 'Switch to Dark Mode'])
    await shot(page, 'login-light.png')

    await page.click('[data-testid="theme-toggle"]')
    assert.deepEqual(await state('dark'), ['dark', 'dark', '☀️', 'Switch to Light Mode'])
    // The dark background token really reaches the page.
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      await page.evaluate(() => {
        const probe = document.createElement('div')
        probe.style.color = 'hsl(217 18% 13%)'
        document.body.append(probe)
        const c = getComputedStyle(probe).color
        probe.remove()
        return c
      }),
    )
    await page.reload()
    await page.waitForSelector('[data-testid="login-page"]')
    assert.deepEqual(await state('dark'), ['dark', 'dark', '☀️', 'Switch to Light Mode'])
    await shot(page, 'login-dark.png')

    await attempt(page, calls, 'alice', PASSWORD)
    await page.waitForSelector('[data-testid="app-layout"]')
    assert.deepEqual(await state('dark'), ['dark', 'dark', '☀️', 'Switch to Light Mode'])
    await shot(page, 'working-area-dark.png')
    await page.click('[data-testid="theme-toggle"]')
    assert.deepEqual(await state('light'), ['light', 'light', '🌙', 'Switch to Dark Mode'])
    await shot(page, 'working-area-light.png')
    await context.close()
  })
})

describe('language', () => {
  test('switching to Chinese changes every text, is stored and survives a reload', async () => {
    const { context, page, calls } = await openPage()
    const toggle = '[data-testid="locale-toggle"]'
    assert.equal(await text(page, 'locale-toggle'), '🌐')
    assert.equal(await page.getAttribute(toggle, 'title'), 'Switch to Chinese')
    await page.click(toggle)
    assert.equal(await keptPreference(session, 'language', 'zh'), 'zh')
    assert.equal(await text(page, 'locale-toggle'), '🇨🇳')
    assert.equal(await page.getAttribute(toggle, 'title'), '切换到英文')
    assert.equal(await page.textContent('h1'), 'TESK更换公网IP')
    assert.equal(await page.getAttribute('#username', 'placeholder'), '用户名')

    await attempt(page, calls, 'alice', 'nope')
    assert.equal(await text(page, 'login-error'), '登录失败')
    await shot(page, 'login-light-zh.png')

    await page.reload()
    await page.waitForSelector('[data-testid="login-page"]')
    assert.equal(await text(page, 'login-submit'), '登录')
    await attempt(page, calls, 'alice', PASSWORD)
    await page.waitForSelector('[data-testid="app-layout"]')
    assert.equal(await subtitle(page), VERSION_LINE)
    assert.equal(await page.getAttribute('[data-testid="logout"]', 'title'), '登出')

    await page.click(toggle)
    assert.equal(await keptPreference(session, 'language', 'en'), 'en')
    assert.equal(await text(page, 'app-title'), 'TESK Public IP Change')
    await context.close()
  })
})
