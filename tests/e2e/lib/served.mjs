// The program serving its own page: `tesk-ipchange serve`, started the way an operator starts it,
// and what a test needs of it: the address it printed (with the token), its output, and a way to
// stop it. Its file dialogs are answered by a stand-in `zenity` on its PATH, which "chooses" the
// path the test wrote with `choose(path)` (none: the dialog is cancelled).
import { spawn } from 'node:child_process'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { cliPath } from './cli-backend.mjs'

const FAKE_ZENITY = `#!/bin/sh
# Stands in for the desktop's file dialog: answers with the path the test chose, or cancels.
[ -s "$TESK_TEST_DIALOG_ANSWER" ] || exit 1
cat "$TESK_TEST_DIALOG_ANSWER"
echo
`

const URL_LINE = /^page: (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([0-9a-f]{64})\r?$/m

// `env` is the program's environment (accounts file, known hosts, data folder); `wrapper` a
// command that runs it (such as the simulated cluster's `with-hosts`, or Wine); `dir` a scratch
// folder; `program` the program itself (the Windows one under Wine).
export async function startServed(env, { dir, wrapper = [], args = [], program: exe = cliPath, timeoutMs = 20_000 } = {}) {
  const bin = path.join(dir, 'dialog-bin')
  mkdirSync(bin, { recursive: true })
  writeFileSync(path.join(bin, 'zenity'), FAKE_ZENITY)
  chmodSync(path.join(bin, 'zenity'), 0o755)
  const answer = path.join(dir, 'dialog-answer')
  writeFileSync(answer, '')
  const [program, ...lead] = wrapper.length ? [...wrapper, exe] : [exe]
  const child = spawn(program, [...lead, 'serve', ...args], {
    // The program asks for a file dialog only on a desktop: the stand-in needs a display named.
    env: { ...env, PATH: `${bin}:${env.PATH ?? process.env.PATH}`, TESK_TEST_DIALOG_ANSWER: answer, DISPLAY: env.DISPLAY || ':0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stdout = ''
  let stderr = ''
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  child.stderr.on('data', (d) => (stderr += d))
  const found = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve printed no address within ${timeoutMs} ms: ${stdout}${stderr}`)), timeoutMs)
    child.stdout.on('data', (d) => {
      stdout += d
      const m = URL_LINE.exec(stdout)
      if (m) {
        clearTimeout(timer)
        resolve(m)
      }
    })
    exited.then(({ code, signal }) => {
      clearTimeout(timer)
      reject(new Error(`serve ended (${code ?? signal}) before it printed its address: ${stdout}${stderr}`))
    })
  })
  const [, base, port, token] = found
  return {
    base,
    port: Number(port),
    token,
    url: `${base}#token=${token}`,
    child,
    exited,
    output: () => ({ stdout, stderr }),
    choose: (chosen) => writeFileSync(answer, chosen ?? ''),
    // Ends it as Ctrl+C or a session's end would (SIGTERM), and for good if it has not ended 15 s later.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 15_000)
      const end = await exited
      clearTimeout(timer)
      return { ...end, stdout, stderr }
    },
  }
}
