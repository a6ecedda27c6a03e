// The page's preferences kept by the program (its own settings file), behind the same small
// key-value shape as the browser's storage: the served page's storage belongs to an address
// whose port changes with every start, and the window's to another browser altogether, so
// only the program's file keeps them for both. Read once at the start; each change is written
// back in order. Keys the program does not keep stay in the fallback store.

import type { Preferences } from '../api/generated/contract'
import type { KeyValueStore } from '../composables/storage'
import { LOCAL_COPY_KEY } from './ipchangeConfig'
import { LANGUAGE_KEY, THEME_KEY } from './preferences'

export interface PreferenceCalls {
  get: () => Promise<Preferences>
  save: (preferences: Preferences) => Promise<unknown>
}

const FIELDS: Readonly<Record<string, keyof Preferences>> = {
  [LANGUAGE_KEY]: 'language',
  [THEME_KEY]: 'theme',
  [LOCAL_COPY_KEY]: 'form',
}

export interface ProgramStore extends KeyValueStore {
  // Settles once every change made so far has been written (or has failed).
  saved: () => Promise<void>
  // Once logged in: the remembered form, which the program gives a page only after its login,
  // and the language and theme chosen on the login page, which it writes only then.
  afterLogin: () => Promise<void>
}

// The store the page runs on, for the login to complete it.
let active: ProgramStore | null = null

export async function preferencesAfterLogin(): Promise<void> {
  await active?.afterLogin()
}

// The program's store, or null when the program does not answer (an older program, a page
// opened without one, a call refused): the caller keeps the browser's storage then.
export async function programStore(calls: PreferenceCalls, fallback: KeyValueStore | null, waitMs = 3000): Promise<ProgramStore | null> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const late = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), waitMs)
  })
  let read: Preferences | null
  try {
    read = await Promise.race([calls.get(), late])
  } catch {
    read = null
  } finally {
    clearTimeout(timer)
  }
  if (!read || typeof read !== 'object') return null
  const current: Preferences = {
    language: typeof read.language === 'string' ? read.language : '',
    theme: typeof read.theme === 'string' ? read.theme : '',
    form: typeof read.form === 'string' ? read.form : '',
  }
  let writes: Promise<void> = Promise.resolve()
  const save = () => {
    const snapshot = { ...current }
    // One write after the other, so the file ends as the last change left it.
    writes = writes.then(
      () =>
        calls.save(snapshot).then(
          () => undefined,
          () => undefined,
        ),
      () => undefined,
    )
  }
  const store: ProgramStore = {
    getItem(key: string): string | null {
      const field = FIELDS[key]
      if (!field) return fallback ? fallback.getItem(key) : null
      return current[field] === '' ? null : current[field]
    },
    setItem(key: string, value: string): void {
      const field = FIELDS[key]
      if (!field) {
        fallback?.setItem(key, value)
        return
      }
      current[field] = value
      save()
    },
    saved: () => writes,
    async afterLogin() {
      let whole: Preferences | null = null
      let timer: ReturnType<typeof setTimeout> | undefined
      try {
        whole = await Promise.race([
          calls.get(),
          new Promise<null>((resolve) => {
            timer = setTimeout(() => resolve(null), waitMs)
          }),
        ])
      } catch {
        return
      } finally {
        clearTimeout(timer)
      }
      if (!whole || typeof whole !== 'object') return
      if (current.form === '' && typeof whole.form === 'string') current.form = whole.form
      if (whole.language !== current.language || whole.theme !== current.theme || whole.form !== current.form) save()
    },
  }
  active = store
  return store
}
