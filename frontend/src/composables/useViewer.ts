// The phase-4 viewer of configuration files and database tables: what it offers, what it
// loads and what it shows. The state belongs to the console, so tab, selections and text are
// still there when the dialog is opened again.
import { reactive } from 'vue'
import type { Api } from '../api'
import type { IPChangeRecord } from '../lib/ipchangeConfig'
import { errorText, type Translate } from '../lib/helpers'
import { highlightLines, type ViewerLine } from '../lib/addresses'
import { isCancelled } from './useActivities'

export type ViewerTab = 'config' | 'database'

export interface FileChoice {
  server: string
  path: string
}

export interface ViewerState {
  open: boolean
  tab: ViewerTab
  file: FileChoice | null
  table: string
  content: string
  // The content is a failure text, not the file or the table.
  failed: boolean
  loading: boolean
  // Identity of the latest load: an answer to an older one (another file picked meanwhile,
  // the tab changed) is dropped instead of replacing what the operator now asked for.
  request: number
}

// The viewer's state, owned by the console so that it is still there when the dialog opens again.
export function useViewer(): ViewerState {
  return reactive({ open: false, tab: 'config', file: null, table: '', content: '', failed: false, loading: false, request: 0 })
}

export interface FileOption extends FileChoice {
  label: string
}

export interface FileGroup {
  labelKey: string
  options: FileOption[]
}

export const TABLES = ['cluster', 'cluster_server_node', 'cluster_domain_setting', 'server_info']

const ENV_CONFIG = '/home/env/config.ini'

// The files offered, grouped by server; the cluster files only once discovery has named them.
export function fileGroups(record: IPChangeRecord | null): FileGroup[] {
  const groups: FileGroup[] = [
    {
      labelKey: 'ipchange.cmServer',
      options: [
        { label: 'config.ini', server: 'CM', path: ENV_CONFIG },
        { label: 'profile', server: 'CM', path: '/etc/profile' },
        { label: 'nginx dm.conf', server: 'CM', path: '/vldata/server/cmenv/nginx/conf/vhosts/dm.conf' },
      ],
    },
    { labelKey: 'ipchange.sbcServer', options: [{ label: 'config.ini', server: 'SBC', path: ENV_CONFIG }] },
    { labelKey: 'ipchange.proxyServer', options: [{ label: 'config.ini', server: 'Proxy', path: ENV_CONFIG }] },
  ]
  const name = record?.clusterName ?? ''
  const sbcFile = record?.clusterSBCFile ?? ''
  const proxyFile = record?.clusterProxyFile ?? ''
  const cluster: FileOption[] = []
  if (name && sbcFile) cluster.push({ label: sbcFile, server: 'CM', path: `/home/clusters/${name}/${sbcFile}` })
  if (name && proxyFile) cluster.push({ label: proxyFile, server: 'CM', path: `/home/clusters/${name}/${proxyFile}` })
  if (cluster.length) groups.push({ labelKey: 'ipchange.clusterConfig', options: cluster })
  return groups
}

// The value a file entry has in its selector: the server label and the path.
export const fileKey = (f: FileChoice | null) => (f ? `${f.server}:${f.path}` : '')

export function fileFromKey(key: string): FileChoice | null {
  const at = key.indexOf(':')
  return at > 0 ? { server: key.slice(0, at), path: key.slice(at + 1) } : null
}

function answerText(answer: unknown): string {
  return typeof answer === 'string' ? answer : answer === null || answer === undefined ? '' : JSON.stringify(answer, null, 2)
}

function clear(state: ViewerState) {
  state.request++
  state.content = ''
  state.failed = false
  state.loading = false
}

// Loads what the current tab has selected (or clears the text when nothing is).
export async function loadSelection(state: ViewerState, record: IPChangeRecord, api: Api, t: Translate) {
  clear(state)
  const request = state.request
  let operation: Promise<unknown>
  let failureKey: string
  if (state.tab === 'config') {
    if (!state.file) return
    operation = api.getConfigFile(record, state.file.server, state.file.path)
    failureKey = 'ipchange.loadFailed'
  } else {
    if (!state.table) return
    operation = api.queryDatabaseTable(record, state.table)
    failureKey = 'ipchange.queryFailed'
  }
  state.loading = true
  try {
    const answer = await operation
    if (request !== state.request) return
    state.content = answerText(answer)
  } catch (err) {
    if (request !== state.request) return
    state.content = isCancelled(err) ? t('ipchange.callCancelled') : `${t(failureKey)}: ${errorText(err)}`
    state.failed = true
  } finally {
    if (request === state.request) state.loading = false
  }
}

export function selectFile(state: ViewerState, key: string, record: IPChangeRecord, api: Api, t: Translate) {
  state.file = fileFromKey(key)
  return loadSelection(state, record, api, t)
}

export function selectTable(state: ViewerState, table: string, record: IPChangeRecord, api: Api, t: Translate) {
  state.table = TABLES.includes(table) ? table : ''
  return loadSelection(state, record, api, t)
}

// A tab shown again loads its selection afresh: the file or table may have changed since.
export function showTab(state: ViewerState, tab: ViewerTab, record: IPChangeRecord, api: Api, t: Translate) {
  if (state.tab === tab) return Promise.resolve()
  state.tab = tab
  return loadSelection(state, record, api, t)
}

// The new public addresses whose lines the file view marks.
export function newAddresses(record: IPChangeRecord | null): string[] {
  const ips = record?.newIPs ?? {}
  return [ips.cm ?? '', ips.sbc ?? '', ips.proxy ?? ''].filter((a) => a !== '')
}

// The file view's lines; a failure text and a table are shown as they are.
export function fileLines(state: ViewerState, record: IPChangeRecord | null): ViewerLine[] {
  if (state.failed) return state.content.split('\n').map((text) => ({ text, highlight: false }))
  return highlightLines(state.content, newAddresses(record))
}
