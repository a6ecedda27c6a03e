// Whole-address matching for the viewer: 203.0.113.1 must not light up inside
// 203.0.113.15 or 1203.0.113.1, but does next to ':', '/', '=', quotes, blanks
// or a full stop that ends a sentence.

const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9'

export function containsWholeAddress(text: string, address: string): boolean {
  if (!address) return false
  for (let at = text.indexOf(address); at !== -1; at = text.indexOf(address, at + 1)) {
    const before = text[at - 1]
    const before2 = text[at - 2]
    const after = text[at + address.length]
    const after2 = text[at + address.length + 1]
    const longerBefore = isDigit(before) || (before === '.' && isDigit(before2))
    const longerAfter = isDigit(after) || (after === '.' && isDigit(after2))
    if (!longerBefore && !longerAfter) return true
  }
  return false
}

export interface ViewerLine {
  text: string
  highlight: boolean
}

// The text line by line, each marked when it holds one of the given addresses
// (empty ones are ignored). The lines are plain text for the template to show.
export function highlightLines(text: string, addresses: string[]): ViewerLine[] {
  const wanted = addresses.filter((a) => a !== '')
  return text.split('\n').map((line) => ({
    text: line,
    highlight: wanted.some((a) => containsWholeAddress(line, a)),
  }))
}
