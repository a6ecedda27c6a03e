import { describe, expect, it } from 'vitest'
import { cn } from './classes'

describe('cn', () => {
  it.each([
    ["the caller's shadow replaces the component's", ['rounded-lg shadow-sm', 'shadow-2xl'], 'rounded-lg shadow-2xl'],
    ['different utilities are all kept', ['border bg-background', 'w-full max-w-md'], 'border bg-background w-full max-w-md'],
    ['a later colour of the same kind wins', ['bg-primary text-white', 'bg-destructive'], 'text-white bg-destructive'],
    ['empty parts drop out', ['p-4', undefined, false, ''], 'p-4'],
  ])('%s', (_name, parts, expected) => expect(cn(...(parts as string[]))).toBe(expected))
})
