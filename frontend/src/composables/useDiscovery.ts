// Reading from the CM what the record lacks: on the way into the console (the form is read-only
// meanwhile, it is told it is busy) and again from the console. A failure says why in a box
// that offers to fetch the cluster name and the MySQL password by hand.
import { ref } from 'vue'
import { api } from '../api'
import type { BoxAction } from './useMessageBox'
import { cancelActivity, isCancelled, tracked, type Activities } from './useActivities'
import { discover, discoverAgain } from '../lib/discovery'
import { debug, errorText, type Translate } from '../lib/helpers'
import type { IPChangeRecord } from '../lib/ipchangeConfig'

export interface DiscoveryOptions {
  activities: Activities
  t: Translate
  alert: (text: string, options: { actions?: BoxAction[] }) => Promise<void>
}

const ACTIVITY = 'discovery'

export function useDiscovery({ activities, t, alert }: DiscoveryOptions) {
  const discovering = ref(false)
  const rediscovering = ref(false)

  function fetchActions(target: IPChangeRecord): BoxAction[] {
    const fetchText = (answer: unknown, operation: string) => {
      if (typeof answer !== 'string') throw new Error(`unexpected answer to ${operation}`)
      return answer
    }
    return [
      {
        key: 'clusterName',
        labelKey: 'ipchange.fetchClusterName',
        run: async () => {
          target.clusterName = fetchText(await api.getClusterName(target.cmServer), 'GetClusterName')
          return t('ipchange.fetchedClusterName', { name: target.clusterName })
        },
      },
      {
        key: 'mysqlPassword',
        labelKey: 'ipchange.fetchMySQLPassword',
        run: async () => {
          // Kept for the run, never shown: the page's text must not carry a password.
          target.mysqlPassword = fetchText(await api.getMySQLPassword(target.cmServer), 'GetMySQLPassword')
          return t('ipchange.fetchedMySQLPassword')
        },
      },
    ]
  }

  async function reportFailure(err: unknown, target: IPChangeRecord) {
    debug(`获取集群信息失败: ${errorText(err)}`)
    await alert(`${t('ipchange.configValidateFailed')}: ${errorText(err)}\n\n${t('ipchange.configValidateFailedHint')}`, {
      actions: fetchActions(target),
    })
  }

  // Fills in what `record` lacks and then runs `enter` (still counted as discovering, so the
  // form stays read-only until the console has opened or refused). Answers whether discovery
  // got through; a press while it runs does nothing.
  async function discoverFirst(record: IPChangeRecord, enter: () => Promise<void>): Promise<boolean> {
    if (discovering.value) return false
    discovering.value = true
    try {
      debug('=== 开始获取集群信息 ===')
      await tracked(activities, ACTIVITY, (followed) => discover(record, followed, debug))
      await enter()
      return true
    } catch (err) {
      // The form is given back before the box shows, so the operator may correct it meanwhile.
      discovering.value = false
      if (isCancelled(err)) debug('获取集群信息已取消')
      else await reportFailure(err, record)
      return false
    } finally {
      discovering.value = false
    }
  }

  // Reads everything afresh: the cluster the record points at may have changed.
  async function discoverAgainNow(record: IPChangeRecord | null) {
    if (!record || rediscovering.value) return
    rediscovering.value = true
    try {
      debug('=== 重新获取集群信息 ===')
      await tracked(activities, ACTIVITY, (followed) => discoverAgain(record, followed, debug))
    } catch (err) {
      rediscovering.value = false
      if (!isCancelled(err)) await reportFailure(err, record)
    } finally {
      rediscovering.value = false
    }
  }

  const cancelDiscovery = () => cancelActivity(activities, ACTIVITY)

  return { discovering, rediscovering, discoverFirst, discoverAgainNow, cancelDiscovery }
}
