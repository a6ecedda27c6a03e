import { describe, expect, it } from 'vitest'
import {
  blankPasswords,
  exportText,
  forgetPasswords,
  handOn,
  initialConfig,
  isReady,
  localCopyText,
  mergeInto,
  rememberPasswords,
  restoreConfig,
  type IPChangeRecord,
  type KeptPasswords,
} from './ipchangeConfig'

function filled(): IPChangeRecord {
  const r = initialConfig()
  r.newIPs = { cm: '203.0.113.11', sbc: '203.0.113.12', proxy: '203.0.113.13' }
  for (const s of ['cmServer', 'sbcServer', 'proxyServer', 'hubServer'] as const) r[s].sshPassword = `pw-${s}`
  return r
}

describe('initial record', () => {
  it('has the members in order with port 1022 and user velmora', () => {
    expect(JSON.stringify(initialConfig())).toBe(
      '{"cmServer":{"type":"cm","publicIP":"","sshPort":1022,"sshUser":"velmora","sshPassword":""},' +
        '"sbcServer":{"type":"sbc","publicIP":"","privateIP":"","sshPort":1022,"sshUser":"velmora","sshPassword":""},' +
        '"proxyServer":{"type":"proxy","publicIP":"","privateIP":"","sshPort":1022,"sshUser":"velmora","sshPassword":""},' +
        '"hubServer":{"type":"hub","publicIP":"","sshPort":1022,"sshUser":"velmora","sshPassword":""},' +
        '"oldIPs":{"cm":"","sbc":"","proxy":""},"newIPs":{"cm":"","sbc":"","proxy":""},' +
        '"domains":{"cm":"","sbc":"","proxy":""},"internalIPs":{"cm":"","sbc":"","proxy":"","hub":""},' +
        '"clusterName":"","mysqlPassword":""}',
    )
  })
})

describe('readiness', () => {
  const cases: Array<[string, (r: IPChangeRecord) => void, boolean]> = [
    ['fresh record', () => {}, false],
    ['three new IPs and four passwords', () => {}, true],
    ['no CM password', (r) => (r.cmServer.sshPassword = ''), false],
    ['no SBC password', (r) => (r.sbcServer.sshPassword = ''), false],
    ['no Proxy password', (r) => (r.proxyServer.sshPassword = ''), false],
    ['no Hub password', (r) => delete r.hubServer.sshPassword, false],
    ['no new Proxy IP', (r) => (r.newIPs.proxy = ''), false],
    ['a server record that is not an object', (r) => ((r as Record<string, unknown>).sbcServer = 'x'), false],
    [
      'old IPs, ports, users and domains empty',
      (r) => {
        r.cmServer.sshPort = undefined
        r.cmServer.sshUser = ''
        r.oldIPs = { cm: '', sbc: '', proxy: '' }
      },
      true,
    ],
  ]
  it.each(cases)('%s', (name, change, expected) => {
    const r = name === 'fresh record' ? initialConfig() : filled()
    change(r)
    expect(isReady(r)).toBe(expected)
  })
})

describe('import merge', () => {
  it('replaces a server record whole, keeps what the file lacks and carries unknown members', () => {
    const r = filled()
    r.clusterName = 'tesk01'
    mergeInto(r, {
      cmServer: { type: 'cm', publicIP: '1.2.3.4', sshUser: 'root' },
      newIPs: { cm: '203.0.113.21' },
      cmVersion: '87.18.0.46',
      futureMember: { a: [1, 2] },
    })
    // The CM record came whole from the file: no port, no password.
    expect(r.cmServer).toEqual({ type: 'cm', publicIP: '1.2.3.4', sshUser: 'root' })
    expect(r.newIPs).toEqual({ cm: '203.0.113.21' })
    expect(r.sbcServer.sshPassword).toBe('pw-sbcServer')
    expect(r.clusterName).toBe('tesk01')
    expect(Object.keys(r).slice(-2)).toEqual(['cmVersion', 'futureMember'])
    expect(r.futureMember).toEqual({ a: [1, 2] })
    expect(isReady(r)).toBe(false)
  })

  it.each([['[1,2]'], ['"text"'], ['null'], ['3']])('refuses %s and changes nothing', (json) => {
    const r = filled()
    const before = JSON.stringify(r)
    expect(() => mergeInto(r, JSON.parse(json))).toThrow()
    expect(JSON.stringify(r)).toBe(before)
  })
})

describe('saved texts', () => {
  it('exports byte for byte: passwords empty, members in order, jumpHost and privateIP after the hand-on', () => {
    const r = filled()
    r.oldIPs = { cm: '198.51.100.11', sbc: '198.51.100.12', proxy: '198.51.100.13' }
    r.internalIPs = { cm: '192.0.2.11', sbc: '192.0.2.12', proxy: '192.0.2.13', hub: '192.0.2.14' }
    r.domains = { cm: 'cm.tesk.test', sbc: '11.sbc.tesk.test', proxy: '' }
    r.mysqlPassword = "Sim'pass#42"
    r.clusterName = 'tesk01'
    handOn(r)
    r.cmVersion = '87.18.0.46'
    const expected = `{
  "cmServer": {
    "type": "cm",
    "publicIP": "203.0.113.11",
    "sshPort": 1022,
    "sshUser": "velmora",
    "sshPassword": ""
  },
  "sbcServer": {
    "type": "sbc",
    "publicIP": "203.0.113.12",
    "privateIP": "",
    "sshPort": 1022,
    "sshUser": "velmora",
    "sshPassword": ""
  },
  "proxyServer": {
    "type": "proxy",
    "publicIP": "203.0.113.13",
    "privateIP": "",
    "sshPort": 1022,
    "sshUser": "velmora",
    "sshPassword": ""
  },
  "hubServer": {
    "type": "hub",
    "publicIP": "",
    "sshPort": 1022,
    "sshUser": "velmora",
    "sshPassword": "",
    "jumpHost": {
      "type": "sbc",
      "publicIP": "203.0.113.12",
      "privateIP": "",
      "sshPort": 1022,
      "sshUser": "velmora",
      "sshPassword": ""
    },
    "privateIP": "192.0.2.14"
  },
  "oldIPs": {
    "cm": "198.51.100.11",
    "sbc": "198.51.100.12",
    "proxy": "198.51.100.13"
  },
  "newIPs": {
    "cm": "203.0.113.11",
    "sbc": "203.0.113.12",
    "proxy": "203.0.113.13"
  },
  "domains": {
    "cm": "cm.tesk.test",
    "sbc": "11.sbc.tesk.test",
    "proxy": ""
  },
  "internalIPs": {
    "cm": "192.0.2.11",
    "sbc": "192.0.2.12",
    "proxy": "192.0.2.13",
    "hub": "192.0.2.14"
  },
  "clusterName": "tesk01",
  "mysqlPassword": "",
  "cmVersion": "87.18.0.46"
}`
    expect(exportText(r)).toBe(expected)
    // The record itself still holds the passwords; only the text is emptied.
    expect(r.hubServer.jumpHost?.sshPassword).toBe('pw-sbcServer')
    expect(r.mysqlPassword).toBe("Sim'pass#42")
    expect(localCopyText(r)).toBe(JSON.stringify(JSON.parse(expected)))
    expect(localCopyText(r)).not.toMatch(/pw-|Sim'pass/)
  })

  it('leaves out a port that was emptied', () => {
    const r = initialConfig()
    r.cmServer.sshPort = undefined
    expect(JSON.parse(exportText(r)).cmServer).toEqual({ type: 'cm', publicIP: '', sshUser: 'velmora', sshPassword: '' })
  })
})

describe('restoring a form', () => {
  it("merges the local copy and puts back this run's passwords", () => {
    const kept: KeptPasswords = { servers: {} }
    const r = filled()
    r.mysqlPassword = 'db'
    r.clusterName = 'tesk01'
    rememberPasswords(kept, r)
    const again = restoreConfig(localCopyText(r), kept)
    expect(again).toEqual(r)
    // A new run of the program has no kept passwords.
    const fresh = restoreConfig(localCopyText(r), { servers: {} })
    expect(fresh.cmServer.sshPassword).toBe('')
    expect(fresh.mysqlPassword).toBe('')
    expect(fresh.clusterName).toBe('tesk01')
  })

  it.each([['{broken'], ['[]'], ['']])('ignores a local copy %j', (text) => {
    const lines: string[] = []
    expect(restoreConfig(text, { servers: {} }, (l) => lines.push(l))).toEqual(initialConfig())
  })
})

describe('key logins', () => {
  it('lets a server with a key file and no password count as ready', () => {
    const r = filled()
    r.proxyServer.sshPassword = ''
    expect(isReady(r)).toBe(false)
    r.proxyServer.sshKeyFile = '/home/op/.ssh/proxy_ed25519'
    expect(isReady(r)).toBe(true)
    r.hubServer.sshPassword = ''
    r.hubServer.sshKeyPassphrase = 'only a passphrase'
    expect(isReady(r)).toBe(false)
  })

  it('saves the key file path but never a passphrase, the jump host copy included', () => {
    const r = filled()
    r.sbcServer.sshKeyFile = '/keys/sbc.pem'
    r.sbcServer.sshKeyPassphrase = "sbc key'phrase"
    handOn(r)
    r.proxyServer.sshKeyFile = '/keys/proxy'
    r.proxyServer.sshKeyPassphrase = 'proxy phrase'
    for (const text of [exportText(r), localCopyText(r)]) {
      expect(text).not.toContain("key'phrase")
      expect(text).not.toContain('proxy phrase')
      const saved = JSON.parse(text) as IPChangeRecord
      expect(saved.sbcServer.sshKeyFile).toBe('/keys/sbc.pem')
      expect(saved.hubServer.jumpHost?.sshKeyFile).toBe('/keys/sbc.pem')
      expect(saved.hubServer.jumpHost?.sshKeyPassphrase).toBe('')
      expect(saved.proxyServer.sshKeyPassphrase).toBe('')
    }
    // The record itself keeps them for this run.
    expect(r.hubServer.jumpHost?.sshKeyPassphrase).toBe("sbc key'phrase")
  })

  it('keeps passphrases for this run like passwords, blanks and forgets them alike', () => {
    const r = filled()
    r.cmServer.sshKeyFile = '/keys/cm'
    r.cmServer.sshKeyPassphrase = 'cm phrase'
    const kept: KeptPasswords = { servers: {} }
    rememberPasswords(kept, r)
    expect(kept.passphrases?.cmServer).toBe('cm phrase')
    const back = restoreConfig(localCopyText(r), kept)
    expect(back.cmServer.sshKeyFile).toBe('/keys/cm')
    expect(back.cmServer.sshKeyPassphrase).toBe('cm phrase')
    blankPasswords(back)
    expect(back.cmServer.sshKeyPassphrase).toBe('')
    expect(back.cmServer.sshKeyFile).toBe('/keys/cm')
    forgetPasswords(kept)
    expect(restoreConfig(localCopyText(r), kept).cmServer.sshKeyPassphrase).toBe('')
  })
})
