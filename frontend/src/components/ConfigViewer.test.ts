import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'
import ConfigViewer from './ConfigViewer.vue'
import { useViewer } from '../composables/useViewer'
import { initialConfig } from '../lib/ipchangeConfig'
import { gate, installFakeBackend } from '../test-support/fakeBackend'

let backend: ReturnType<typeof installFakeBackend>

beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => {}))
afterEach(() => {
  backend?.remove()
  vi.restoreAllMocks()
})

function record() {
  const r = reactive(initialConfig())
  r.newIPs = { cm: '198.51.100.11', sbc: '198.51.100.12', proxy: '' }
  return r
}

const CM_CONFIG = [
  '[env]',
  'public_ip=198.51.100.11',
  'standby_public_ip=198.51.100.115',
  'node_label=198a51b100c11',
  'websocket_ip="198.51.100.11"',
  'sbc=198.51.100.12:5060',
  '<b>not markup</b>',
].join('\n')

async function openViewer(handlers: Record<string, (...args: unknown[]) => unknown>, r = record()) {
  backend = installFakeBackend(handlers)
  const state = useViewer()
  const w = mount(ConfigViewer, { props: { record: r, state }, attachTo: document.body })
  expect(w.find('[data-testid="viewer-dialog"]').exists()).toBe(false)
  await w.get('[data-testid="open-viewer"]').trigger('click')
  return { w, state, r }
}

const options = (w: ReturnType<typeof mount>, select: string) =>
  w
    .get(`[data-testid="${select}"]`)
    .findAll('option')
    .map((o) => o.text())

describe('the viewer', () => {
  it('offers the files by server, and the cluster files only once discovery found them', async () => {
    const { w, r } = await openViewer({})
    expect(w.get('[data-testid="open-viewer"]').text()).toBe('📄 View Configuration Files')
    expect(w.get('[data-testid="viewer-dialog"] h4').text()).toBe('Configuration File Viewer')
    expect(w.findAll('[data-testid^="viewer-tab-"]').map((b) => b.text())).toEqual(['📄 Config Files', '🗄️ Database Tables'])
    expect(w.findAll('optgroup').map((g) => g.attributes('label'))).toEqual(['CM Server', 'SBC Server', 'Proxy Server'])
    expect(options(w, 'viewer-file')).toEqual(['-- Select File --', 'config.ini', 'profile', 'nginx dm.conf', 'config.ini', 'config.ini'])
    expect(w.get('[data-testid="viewer-empty"]').text()).toBe('Please select a file to view')

    r.clusterName = 'tesk01'
    r.clusterSBCFile = 'tesk01-sbc-b-2.ini'
    await flushPromises()
    expect(w.findAll('optgroup').map((g) => g.attributes('label'))).toEqual(['CM Server', 'SBC Server', 'Proxy Server', 'Cluster Configuration'])
    expect(options(w, 'viewer-file').slice(6)).toEqual(['tesk01-sbc-b-2.ini'])
    r.clusterProxyFile = 'tesk01-proxy-b-2.ini'
    await flushPromises()
    const values = w
      .get('[data-testid="viewer-file"]')
      .findAll('option')
      .map((o) => o.attributes('value'))
    expect(values).toEqual([
      '',
      'CM:/home/env/config.ini',
      'CM:/etc/profile',
      'CM:/vldata/server/cmenv/nginx/conf/vhosts/dm.conf',
      'SBC:/home/env/config.ini',
      'Proxy:/home/env/config.ini',
      'CM:/home/clusters/tesk01/tesk01-sbc-b-2.ini',
      'CM:/home/clusters/tesk01/tesk01-proxy-b-2.ini',
    ])
    expect(backend.calls).toEqual([])
    w.unmount()
  })

  it('shows a file as text, line by line, marking only lines with a whole new address', async () => {
    const g = gate()
    const { w, r } = await openViewer({ GetConfigFile: () => g.promise })
    await w.get('[data-testid="viewer-file"]').setValue('CM:/home/env/config.ini')
    expect(w.get('[data-testid="viewer-loading"]').text()).toBe('Loading...')
    g.resolve(CM_CONFIG)
    await flushPromises()
    expect(backend.calls).toEqual([
      expect.objectContaining({ name: 'GetConfigFile', args: [JSON.parse(JSON.stringify(r)), 'CM', '/home/env/config.ini'] }),
    ])
    const lines = w.findAll('[data-testid="viewer-line"]')
    expect(lines.map((l) => [l.text(), l.attributes('data-highlight')])).toEqual([
      ['[env]', 'false'],
      ['public_ip=198.51.100.11', 'true'],
      ['standby_public_ip=198.51.100.115', 'false'],
      ['node_label=198a51b100c11', 'false'],
      ['websocket_ip="198.51.100.11"', 'true'],
      ['sbc=198.51.100.12:5060', 'true'],
      ['<b>not markup</b>', 'false'],
    ])
    expect(lines[1].classes()).toEqual(expect.arrayContaining(['font-bold']))
    expect(lines[2].classes()).not.toContain('font-bold')
    // Content is text: the tag shows as written and makes no element.
    expect(w.find('[data-testid="viewer-file-content"] b').exists()).toBe(false)
    w.unmount()
  })

  it('shows the failure in place of the text, and clears without a call on the empty entry', async () => {
    const { w } = await openViewer({
      GetConfigFile: () => {
        throw new Error('cat: /etc/profile: No such file or directory')
      },
    })
    await w.get('[data-testid="viewer-file"]').setValue('CM:/etc/profile')
    await flushPromises()
    expect(w.get('[data-testid="viewer-failure"]').text()).toBe('Load failed: cat: /etc/profile: No such file or directory')
    await w.get('[data-testid="viewer-file"]').setValue('')
    await flushPromises()
    expect(backend.calls).toHaveLength(1)
    expect(w.get('[data-testid="viewer-empty"]').text()).toBe('Please select a file to view')
    w.unmount()
  })

  it('queries a table, and again when its tab is shown again', async () => {
    let n = 0
    const { w, state } = await openViewer({
      QueryDatabaseTable: (_r, name) => `id\tname\n${++n}\t${String(name)} <i>x</i>`,
      GetConfigFile: () => 'public_ip=198.51.100.11',
    })
    await w.get('[data-testid="viewer-tab-database"]').trigger('click')
    expect(w.get('[data-testid="viewer-empty"]').text()).toBe('Please select a database table to view')
    expect(options(w, 'viewer-table')).toEqual([
      '-- Select Database Table --',
      'cluster',
      'cluster_server_node',
      'cluster_domain_setting',
      'server_info',
    ])
    await w.get('[data-testid="viewer-table"]').setValue('cluster')
    await flushPromises()
    expect(w.get('[data-testid="viewer-table-content"]').text()).toBe('id\tname\n1\tcluster <i>x</i>')
    expect(w.find('[data-testid="viewer-table-content"] i').exists()).toBe(false)

    await w.get('[data-testid="viewer-tab-config"]').trigger('click')
    expect(w.get('[data-testid="viewer-empty"]').text()).toBe('Please select a file to view')
    await w.get('[data-testid="viewer-file"]').setValue('CM:/home/env/config.ini')
    await flushPromises()
    await w.get('[data-testid="viewer-tab-database"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="viewer-table-content"]').text()).toBe('id\tname\n2\tcluster <i>x</i>')
    await w.get('[data-testid="viewer-tab-config"]').trigger('click')
    await flushPromises()
    expect(backend.calls.map((c) => [c.name, c.args.slice(1)])).toEqual([
      ['QueryDatabaseTable', ['cluster']],
      ['GetConfigFile', ['CM', '/home/env/config.ini']],
      ['QueryDatabaseTable', ['cluster']],
      ['GetConfigFile', ['CM', '/home/env/config.ini']],
    ])

    // Closed by "×" and by a click outside; tab, selection and text stay for the next opening.
    await w.get('[data-testid="viewer-close"]').trigger('click')
    expect(w.find('[data-testid="viewer-dialog"]').exists()).toBe(false)
    await w.get('[data-testid="open-viewer"]').trigger('click')
    expect(w.findAll('[data-testid="viewer-line"]').map((l) => l.text())).toEqual(['public_ip=198.51.100.11'])
    await w.get('[data-testid="viewer-dialog"]').trigger('click')
    expect(state.open).toBe(false)
    w.unmount()
  })

  it('shows a failed query with its text', async () => {
    const { w } = await openViewer({
      QueryDatabaseTable: () => {
        throw new Error('ERROR 1045: Access denied')
      },
    })
    await w.get('[data-testid="viewer-tab-database"]').trigger('click')
    await w.get('[data-testid="viewer-table"]').setValue('server_info')
    await flushPromises()
    expect(w.get('[data-testid="viewer-failure"]').text()).toBe('Query failed: ERROR 1045: Access denied')
    w.unmount()
  })

  it('shows the file picked last when an earlier answer arrives after it', async () => {
    const slow = gate<string>()
    const { w } = await openViewer({ GetConfigFile: (_r, server) => (server === 'SBC' ? slow.promise : 'proxy file') })
    await w.get('[data-testid="viewer-file"]').setValue('SBC:/home/env/config.ini')
    await w.get('[data-testid="viewer-file"]').setValue('Proxy:/home/env/config.ini')
    await flushPromises()
    slow.resolve('sbc file')
    await flushPromises()
    expect(w.findAll('[data-testid="viewer-line"]').map((l) => l.text())).toEqual(['proxy file'])
    w.unmount()
  })
})

describe('the viewer, keyboard and waits', () => {
  it('takes the focus into the dialog, keeps Tab inside it, closes on Esc and gives the focus back', async () => {
    const { w } = await openViewer({})
    await flushPromises()
    const opener = w.get('[data-testid="open-viewer"]').element as HTMLElement
    expect(document.activeElement).toBe(w.get('[data-testid="viewer-close"]').element)
    const dialog = w.get('[role="dialog"]')
    const inside = () => dialog.element.contains(document.activeElement)
    for (let i = 0; i < 6; i++) {
      await dialog.trigger('keydown', { key: 'Tab', shiftKey: i % 2 === 1 })
      expect(inside()).toBe(true)
    }
    opener.focus()
    await w.get('[data-testid="open-viewer"]').trigger('click')
    await w.get('[data-testid="viewer-dialog"]').trigger('keydown', { key: 'Escape' })
    expect(w.find('[data-testid="viewer-dialog"]').exists()).toBe(false)
    await flushPromises()
    expect(document.activeElement).toBe(opener)
    w.unmount()
  })

  it('shows a load under way with its time and cancels it', async () => {
    const g = gate()
    const { w, state } = await openViewer({ GetConfigFile: () => g.promise, CancelCall: () => true })
    await w.get('[data-testid="viewer-file"]').setValue('CM:/home/env/config.ini')
    await flushPromises()
    expect(w.get('[data-testid="viewer-clock"]').text()).toBe('0 s')
    await w.get('[data-testid="viewer-cancel"]').trigger('click')
    await flushPromises()
    const load = backend.calls.find((c) => c.name === 'GetConfigFile')!
    expect(backend.calls.at(-1)).toMatchObject({ name: 'CancelCall', args: [load.id] })
    g.reject(new Error('GetConfigFile: cancelled by the operator'))
    await flushPromises()
    expect(state.loading).toBe(false)
    expect(w.get('[data-testid="viewer-failure"]').text()).toBe('Cancelled')
    w.unmount()
  })
})
