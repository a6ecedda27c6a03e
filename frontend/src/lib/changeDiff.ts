// How the view of phase 4's changes reads the backend's answer (PreviewChanges, ChangesMade):
// a unified diff as lines to colour, the addresses a rewrite leaves alone in words, a
// statement's rows grouped as the operator reads them. Free of Vue.
import type { ChangeDiff, FileDiff, RowChange, StatementDiff, TableDiff, UntouchedAddress } from '../api'
import type { Translate } from './helpers'

// 'add' and 'del': lines the change adds and takes away; 'hunk': an "@@" line; 'head': the
// "---"/"+++" lines naming the two sides; 'same': context.
export type DiffKind = 'add' | 'del' | 'hunk' | 'head' | 'same'

export interface DiffLine {
  text: string
  kind: DiffKind
}

// The lines of a unified diff. The "---"/"+++" lines before the first hunk name the two sides;
// inside a hunk a line is what its first character says it is, whatever follows.
export function diffLines(diff: string | null | undefined): DiffLine[] {
  const text = typeof diff === 'string' ? diff : ''
  if (text === '') return []
  const lines = text.split('\n')
  if (lines[lines.length - 1] === '') lines.pop()
  let inHunk = false
  return lines.map((line) => {
    if (line.startsWith('@@')) {
      inHunk = true
      return { text: line, kind: 'hunk' }
    }
    if (!inHunk && (line.startsWith('---') || line.startsWith('+++'))) return { text: line, kind: 'head' }
    if (line.startsWith('+')) return { text: line, kind: 'add' }
    if (line.startsWith('-')) return { text: line, kind: 'del' }
    return { text: line, kind: 'same' }
  })
}

export const DIFF_TONES: Record<DiffKind, string> = {
  add: 'bg-green-500/15 text-green-800 dark:text-green-300',
  del: 'bg-red-500/15 text-red-800 dark:text-red-300',
  hunk: 'text-muted-foreground',
  head: 'text-muted-foreground',
  same: '',
}

// A list the backend may send as null.
export const listOf = <T>(list: T[] | null | undefined): T[] => (Array.isArray(list) ? list : [])

// Why an address stayed as it was, in words.
export function untouchedText(u: UntouchedAddress, t: Translate): string {
  switch (u.why) {
    case 'longer':
      return t('changes.untouchedLonger', { address: u.address, old: u.old ?? '' })
    case 'old':
      return t('changes.untouchedOld', { address: u.address })
    case 'internal':
      return t('changes.untouchedInternal', { address: u.address })
    case 'other':
      return t('changes.untouchedOther', { address: u.address })
    default:
      return t('changes.untouchedWhy', { address: u.address, why: u.why })
  }
}

export interface StateView {
  icon: string
  key: string
  tone: string
}

const STATES: Record<string, StateView> = {
  changes: { icon: '✏️', key: 'changes.stateChanges', tone: 'text-blue-700 dark:text-blue-300' },
  unchanged: { icon: '➖', key: 'changes.stateUnchanged', tone: 'text-muted-foreground' },
  refused: { icon: '⛔', key: 'changes.stateRefused', tone: 'text-amber-700 dark:text-amber-300' },
  failed: { icon: '❌', key: 'changes.stateFailed', tone: 'text-red-600 dark:text-red-400' },
}

// A file's or table's state as the view shows it; a state the page does not know shows as it came.
export const stateView = (state: string): StateView => STATES[state] ?? { icon: '•', key: '', tone: '' }

// One row a statement reaches, with each value it changes; `deleted` for a row it deletes.
export interface StatementRow {
  row: string
  deleted: boolean
  values: Array<{ column: string; before: string; after: string }>
}

export const isDeletion = (c: RowChange) => c.column === '*'

// The rows of a statement's changes in the order they came, each row once.
export function statementRows(s: StatementDiff): StatementRow[] {
  const rows = new Map<string, StatementRow>()
  for (const c of listOf(s.changes)) {
    let row = rows.get(c.row)
    if (!row) {
      row = { row: c.row, deleted: false, values: [] }
      rows.set(c.row, row)
    }
    if (isDeletion(c)) row.deleted = true
    else row.values.push({ column: c.column, before: c.before, after: c.after })
  }
  return [...rows.values()]
}

// "N of M matching rows change": the rows a statement changes (or deletes) of those it matches.
export const rowsChanging = (s: StatementDiff) => statementRows(s).length

// How many files (or tables) are in each state, in the order the states are listed above.
export function stateCounts(items: Array<FileDiff | TableDiff>): Array<[state: string, count: number]> {
  const counts = new Map<string, number>()
  for (const item of items) counts.set(item.state, (counts.get(item.state) ?? 0) + 1)
  const known = Object.keys(STATES).filter((s) => counts.has(s))
  const others = [...counts.keys()].filter((s) => !(s in STATES))
  return [...known, ...others].map((s) => [s, counts.get(s)!])
}

// The answer with every list present.
export function normalised(view: ChangeDiff | null | undefined): Required<{ [K in keyof ChangeDiff]: NonNullable<ChangeDiff[K]> }> {
  return {
    files: listOf(view?.files),
    statements: listOf(view?.statements),
    tables: listOf(view?.tables),
    dump: typeof view?.dump === 'string' ? view.dump : '',
  }
}
