// Pure helpers of the message catalogue: placeholder filling and key listing.
// Kept free of Vue so they can be tested and reused on their own.

export type Catalogue = { [key: string]: string | Catalogue }

const placeholder = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g

// Replaces each {name} by the value passed under that name. A placeholder
// without a value is left as written, so a missing argument shows up on screen
// instead of silently vanishing.
export function fillPlaceholders(text: string, values?: Record<string, unknown>): string {
  if (!values) return text
  return text.replace(placeholder, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined && values[name] !== null ? String(values[name]) : whole,
  )
}

// Lists every leaf key of a catalogue as a dotted path, sorted.
export function flattenKeys(catalogue: Catalogue, prefix = ''): string[] {
  const keys: string[] = []
  for (const [name, value] of Object.entries(catalogue)) {
    const path = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') keys.push(path)
    else keys.push(...flattenKeys(value, path))
  }
  return keys.sort()
}
