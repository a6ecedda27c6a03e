// The page's lint rules: ESLint's and typescript-eslint's recommended sets for every script, Vue's
// recommended set for the components (their <script setup lang="ts"> read by the TypeScript
// parser), and Prettier's switch-off of the layout rules last, since Prettier does the layout.
import { defineConfig } from 'eslint/config'
import js from '@eslint/js'
import tseslint from 'typescript-eslint'
import pluginVue from 'eslint-plugin-vue'
import prettier from 'eslint-config-prettier/flat'

export default defineConfig(
  // The generated contract is the program's text, checked byte for byte against it, not edited here.
  { ignores: ['dist/', 'node_modules/', 'src/api/generated/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: {
      parserOptions: {
        parser: tseslint.parser,
        extraFileExtensions: ['.vue'],
      },
    },
    rules: {
      // vue-tsc checks names; this rule takes DOM types for undefined globals (typescript-eslint turns it off for .ts).
      'no-undef': 'off',
      // The dialogs work on the fields of the console's reactive state by design; replacing a prop is still an error.
      'vue/no-mutating-props': ['error', { shallowOnly: true }],
    },
  },
  prettier,
)
