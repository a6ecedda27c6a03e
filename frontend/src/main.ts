import { createApp } from 'vue'
import App from './App.vue'
import { useLocale } from './composables/useLocale'
import { useTheme } from './composables/useTheme'
import './style.css'

// Apply the stored theme before the first paint so the page never flashes in
// the wrong colours.
useTheme()

// The window is the whole program: no browser menu (with its Reload and Back) on a right click.
document.addEventListener('contextmenu', (event) => event.preventDefault())

createApp(App).use(useLocale().i18n).mount('#app')
