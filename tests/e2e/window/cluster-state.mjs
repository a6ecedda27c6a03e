// The simulated cluster seen from outside (`cluster exec`): what the change must leave on it.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { SIM_COMMAND } from '../lib/sim.mjs'

export const onServer = (server, ...command) => execFileSync(SIM_COMMAND, ['exec', server, ...command], { encoding: 'utf8', maxBuffer: 16 << 20 })

// An independent model of "replace whole addresses only": a maximal run of digits and dots,
// trailing dots aside, that equals the old address becomes the new one; pair by pair.
export function wholeAddressRewrite(text, pairs) {
  for (const [from, to] of pairs) {
    text = text.replace(/[0-9.]+/g, (run) => {
      const core = run.replace(/\.+$/, '')
      return core === from ? to + run.slice(core.length) : run
    })
  }
  return text
}

// The files the change rewrites, with the substitutions that reach each; an empty list: the
// file must stay byte-identical.
export function changedFiles(s) {
  const pair = (label) => [s.servers[label].oldPublicIP, s.servers[label].newPublicIP]
  const dir = `/home/clusters/${s.clusterName}/`
  return [
    ['cm', '/home/env/config.ini', [pair('cm')]],
    ['cm', '/etc/profile', [pair('cm')]],
    ['cm', '/vldata/server/cmenv/nginx/conf/vhosts/dm.conf', [pair('cm')]],
    ['cm', '/vldata/server/cmenv/rocketmq/conf/broker.conf', [pair('cm')]],
    ['cm', dir + s.sbcIniFile, [pair('sbc')]],
    ['cm', dir + s.proxyIniFile, [pair('proxy'), pair('sbc')]],
    ['cm', dir + s.decoyIniFile, []],
    ['sbc', '/home/env/config.ini', [pair('sbc')]],
    ['proxy', '/home/env/config.ini', [pair('proxy'), pair('sbc')]],
    ['hub', '/home/env/config.ini', []],
  ]
}

// Rows of the management database, read on the CM as the layout has it.
function query(sim, sql) {
  const password = `-p${sim.mysqlRootPassword}`
  const client = sim.cmLayout === 'container' ? ['docker', 'exec', 'mysql', 'mysql'] : ['/vldata/server/cmenv/mysql/bin/mysql']
  return onServer('cm', ...client, '-u', 'root', password, '-N', '-B', '-e', sql).trim().split('\n').filter(Boolean)
}

// The tables phase 4 updates.
export const TABLES = ['cluster', 'cluster_server_node', 'cluster_domain_setting', 'server_info']

// Every row of those tables as it is now: { table: [row, ...] }, each row its values tab-separated.
export function dbSnapshot(sim) {
  return Object.fromEntries(TABLES.map((table) => [table, query(sim, `SELECT * FROM vl_dm.${table} ORDER BY id`)]))
}

// The files the change touches, as they are now: { 'server:path': text }.
export function fileSnapshot(sim) {
  return Object.fromEntries(changedFiles(sim).map(([server, file]) => [`${server}:${file}`, onServer(server, 'cat', file)]))
}

// After the whole change: every file rewritten exactly where whole old addresses stood, the
// database rows rewritten, the backups of phase 1 where the operator's guide says.
export function assertChanged(sim, before) {
  for (const [server, file, pairs] of changedFiles(sim)) {
    const key = `${server}:${file}`
    assert.equal(onServer(server, 'cat', file), wholeAddressRewrite(before[key], pairs), key)
  }
  const s = sim.servers
  // The SBC's row takes its new address; the standby row beside it, whose address only begins
  // like the SBC's old one, keeps its own.
  assert.deepEqual(query(sim, 'SELECT intranet_ip, public_ip FROM vl_dm.cluster ORDER BY id'), [
    `${s.sbc.privateIP}\t${s.sbc.newPublicIP}`,
    '192.0.2.112\t198.51.100.125',
  ])
  assert.deepEqual(query(sim, 'SELECT domain_mark, ip FROM vl_dm.cluster_domain_setting ORDER BY domain_mark'), [
    'media\t198.51.100.125',
    `proxy\t${s.proxy.newPublicIP}`,
    `sbc\t${s.sbc.newPublicIP}`,
    `vcm\t${s.cm.newPublicIP}`,
  ])
  assert.deepEqual(query(sim, 'SELECT COUNT(*) FROM vl_dm.server_info'), ['0'])
  // Phase 1's copies, each backup's in a folder of root's own under /var/backups/tesk-ipchange.
  const listing = (server) => onServer(server, 'sh', '-c', 'ls /var/backups/tesk-ipchange/*/')
  for (const pattern of [/^clusters_\d{14}$/m, /^cm_config_\d{14}\.ini$/m, /^profile_\d{14}\.bak$/m, /^dm\.conf_\d{14}\.bak$/m, /^broker\.conf_\d{14}\.bak$/m, /^backdb_\d{14}\.sql$/m]) {
    assert.match(listing('cm'), pattern)
  }
  assert.match(listing('sbc'), /^sbc_config_\d{14}\.ini$/m)
  assert.match(listing('proxy'), /^proxy_config_\d{14}\.ini$/m)
}
