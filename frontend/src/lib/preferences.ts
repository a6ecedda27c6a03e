// Rules for the theme and language preferences, apart from any storage or
// framework, so that start-up behaviour can be checked case by case.

export type Theme = 'light' | 'dark'
export type Locale = 'en' | 'zh'

export const THEME_KEY = 'theme'
export const LANGUAGE_KEY = 'language'

export function isTheme(value: unknown): value is Theme {
  return value === 'light' || value === 'dark'
}

// A stored value wins only when it is exactly one of the two themes; anything
// else (absent, misspelt, unreadable storage) defers to the system preference.
export function initialTheme(stored: string | null | undefined, systemPrefersDark: boolean): Theme {
  if (isTheme(stored)) return stored
  return systemPrefersDark ? 'dark' : 'light'
}

export function nextTheme(current: string): Theme {
  return current === 'light' ? 'dark' : 'light'
}

// Any stored language is kept as it is: an unknown one simply shows English
// through the catalogue fallback.
export function initialLocale(stored: string | null | undefined): string {
  return stored ? stored : 'en'
}

export function nextLocale(current: string): Locale {
  return current === 'en' ? 'zh' : 'en'
}

// First character of a user name, upper-cased, for the avatar circle. Works
// on code points so a name starting with an astral character is not split.
export function userInitial(name: string): string {
  const first = Array.from(name)[0]
  return first ? first.toUpperCase() : ''
}
