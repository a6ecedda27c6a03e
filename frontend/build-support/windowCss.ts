// The window's web engine is the Chromium of Qt 6.4 (Chrome 102). The style sheet Tailwind
// writes is meant for newer engines: its palette is in oklch() and colours with an opacity
// (`bg-primary/15`) are color-mix() expressions, neither of which Chrome 102 knows. Without help,
// palette colours are dropped and a colour with an opacity falls back to the solid colour, so a
// badge in `bg-primary/15 text-primary` shows its text in its own background colour.
//
// This pass runs over the built sheet: Lightning CSS lowers it for Chrome 102 (hex fallbacks for
// the palette), then every color-mix() that only thins a colour written as hsl(var(--token)) is
// rewritten as hsl(var(--token) / P%), which Chrome 102 draws, and lifted out of its @supports
// guard, so that it overrides the solid fallback written before it.
import { transform } from 'lightningcss'

export const WINDOW_ENGINE_TARGETS = { chrome: 102 << 16 }

const GUARD = '@supports (color:color-mix(in lab,red,red)){'
const THINNED_TOKEN = /color-mix\(in oklab,\s*hsl\(var\((--[\w-]+)\)\)\s+([\d.]+%),\s*transparent\)/g

// The index just past the brace that closes the one opened right before `from`.
function blockEnd(css: string, from: number): number {
  let depth = 1
  for (let i = from; i < css.length; i++) {
    if (css[i] === '{') depth++
    else if (css[i] === '}' && --depth === 0) return i + 1
  }
  throw new Error('unbalanced braces in the style sheet')
}

// Lifts each color-mix guard whose every color-mix() thins a token colour; other guards stay.
export function liftThinnedTokens(css: string): string {
  let out = ''
  let at = 0
  for (;;) {
    const start = css.indexOf(GUARD, at)
    if (start < 0) return out + css.slice(at)
    const end = blockEnd(css, start + GUARD.length)
    const body = css.slice(start + GUARD.length, end - 1)
    const rewritten = body.replace(THINNED_TOKEN, 'hsl(var($1) / $2)')
    out += css.slice(at, start) + (rewritten.includes('color-mix(') ? css.slice(start, end) : rewritten)
    at = end
  }
}

export function lowerForWindowEngine(css: string, filename = 'style.css'): string {
  const lowered = transform({ filename, code: Buffer.from(css), minify: true, targets: WINDOW_ENGINE_TARGETS })
  return liftThinnedTokens(lowered.code.toString())
}
