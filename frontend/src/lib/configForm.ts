// The layout of the configuration form: its four sections and, for each field, its label key,
// the record member it edits and how it is typed in.

export type FieldKind = 'text' | 'port' | 'password'

export interface FormField {
  label: string
  group: string
  member: string
  kind: FieldKind
  placeholder?: string
  wide?: boolean
  wildcardNote?: boolean
}

export interface FormSection {
  id: string
  heading: string
  fields: FormField[]
}

const ip = (label: string, group: string, member: string): FormField => ({ label, group, member, kind: 'text' })

function login(server: string, wide: boolean): FormField[] {
  return [
    { label: 'ipchange.sshPort', group: server, member: 'sshPort', kind: 'port' },
    { label: 'ipchange.sshUser', group: server, member: 'sshUser', kind: 'text' },
    { label: 'ipchange.sshPassword', group: server, member: 'sshPassword', kind: 'password', wide },
  ]
}

// Domains whose first label is 11 stand for a wildcard; the examples show that form.
export const FORM_SECTIONS: FormSection[] = [
  {
    id: 'cm',
    heading: 'ipchange.cmServer',
    fields: [
      ip('ipchange.oldCMIP', 'oldIPs', 'cm'),
      ip('ipchange.newCMIP', 'newIPs', 'cm'),
      ip('ipchange.privateIP', 'internalIPs', 'cm'),
      { label: 'ipchange.domain', group: 'domains', member: 'cm', kind: 'text', placeholder: 'cm.example.com' },
      ...login('cmServer', true),
    ],
  },
  {
    id: 'sbc',
    heading: 'ipchange.sbcServer',
    fields: [
      ip('ipchange.oldSBCIP', 'oldIPs', 'sbc'),
      ip('ipchange.newSBCIP', 'newIPs', 'sbc'),
      ip('ipchange.privateIP', 'internalIPs', 'sbc'),
      { label: 'ipchange.domain', group: 'domains', member: 'sbc', kind: 'text', placeholder: '11.sbc.example.com', wildcardNote: true },
      ...login('sbcServer', true),
    ],
  },
  {
    id: 'proxy',
    heading: 'ipchange.proxyServer',
    fields: [
      ip('ipchange.oldProxyIP', 'oldIPs', 'proxy'),
      ip('ipchange.newProxyIP', 'newIPs', 'proxy'),
      ip('ipchange.privateIP', 'internalIPs', 'proxy'),
      { label: 'ipchange.domain', group: 'domains', member: 'proxy', kind: 'text', placeholder: '11.proxy.example.com', wildcardNote: true },
      ...login('proxyServer', true),
    ],
  },
  {
    id: 'hub',
    heading: 'ipchange.hubServerViaJumphost',
    fields: [ip('ipchange.privateIP', 'internalIPs', 'hub'), ...login('hubServer', false)],
  },
]

// What a port field keeps of what was typed: digits only, stored as a number; an emptied
// field leaves the member without a value (written as absent).
export function portValue(typed: string): { digits: string; value: number | undefined } {
  const digits = typed.replace(/[^0-9]/g, '').slice(0, 5)
  return { digits, value: digits === '' ? undefined : Number(digits) }
}
