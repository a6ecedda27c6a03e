import { describe, expect, it } from 'vitest'
import { discoveredFacts, isDockerDeployment } from './discovery'
import { initialConfig } from './ipchangeConfig'

describe('the CM layout from its version', () => {
  it.each([
    ['87.18.0.46', true],
    ['87.18.1.0', true],
    ['88.0.0.0', true],
    ['87.18.0.46.1', true],
    ['87.19.0.x', true],
    [' 87.18.0.46\n', true],
    ['87.18.0.45', false],
    ['86.99.99.99', false],
    ['87.19', false],
    ['88.0.0', false],
    ['87.18.0.x', false],
    ['', false],
    ['99999999999999999999.0.0.0', false],
  ])('%j is the container layout: %s', (version, expected) => expect(isDockerDeployment(version)).toBe(expected))

  it('reports what is known and leaves the layout open without a version', () => {
    const r = initialConfig()
    expect(discoveredFacts(r)).toEqual({ clusterName: '', cmVersion: '', containerLayout: null, sbcFile: '', proxyFile: '', hasPassword: false })
    Object.assign(r, { clusterName: 'tesk01', cmVersion: '87.17.0.1', clusterSBCFile: 's.ini', clusterProxyFile: 'p.ini', mysqlPassword: 'x' })
    expect(discoveredFacts(r)).toEqual({
      clusterName: 'tesk01',
      cmVersion: '87.17.0.1',
      containerLayout: false,
      sbcFile: 's.ini',
      proxyFile: 'p.ini',
      hasPassword: true,
    })
  })
})
