// The page's `backendText` group against the program's own table of fixed texts, as
// `tesk-ipchange catalogue` prints it into catalogue.json's "messages": the Chinese group holds
// the same keys in the same order with the same templates, byte for byte, and the English group
// the same keys, each with the same placeholders.
import { describe, expect, it } from 'vitest'
import { catalogue } from '../api/catalogue'
import en from './en'
import zh from './zh'

const placeholders = (template: string) => [...template.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]).sort()

describe("the page's texts of the backend's fixed messages", () => {
  const program = catalogue.messages
  const chinese = zh.backendText as Record<string, string>
  const english = en.backendText as Record<string, string>

  it('are the messages the program has, in its order', () => {
    expect(Object.keys(program).length).toBeGreaterThan(0)
    expect(Object.keys(chinese)).toEqual(Object.keys(program))
  })

  it("hold the program's Chinese templates byte for byte", () => {
    expect(chinese).toEqual(program)
  })

  it('hold an English text of every key with the same placeholders', () => {
    expect(Object.keys(english).sort()).toEqual(Object.keys(program).sort())
    const differing = Object.keys(program).filter((key) => placeholders(english[key] ?? '').join() !== placeholders(program[key]).join())
    expect(differing).toEqual([])
  })
})
