// The layout of the configuration form: its four sections and, for each field, its label key,
// the record member it edits and how it is typed in.

// keyfile: a path typed in or picked with the native file dialog ("Browse…"); checkbox: a
// setting that is on (true) or left out.
export type FieldKind = 'text' | 'port' | 'password' | 'keyfile' | 'checkbox'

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
    // Beside the password: a key file, tried first, and its passphrase if it is locked.
    { label: 'ipchange.sshKeyFile', group: server, member: 'sshKeyFile', kind: 'keyfile', wide: true },
    { label: 'ipchange.sshKeyPassphrase', group: server, member: 'sshKeyPassphrase', kind: 'password', wide: true },
    // For servers never updated, which offer only algorithms the tool leaves out by default.
    { label: 'ipchange.allowOlderAlgorithms', group: server, member: 'allowOlderAlgorithms', kind: 'checkbox', wide: true },
  ]
}

// A public server's section: old, new and inside address, its domain, its login. Domains whose
// first label is 11 stand for a wildcard; the examples show that form.
function publicServer(id: 'cm' | 'sbc' | 'proxy', name: string, domainExample: string, wildcardNote: boolean): FormSection {
  const domain: FormField = { label: 'ipchange.domain', group: 'domains', member: id, kind: 'text', placeholder: domainExample }
  if (wildcardNote) domain.wildcardNote = true
  return {
    id,
    heading: `ipchange.${id}Server`,
    fields: [
      ip(`ipchange.old${name}IP`, 'oldIPs', id),
      ip(`ipchange.new${name}IP`, 'newIPs', id),
      ip('ipchange.privateIP', 'internalIPs', id),
      domain,
      ...login(`${id}Server`, true),
    ],
  }
}

export const FORM_SECTIONS: FormSection[] = [
  publicServer('cm', 'CM', 'cm.example.com', false),
  publicServer('sbc', 'SBC', '11.sbc.example.com', true),
  publicServer('proxy', 'Proxy', '11.proxy.example.com', true),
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
