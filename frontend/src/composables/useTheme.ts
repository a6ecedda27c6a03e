// Shared light/dark theme of every screen: one state for the whole page,
// mirrored into <html data-theme> (which the colour tokens key on) and kept
// under the local-storage key "theme".
import { readonly, ref, type Ref } from 'vue'
import { initialTheme, nextTheme, THEME_KEY, type Theme } from '../lib/preferences'
import { browserStorage, readKey, writeKey, type KeyValueStore } from './storage'

export interface ThemeEnvironment {
  storage?: KeyValueStore | null
  matchMedia?: ((query: string) => { matches: boolean }) | null
  root?: HTMLElement | null
}

export interface ThemeState {
  theme: Readonly<Ref<Theme>>
  setTheme: (value: Theme) => void
  toggleTheme: () => void
}

function systemPrefersDark(matchMedia: ThemeEnvironment['matchMedia']): boolean {
  try {
    return !!matchMedia && matchMedia('(prefers-color-scheme: dark)').matches
  } catch {
    return false
  }
}

export function createThemeState(env: ThemeEnvironment): ThemeState {
  const theme = ref<Theme>(initialTheme(readKey(env.storage, THEME_KEY), systemPrefersDark(env.matchMedia)))
  const apply = () => env.root?.setAttribute('data-theme', theme.value)
  apply()

  function setTheme(value: Theme) {
    theme.value = value
    apply()
    writeKey(env.storage, THEME_KEY, value)
  }

  return {
    theme: readonly(theme),
    setTheme,
    toggleTheme: () => setTheme(nextTheme(theme.value)),
  }
}

let shared: ThemeState | null = null

export function useTheme(): ThemeState {
  if (!shared) {
    shared = createThemeState({
      storage: browserStorage(),
      matchMedia: typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia.bind(window) : null,
      root: typeof document !== 'undefined' ? document.documentElement : null,
    })
  }
  return shared
}
