import { createApp } from 'vue'
import App from './App.vue'
import { useLocale } from './composables/useLocale'
import { useTheme } from './composables/useTheme'
import './style.css'

// Apply the stored theme before the first paint so the page never flashes in
// the wrong colours.
useTheme()

createApp(App).use(useLocale().i18n).mount('#app')
