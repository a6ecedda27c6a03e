import { describe, expect, it } from 'vitest'
import { liftThinnedTokens, lowerForWindowEngine } from './windowCss'

describe('style sheet for the window engine', () => {
  it('lifts thinned token colours out of their guard, after the solid fallback', () => {
    const css =
      '.bg-primary,.bg-primary\\/15{background-color:hsl(var(--primary))}' +
      '@supports (color:color-mix(in lab,red,red)){.bg-primary\\/15{background-color:color-mix(in oklab,hsl(var(--primary)) 15%,transparent)}}' +
      '.x{color:red}'
    expect(liftThinnedTokens(css)).toBe(
      '.bg-primary,.bg-primary\\/15{background-color:hsl(var(--primary))}' +
        '.bg-primary\\/15{background-color:hsl(var(--primary) / 15%)}' +
        '.x{color:red}',
    )
  })

  it('keeps guards it cannot rewrite whole, also inside other blocks', () => {
    const kept = '@supports (color:color-mix(in lab,red,red)){::placeholder{color:color-mix(in oklab,currentcolor 50%,transparent)}}'
    const hover =
      '@media (hover:hover){.h:hover{background-color:hsl(var(--muted))}' +
      '@supports (color:color-mix(in lab,red,red)){.h:hover{background-color:color-mix(in oklab,hsl(var(--muted)) 40%,transparent)}}}'
    expect(liftThinnedTokens(kept + hover)).toBe(
      kept + '@media (hover:hover){.h:hover{background-color:hsl(var(--muted))}.h:hover{background-color:hsl(var(--muted) / 40%)}}',
    )
  })

  it('gives palette colours a fallback Chrome 102 draws', () => {
    const out = lowerForWindowEngine(':root{--color-green-600:oklch(62.7% .194 149.214)}.t{color:var(--color-green-600)}')
    expect(out).toMatch(/--color-green-600:#[0-9a-f]{6}/)
  })
})
