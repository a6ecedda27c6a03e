// Local storage that may be missing or throw (a page without a real origin has
// none): reads then answer null and writes are dropped, so preferences just
// fall back to their defaults instead of breaking the page.

export type KeyValueStore = Pick<Storage, 'getItem' | 'setItem'>

// The program's own store of the page's preferences once the start has found it
// (usePreferenceStore); the browser's local storage until then, or when there is none.
let programKept: KeyValueStore | null = null

export function usePreferenceStore(store: KeyValueStore | null): void {
  programKept = store
}

export function browserStorage(): KeyValueStore | null {
  if (programKept) return programKept
  return localStorageOrNull()
}

export function localStorageOrNull(): KeyValueStore | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null
  } catch {
    return null
  }
}

export function readKey(store: KeyValueStore | null | undefined, key: string): string | null {
  try {
    return store ? store.getItem(key) : null
  } catch {
    return null
  }
}

export function writeKey(store: KeyValueStore | null | undefined, key: string, value: string): void {
  try {
    store?.setItem(key, value)
  } catch {
    // A full or disabled store only costs persistence, never the change itself.
  }
}
