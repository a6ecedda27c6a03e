// Drives the real command-line backend: every page call becomes one run of
// `tesk-ipchange call --failure-json NAME ARG_JSON...`, whose stdout is the JSON
// answer on success (exit 0) and, on failure, the failure as the window hands it
// to the page: {"kind","text"}.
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

// `dialogPath` is what the program's file dialogs choose (none: they are cancelled). The first
// object argument (a record, which may carry passwords) goes in on standard input, never on the
// command line where any local user could read it. `wrapper` is a command that runs the program
// (such as the simulated cluster's `with-hosts`, which gives it the cluster's host names).
// Resolves with {ok, payload} as the window's bridge replies: on failure the payload is the
// JSON text {"kind","text"}; a run that failed without saying so (killed, a usage error) is
// kind "other" with what it wrote on stderr.
export function callCli(env, name, argsJson, { dialogPath = '', timeoutMs = 300_000, wrapper = [] } = {}) {
  const args = JSON.parse(argsJson)
  const secretIndex = args.findIndex((a) => a !== null && typeof a === 'object')
  const argv = [
    ...(dialogPath ? ['--dialog-path', dialogPath] : []),
    'call',
    '--failure-json',
    name,
    ...args.map((a, i) => (i === secretIndex ? '-' : JSON.stringify(a))),
  ]
  return new Promise((resolve) => {
    const [program, ...lead] = wrapper.length ? [...wrapper, cliPath] : [cliPath]
    const child = execFile(program, [...lead, ...argv], { env, timeout: timeoutMs, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      if (!err) {
        const text = stdout.trim()
        resolve({ ok: true, payload: text === '' ? 'null' : text })
        return
      }
      resolve({ ok: false, payload: failurePayload(stdout) ?? JSON.stringify({ kind: 'other', text: stderr.replace(/\r?\n$/, '') || err.message }) })
    })
    // A program that fails before reading its input closes the pipe; that is its answer, not ours.
    child.stdin.on('error', () => {})
    child.stdin.end(secretIndex >= 0 ? JSON.stringify(args[secretIndex]) : '')
  })
}

// The failure the program printed on stdout, as it printed it, if it printed one.
function failurePayload(stdout) {
  const text = stdout.trim()
  try {
    const failure = JSON.parse(text)
    if (typeof failure?.kind === 'string' && typeof failure?.text === 'string') return text
  } catch {
    // not a failure record: the program did not get to answer
  }
  return null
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
