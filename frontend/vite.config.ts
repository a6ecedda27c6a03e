/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import type { Plugin } from 'vite'
import { createHash } from 'node:crypto'
import { lowerForWindowEngine } from './build-support/windowCss'

// The built style sheet, lowered for the window's web engine (see build-support/windowCss.ts).
// Its name carries a hash of what it holds, so the file is renamed and the page's references
// follow.
function windowEngineCss(): Plugin {
  return {
    name: 'window-engine-css',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== 'asset' || !file.fileName.endsWith('.css')) continue
        const source = lowerForWindowEngine(String(file.source), file.fileName)
        const hash = createHash('sha256').update(source).digest('base64url').slice(0, 8)
        const renamed = file.fileName.replace(/-[\w-]{8}\.css$/, `-${hash}.css`)
        file.source = source
        if (renamed === file.fileName) continue
        const before = file.fileName
        delete bundle[before]
        file.fileName = renamed
        bundle[renamed] = file
        for (const other of Object.values(bundle)) {
          if (other.type === 'chunk') other.code = other.code.replaceAll(before, renamed)
          else if (typeof other.source === 'string') other.source = other.source.replaceAll(before, renamed)
        }
      }
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss(), windowEngineCss()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    emptyOutDir: true,
  },
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'false',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'build-support/**/*.test.ts'],
  },
})
