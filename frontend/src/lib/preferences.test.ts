import { describe, expect, it } from 'vitest'
import { initialLocale, initialTheme, nextLocale, nextTheme, userInitial } from './preferences'

describe('initialTheme', () => {
  it.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['dark', true, 'dark'],
    [null, false, 'light'],
    [null, true, 'dark'],
    ['', true, 'dark'],
    ['Dark', false, 'light'],
    ['blue', true, 'dark'],
    [' dark', false, 'light'],
  ] as const)('stored %j, system dark %s -> %s', (stored, prefersDark, expected) => {
    expect(initialTheme(stored, prefersDark)).toBe(expected)
  })
})

describe('toggles', () => {
  it.each([
    ['light', 'dark'],
    ['dark', 'light'],
    ['', 'light'],
    ['other', 'light'],
  ])('theme %j -> %s', (from, to) => expect(nextTheme(from)).toBe(to))

  it.each([
    ['en', 'zh'],
    ['zh', 'en'],
    ['fr', 'en'],
    ['', 'en'],
  ])('language %j -> %s', (from, to) => expect(nextLocale(from)).toBe(to))
})

describe('initialLocale', () => {
  it.each([
    [null, 'en'],
    ['', 'en'],
    ['zh', 'zh'],
    ['en', 'en'],
    ['fr', 'fr'],
  ])('stored %j -> %s', (stored, expected) => expect(initialLocale(stored)).toBe(expected))
})

describe('userInitial', () => {
  it.each([
    ['alice', 'A'],
    ['Bob', 'B'],
    ['', ''],
    [' x', ' '],
    ['élodie', 'É'],
    ['张三', '张'],
    ['😀smile', '😀'],
  ])('%j -> %j', (name, expected) => expect(userInitial(name)).toBe(expected))
})
