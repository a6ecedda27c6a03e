// The change this console records in the journal: its id (kept after validation completed it,
// for its record's export), whether this program still holds it, and the CM it is of. A change
// resumed from the resume box waits in `resumed` until the console opens on it.
import { ref, shallowRef } from 'vue'
import { api as pageApi, type Api, type ChangeView } from '../api'
import { debug, errorText, type Translate } from '../lib/helpers'
import type { IPChangeRecord } from '../lib/ipchangeConfig'

export interface ChangeJournalOptions {
  t: Translate
  alert: (text: string) => Promise<void>
  api?: Pick<Api, 'beginChange' | 'leaveChange'>
}

const clusterOf = (r: IPChangeRecord) => String(r.oldIPs?.cm ?? '')

export function useChangeJournal({ t, alert, api = pageApi }: ChangeJournalOptions) {
  const changeId = ref('')
  const changeHeld = ref(false)
  const resumed = shallowRef<ChangeView | null>(null)
  let changeCluster = ''

  // A change taken over from the journal (ResumeChange has made it this program's).
  function takeOver(view: ChangeView) {
    resumed.value = view
    changeId.value = view.id
    changeHeld.value = true
    changeCluster = view.cluster
  }

  // The change the console opens on: a resumed one (answered, so the console opens where it
  // stopped), the one held already when the record is of the same CM (back at the form and on
  // again), else a fresh one once BeginChange has taken the cluster (refused while another
  // program drives it; a change of another CM held before is left first). Answers false when
  // the console must not open, null when no resumed change decides where it opens.
  async function open(handedOn: IPChangeRecord): Promise<ChangeView | null | false> {
    const view = resumed.value
    if (view) {
      resumed.value = null
      return view
    }
    if (changeHeld.value && changeCluster === clusterOf(handedOn)) return null
    try {
      if (changeHeld.value) await api.leaveChange()
      changeHeld.value = false
      const begun = await api.beginChange(handedOn)
      changeId.value = begun.id
      changeCluster = begun.cluster
      changeHeld.value = true
      debug(`变更 ${begun.id} 开始`)
      return null
    } catch (err) {
      await alert(`${t('change.beginFailed')}: ${errorText(err)}`)
      return false
    }
  }

  // The backend closed the change's journal and let it go (validation passed).
  function completed() {
    changeHeld.value = false
  }

  // The change stays unfinished in its journal for the next login.
  const leave = () => api.leaveChange()

  return { changeId, changeHeld, resumed, takeOver, open, completed, leave }
}
