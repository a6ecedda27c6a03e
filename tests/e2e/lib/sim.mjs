// The simulated cluster (tests/sim) for browser tests: its values, and bringing it up, resetting
// it and turning its knobs. The caller holds /tmp/tesk-sim.lock for the whole run
// (flock -o /tmp/tesk-sim.lock npm run ...), since one cluster serves every test run on the
// machine; ./dev test has the cluster to itself.
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../sim/cluster')

// For running a program as the cluster's knobs do (`with-hosts`).
export const SIM_COMMAND = script

function run(args, { allowFailure = false, timeout = 300_000 } = {}) {
  try {
    return execFileSync(script, args, { encoding: 'utf8', timeout, stdio: ['ignore', 'pipe', 'pipe'] })
  } catch (err) {
    if (allowFailure) return err.stdout ?? ''
    throw new Error(`tests/sim/cluster ${args.join(' ')} failed: ${err.stderr || err.message}`)
  }
}

export function simStatus() {
  return JSON.parse(run(['status'], { allowFailure: true }))
}

// Up (when down) and reset to the default layout and scenario with every knob undone.
export function simReady() {
  let status = simStatus()
  if (!status.up) {
    run(['up'])
    status = simStatus()
  }
  if (status.cmLayout !== 'container') run(['layout', 'container'])
  if (status.scenario !== 'normal') run(['scenario', 'normal'])
  run(['reset'])
  return simStatus()
}

export function simReset() {
  run(['reset'])
}

export function simKnob(...args) {
  return run(args)
}
