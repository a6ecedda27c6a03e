import { createApp } from 'vue'
import App from './App.vue'
import { api } from './api'
import { localStorageOrNull, usePreferenceStore } from './composables/storage'
import { useLocale } from './composables/useLocale'
import { useTheme } from './composables/useTheme'
import { programStore } from './lib/programPreferences'
import './style.css'

// The window is the whole program: no browser menu (with its Reload and Back) on a right click.
document.addEventListener('contextmenu', (event) => event.preventDefault())

async function start() {
  // The program's preferences first, so the language and theme are the ones kept.
  const calls = { get: () => api.getPreferences(), save: (p: Parameters<typeof api.savePreferences>[0]) => api.savePreferences(p) }
  usePreferenceStore(await programStore(calls, localStorageOrNull()))
  // Apply the stored theme before the first paint so the page never flashes in
  // the wrong colours.
  useTheme()
  createApp(App).use(useLocale().i18n).mount('#app')
}

void start()
