// Checks the shape of the backend's answer to Login before the page trusts it.
import type { LoginResult } from '../api'

export function parseLoginAnswer(answer: unknown): LoginResult {
  if (answer && typeof answer === 'object') {
    const { username, role } = answer as Record<string, unknown>
    if (typeof username === 'string' && typeof role === 'string') return { username, role }
  }
  throw new Error('unexpected answer to Login')
}
