import { describe, expect, it } from 'vitest'
import { containsWholeAddress, highlightLines } from './addresses'

describe('whole-address matching', () => {
  it.each([
    ['public_ip=203.0.113.11', true],
    ['203.0.113.11', true],
    ['proxy_pass http://203.0.113.11:9004/;', true],
    ['server_name cm.tesk.test 203.0.113.11;', true],
    ["'203.0.113.11'", true],
    ['"203.0.113.11"', true],
    ['ends a sentence at 203.0.113.11.', true],
    ['spare=203.0.113.115', false],
    ['x=1203.0.113.11', false],
    ['x=203.0.113.11.5', false],
    ['x=9.203.0.113.11', false],
    ['label=203a0b113c11', false],
    ['203.0.113.115 and later 203.0.113.11', true],
    ['', false],
  ])('%s', (line, want) => {
    expect(containsWholeAddress(line, '203.0.113.11')).toBe(want)
  })

  it('ignores an empty address', () => {
    expect(containsWholeAddress('anything', '')).toBe(false)
  })
})

describe('viewer lines', () => {
  it('marks only the lines holding a whole new address', () => {
    const text = 'a=203.0.113.11\nb=203.0.113.115\nc=203.0.113.12:5060\n<script>alert(1)</script>'
    expect(highlightLines(text, ['203.0.113.11', '', '203.0.113.12'])).toEqual([
      { text: 'a=203.0.113.11', highlight: true },
      { text: 'b=203.0.113.115', highlight: false },
      { text: 'c=203.0.113.12:5060', highlight: true },
      { text: '<script>alert(1)</script>', highlight: false },
    ])
  })
})
