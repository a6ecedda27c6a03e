import { describe, expect, it } from 'vitest'
import type { Preferences } from '../api/generated/contract'
import type { KeyValueStore } from '../composables/storage'
import { preferencesAfterLogin, programStore, type PreferenceCalls } from './programPreferences'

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

  it('takes the remembered form only after the login, and writes then what the login page chose', async () => {
    // The program answers a page that has not logged in without the form, and refuses its writes.
    let logged = false
    const saved: Preferences[] = []
    const file: Preferences = { language: 'en', theme: 'light', form: '{"cmServer":{"publicIP":"203.0.113.5"}}' }
    const calls: PreferenceCalls = {
      get: async () => (logged ? file : { ...file, form: '' }),
      save: async (p) => {
        if (!logged) throw new Error('log in first')
        saved.push(p)
        return null
      },
    }
    const store = (await programStore(calls, memoryStore()))!
    expect(store.getItem('ipChangeConfig')).toBeNull()
    store.setItem('language', 'zh')
    await store.saved()
    expect(saved).toEqual([])
    logged = true
    await preferencesAfterLogin()
    await store.saved()
    expect(store.getItem('ipChangeConfig')).toBe(file.form)
    expect(store.getItem('language')).toBe('zh')
    expect(saved).toEqual([{ language: 'zh', theme: 'light', form: file.form }])
  })
})
