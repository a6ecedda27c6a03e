// Drives the real command-line backend: every page call becomes one run of
// `tesk-ipchange call NAME ARG_JSON...`, whose stdout is the JSON answer on
// success (exit 0) and whose stderr is the error text on failure.
import { execFile, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

// The repository's own build folder by default, wherever the checkout lives.
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..')
export const cliPath =
  process.env.TESK_CLI || path.join(process.env.TESK_BUILD_DIR || path.join(repoRoot, 'build'), 'tesk-ipchange')

export function assertCliExists() {
  if (!existsSync(cliPath)) {
    throw new Error(`backend command not found at ${cliPath}; build it first or set TESK_CLI`)
  }
}

export function callCli(env, name, argsJson) {
  const args = JSON.parse(argsJson)
  const argv = ['call', name, ...args.map((a) => JSON.stringify(a))]
  return new Promise((resolve) => {
    execFile(cliPath, argv, { env, timeout: 60_000, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      if (!err) {
        const text = stdout.trim()
        resolve({ ok: true, payload: text === '' ? 'null' : text })
        return
      }
      const text = stderr.replace(/\r?\n$/, '')
      resolve({ ok: false, payload: text || err.message })
    })
  })
}

// Creates an account; the password goes in on stdin, which is not a terminal.
export function addAccount(env, username, role, password) {
  return new Promise((resolve, reject) => {
    const child = spawn(cliPath, ['account', 'add', username, '--role', role], {
      env,
      stdio: ['pipe', 'pipe', 'pipe'],
    })
    let out = ''
    let errText = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (errText += d))
    child.on('error', reject)
    child.on('close', (code) =>
      code === 0 ? resolve(out) : reject(new Error(`account add ${username} exited ${code}: ${errText}`)),
    )
    child.stdin.end(password + '\n')
  })
}
