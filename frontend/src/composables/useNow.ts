// The current time for the clocks of calls under way, ticking only while `active` holds, so an
// idle page sets no timer.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'

export function useNow(active: () => boolean, everyMs = 500): Ref<number> {
  const now = ref(Date.now())
  let ticker: ReturnType<typeof setInterval> | null = null
  const stop = () => {
    if (ticker) clearInterval(ticker)
    ticker = null
  }
  watch(
    active,
    (on) => {
      if (on && !ticker) {
        now.value = Date.now()
        ticker = setInterval(() => (now.value = Date.now()), everyMs)
      } else if (!on) stop()
    },
    { immediate: true },
  )
  onBeforeUnmount(stop)
  return now
}
