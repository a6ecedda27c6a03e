import { describe, expect, it } from 'vitest'
import { fillPlaceholders, flattenKeys } from './messages'

describe('fillPlaceholders', () => {
  it.each([
    ['no placeholders', 'Login failed', { a: 1 }, 'Login failed'],
    ['one value', 'Server {server}', { server: 'cm' }, 'Server cm'],
    ['numbers', '{passed}/{total} passed', { passed: 3, total: 4 }, '3/4 passed'],
    ['repeated name', '{x} and {x}', { x: 'y' }, 'y and y'],
    ['missing value stays visible', 'Port {ports} on {server}', { server: 'sbc' }, 'Port {ports} on sbc'],
    ['null value stays visible', 'Process {process}', { process: null }, 'Process {process}'],
    ['zero and empty are values', '{a}|{b}|', { a: 0, b: '' }, '0||'],
    ['special characters are literal', 'user@host | 100% {x}', { x: '$&' }, 'user@host | 100% $&'],
    ['Chinese text', '服务器 {server} 检查通过', { server: 'hub' }, '服务器 hub 检查通过'],
  ])('%s', (_name, text, values, expected) => {
    expect(fillPlaceholders(text, values as Record<string, unknown>)).toBe(expected)
  })

  it('leaves the text alone without values', () => {
    expect(fillPlaceholders('{a} b')).toBe('{a} b')
  })
})

describe('flattenKeys', () => {
  it('lists nested keys as sorted dotted paths', () => {
    expect(flattenKeys({ b: { y: '1', x: { deep: '2' } }, a: '3' })).toEqual(['a', 'b.x.deep', 'b.y'])
  })
})
