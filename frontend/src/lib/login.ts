// Checks the shape of the backend's answer to Login before the page trusts it.

export interface LoggedInUser {
  username: string
  role: string
}

export function parseLoginAnswer(answer: unknown): LoggedInUser {
  if (answer && typeof answer === 'object') {
    const { username, role } = answer as Record<string, unknown>
    if (typeof username === 'string' && typeof role === 'string') return { username, role }
  }
  throw new Error('unexpected answer to Login')
}
