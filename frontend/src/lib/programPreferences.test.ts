import { describe, expect, it } from 'vitest'
import type { Preferences } from '../api/generated/contract'
import type { KeyValueStore } from '../composables/storage'
import { programStore, type PreferenceCalls } from './programPreferences'

function memoryStore(): KeyValueStore & { items: Map<string, string> } {
  const items = new Map<string, string>()
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) }
}

// A program whose file is `kept`; each save is recorded, and the ones named in `failing` refused.
function program(kept: Preferences, failing = new Set<number>()) {
  const saved: Preferences[] = []
  const calls: PreferenceCalls = {
    get: async () => kept,
    save: async (p) => {
      const n = saved.length
      saved.push(p)
      if (failing.has(n)) throw new Error('disk full')
      return null
    },
  }
  return { calls, saved }
}

describe('the program-kept preferences', () => {
  it.each([
    { key: 'language', kept: { language: 'zh', theme: '', form: '' }, want: 'zh' },
    { key: 'theme', kept: { language: '', theme: 'dark', form: '' }, want: 'dark' },
    { key: 'ipChangeConfig', kept: { language: '', theme: '', form: '{"cmServer":{}}' }, want: '{"cmServer":{}}' },
    { key: 'theme', kept: { language: 'zh', theme: '', form: '' }, want: null },
  ])('reads $key from the program ($want)', async ({ key, kept, want }) => {
    const fallback = memoryStore()
    fallback.setItem(key, 'from the browser')
    const store = await programStore(program(kept).calls, fallback)
    expect(store?.getItem(key)).toBe(want)
  })

  it('writes each change whole and in order, and keeps other keys in the browser', async () => {
    const fallback = memoryStore()
    const p = program({ language: 'en', theme: 'light', form: '' }, new Set([1]))
    const store = (await programStore(p.calls, fallback))!
    store.setItem('theme', 'dark')
    store.setItem('language', 'zh')
    store.setItem('ipChangeConfig', '{"a":1}')
    store.setItem('other', 'x')
    await store.saved()
    expect(p.saved).toEqual([
      { language: 'en', theme: 'dark', form: '' },
      { language: 'zh', theme: 'dark', form: '' },
      { language: 'zh', theme: 'dark', form: '{"a":1}' },
    ])
    expect(store.getItem('language')).toBe('zh')
    expect(fallback.items.get('other')).toBe('x')
    expect(fallback.items.has('theme')).toBe(false)
  })

  it.each([
    { what: 'refuses the call', get: () => Promise.reject(new Error('not available')) },
    { what: 'never answers', get: () => new Promise<Preferences>(() => {}) },
    { what: 'answers no record', get: () => Promise.resolve(null as unknown as Preferences) },
  ])('leaves the browser storage in charge when the program $what', async ({ get }) => {
    const store = await programStore({ get, save: async () => null }, memoryStore(), 20)
    expect(store).toBeNull()
  })
})
