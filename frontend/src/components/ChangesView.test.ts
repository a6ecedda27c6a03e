import { afterEach, describe, expect, it } from 'vitest'
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ChangesView from './ChangesView.vue'
import { useChangeDiff } from '../composables/useChangeDiff'
import { BackendError } from '../api'
import { gate, installFakeBackend } from '../test-support/fakeBackend'
import { resetAroundEachTest } from '../test-support/componentSetup'
import { movingRecord } from '../test-support/samples'
import { useLocale } from '../composables/useLocale'

let backend: ReturnType<typeof installFakeBackend>
resetAroundEachTest()
enableAutoUnmount(afterEach)
afterEach(() => useLocale().setLocale('en'))

const CM_DIFF = [
  '--- /home/env/config.ini',
  '+++ /home/env/config.ini (new)',
  '@@ -1,4 +1,4 @@',
  ' [env]',
  '-public_ip=198.51.100.11',
  '+public_ip=203.0.113.11',
  ' standby_public_ip=198.51.100.115',
  '--comment=198.51.100.11',
  '++comment=203.0.113.11',
  '',
].join('\n')

// A preview as the backend answers it: one file that changes (with the addresses it leaves
// alone), one unchanged, one the rewrite refuses; an update and the delete of 4.5.8.
const PREVIEW = {
  files: [
    {
      server: 'CM',
      path: '/home/env/config.ini',
      steps: ['4.1.1', '4.1.2'],
      state: 'changes',
      diff: CM_DIFF,
      error: '',
      untouched: [
        { address: '198.51.100.115', why: 'longer', old: '198.51.100.11' },
        { address: '198.51.100.12', why: 'old', old: '198.51.100.12' },
        { address: '192.0.2.11', why: 'internal', old: '' },
        { address: '192.0.2.99', why: 'other', old: '' },
      ],
      copy: '',
    },
    { server: 'CM', path: '/etc/profile', steps: ['4.1.3'], state: 'unchanged', diff: '', error: '', untouched: null, copy: '' },
    {
      server: 'Proxy',
      path: '/home/env/config.ini',
      steps: ['4.4.1'],
      state: 'refused',
      diff: '',
      error: 'the file has 2 public_ip= lines',
      untouched: [],
      copy: '',
    },
  ],
  statements: [
    {
      id: '4.5.1',
      table: 'cluster',
      statement: "UPDATE vl_dm.cluster SET public_ip='203.0.113.12' WHERE public_ip='198.51.100.12'",
      query: "SELECT id, public_ip FROM vl_dm.cluster WHERE public_ip='198.51.100.12'",
      matched: 3,
      changes: [
        { row: 'id=1', column: 'public_ip', before: '198.51.100.12', after: '203.0.113.12' },
        { row: 'id=4', column: 'public_ip', before: '198.51.100.12', after: '203.0.113.12' },
      ],
      error: '',
    },
    {
      id: '4.5.8',
      table: 'server_info',
      statement: 'DELETE FROM vl_dm.server_info',
      query: 'SELECT id FROM vl_dm.server_info',
      matched: 2,
      changes: [
        { row: 'id=7', column: '*', before: '(7,...)', after: '' },
        { row: 'id=8', column: '*', before: '(8,...)', after: '' },
      ],
      error: '',
    },
  ],
  tables: [],
  dump: '',
}

function mountView() {
  const state = useChangeDiff()
  const record = movingRecord()
  const w = mount(ChangesView, { props: { record, state }, attachTo: document.body })
  return { w, state, record }
}

const texts = (w: Pick<VueWrapper, 'findAll'>, selector: string) => w.findAll(selector).map((e) => e.text())

describe('the preview of phase 4', () => {
  it('asks PreviewChanges with the record and shows each file with its state, coloured diff and the addresses left alone, says nothing was written, and each statement with its rows', async () => {
    const answer = gate()
    backend = installFakeBackend({ PreviewChanges: () => answer.promise })
    const { w, record } = mountView()
    await w.get('[data-testid="preview-changes"]').trigger('click')
    expect(w.get('[data-testid="changes-loading"]').text()).toBe('Loading...')
    expect(w.get('[data-testid="preview-changes"]').attributes('disabled')).toBeDefined()
    answer.resolve(PREVIEW)
    await flushPromises()

    expect(backend.calls.map((c) => [c.name, c.args])).toEqual([['PreviewChanges', [JSON.parse(JSON.stringify(record))]]])
    const d = w.get('[data-testid="changes-dialog"]')
    expect(d.get('[data-testid="changes-title"]').text()).toBe('Preview of phase 4: what it will change')
    expect(d.get('[data-testid="changes-nothing-written"]').text()).toBe(
      'ℹ️ This is a preview: nothing was written on any server or in the database.',
    )
    expect(d.get('[data-testid="changes-file-counts"]').text()).toBe('1 changes · 1 unchanged · 1 refused')

    const files = d.findAll('[data-testid="change-file"]')
    expect(files.map((f) => [f.attributes('data-server'), f.attributes('data-path'), f.attributes('data-state')])).toEqual([
      ['CM', '/home/env/config.ini', 'changes'],
      ['CM', '/etc/profile', 'unchanged'],
      ['Proxy', '/home/env/config.ini', 'refused'],
    ])
    expect(files.map((f) => f.get('[data-testid="change-file-state"]').text())).toEqual(['✏️ changes', '➖ unchanged', '⛔ refused'])

    // Lines are told apart by their first character inside a hunk: "--comment" is a line taken
    // away, not a header; "+" lines green, "-" red, "@@" and the headers muted; all monospace.
    const lines = files[0].findAll('[data-testid="diff-line"]')
    expect(lines.map((l) => [l.attributes('data-kind'), l.text()])).toEqual([
      ['head', '--- /home/env/config.ini'],
      ['head', '+++ /home/env/config.ini (new)'],
      ['hunk', '@@ -1,4 +1,4 @@'],
      ['same', '[env]'],
      ['del', '-public_ip=198.51.100.11'],
      ['add', '+public_ip=203.0.113.11'],
      ['same', 'standby_public_ip=198.51.100.115'],
      ['del', '--comment=198.51.100.11'],
      ['add', '++comment=203.0.113.11'],
    ])
    expect(lines[5].classes()).toContain('text-green-800')
    expect(lines[4].classes()).toContain('text-red-800')
    expect(lines[2].classes()).toContain('text-muted-foreground')
    expect(files[0].get('[data-testid="change-file-diff"]').classes()).toContain('font-mono')

    expect(texts(files[0], '[data-testid="untouched"]')).toEqual([
      '🔒 198.51.100.115 left as it is: longer than 198.51.100.11',
      '🔒 198.51.100.12 left as it is: an old address that no rewrite of this file replaces',
      '🔒 192.0.2.11 left as it is: a private address, which the change keeps',
      '🔒 192.0.2.99 left as it is: not an address of the change',
    ])
    expect(files[1].find('[data-testid="change-file-diff"]').exists()).toBe(false)
    expect(files[1].text()).toContain('No line of this file changes.')
    expect(files[2].get('[data-testid="change-file-error"]').text()).toBe('the file has 2 public_ip= lines')

    const statements = d.findAll('[data-testid="change-statement"]')
    expect(statements.map((s) => s.attributes('data-id'))).toEqual(['4.5.1', '4.5.8'])
    expect(statements[0].get('[data-testid="statement-text"]').text()).toBe(PREVIEW.statements[0].statement)
    expect(texts(d, '[data-testid="statement-count"]')).toEqual(['2 of 3 matching rows change', '2 of 2 matching rows change'])
    const rows = (i: number) =>
      statements[i].findAll('[data-testid="statement-row"]').map((r) => [r.attributes('data-deleted'), r.findAll('td').map((c) => c.text())])
    expect(rows(0)).toEqual([
      ['false', ['id=1', 'public_ip', '198.51.100.12 → 203.0.113.12']],
      ['false', ['id=4', 'public_ip', '198.51.100.12 → 203.0.113.12']],
    ])
    expect(rows(1)).toEqual([
      ['true', ['id=7', '*', '🗑️ row deleted']],
      ['true', ['id=8', '*', '🗑️ row deleted']],
    ])
    expect(d.find('[data-testid="changes-tables"]').exists()).toBe(false)

    await d.trigger('keydown', { key: 'Escape' })
    expect(w.find('[data-testid="changes-dialog"]').exists()).toBe(false)
  })

  it('reads in Chinese too', async () => {
    backend = installFakeBackend({ PreviewChanges: () => PREVIEW })
    const locale = useLocale()
    locale.setLocale('zh')
    const { w } = mountView()
    await w.get('[data-testid="preview-changes"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="preview-changes"]').text()).toBe('🔎 预览变更')
    expect(w.get('[data-testid="changes-nothing-written"]').text()).toBe('ℹ️ 这只是预览：没有在任何服务器或数据库中写入任何内容。')
    expect(w.findAll('[data-testid="untouched"]')[0].text()).toBe('🔒 198.51.100.115 保持不变：比 198.51.100.11 更长')
    expect(w.findAll('[data-testid="statement-count"]')[0].text()).toBe('3 个匹配行中 2 行变更')
  })
})

describe('what phase 4 changed', () => {
  it('shows the failure as it came when no copy is recorded, and the files and tables against their copies once there are', async () => {
    let copies = false
    backend = installFakeBackend({
      ChangesMade: () => {
        if (!copies) throw new BackendError('invalid_input', 'no copy of phase 1 is recorded for cluster 198.51.100.11')
        return {
          files: [
            {
              server: 'SBC',
              path: '/home/env/config.ini',
              steps: ['1.3'],
              state: 'changes',
              diff: '@@ -1 +1 @@\n-public_ip=198.51.100.12\n+public_ip=203.0.113.12\n',
              error: '',
              untouched: [],
              copy: '/tmp/sbc_config_20261216101500.ini',
            },
            {
              server: 'CM',
              path: '/etc/profile',
              steps: ['1.5'],
              state: 'failed',
              diff: '',
              error: 'the copy is no longer the one phase 1 made (size 10, recorded 12)',
              untouched: [],
              copy: '/tmp/profile_20261216101500.bak',
            },
          ],
          statements: [],
          tables: [
            {
              table: 'cluster',
              state: 'changes',
              diff: "@@ -1 +1 @@\n-(1,'192.0.2.12','198.51.100.12')\n+(1,'192.0.2.12','203.0.113.12')\n",
              error: '',
            },
            { table: 'server_info', state: 'unchanged', diff: '', error: '' },
          ],
          dump: '/tmp/backdb_20261216101500.sql',
        }
      },
    })
    const { w } = mountView()
    await w.get('[data-testid="changes-made"]').trigger('click')
    await flushPromises()
    const failure = w.get('[data-testid="changes-error"]')
    expect(failure.get('div').text()).toBe('What changed cannot be shown')
    expect(failure.get('pre').text()).toBe('no copy of phase 1 is recorded for cluster 198.51.100.11')
    expect(w.find('[data-testid="change-file"]').exists()).toBe(false)
    expect(w.find('[data-testid="changes-nothing-written"]').exists()).toBe(false)

    copies = true
    await w.get('[data-testid="changes-made"]').trigger('click')
    await flushPromises()
    const d = w.get('[data-testid="changes-dialog"]')
    expect(d.attributes('data-kind')).toBe('made')
    expect(d.get('[data-testid="changes-title"]').text()).toBe('What phase 4 changed')
    expect(d.find('[data-testid="changes-error"]').exists()).toBe(false)
    const files = d.findAll('[data-testid="change-file"]')
    expect(files[0].get('[data-testid="change-file-copy"]').text()).toBe('Compared with the copy /tmp/sbc_config_20261216101500.ini')
    expect(files[0].findAll('[data-kind="add"]').map((l) => l.text())).toEqual(['+public_ip=203.0.113.12'])
    expect(files[1].get('[data-testid="change-file-state"]').text()).toBe('❌ failed')
    expect(files[1].get('[data-testid="change-file-error"]').text()).toBe('the copy is no longer the one phase 1 made (size 10, recorded 12)')
    expect(d.get('[data-testid="changes-dump"]').text()).toBe('Compared with the dump /tmp/backdb_20261216101500.sql')
    const tables = d.findAll('[data-testid="change-table"]')
    expect(tables.map((t) => [t.attributes('data-table'), t.get('[data-testid="change-table-state"]').text()])).toEqual([
      ['cluster', '✏️ changes'],
      ['server_info', '➖ unchanged'],
    ])
    expect(tables[0].findAll('[data-testid="diff-line"]').map((l) => l.attributes('data-kind'))).toEqual(['hunk', 'del', 'add'])
    expect(d.find('[data-testid="changes-statements"]').exists()).toBe(false)
    expect(backend.calls.map((c) => c.name)).toEqual(['ChangesMade', 'ChangesMade'])
  })
})
