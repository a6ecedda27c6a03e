// The page's modal message and confirmation boxes. Drawn by the page itself (MessageBoxHost)
// rather than the browser's alert/confirm, so they follow the theme and the language, keep
// their line breaks and never block the page's one thread. One box at a time; later ones wait.
import { computed, shallowReactive } from 'vue'

export interface PendingBox {
  kind: 'alert' | 'confirm'
  text: string
  answer: (ok: boolean) => void
}

const queue = shallowReactive<PendingBox[]>([])

function open(kind: PendingBox['kind'], text: string): Promise<boolean> {
  return new Promise((resolve) => {
    queue.push({
      kind,
      text,
      answer: (ok) => {
        const i = queue.findIndex((b) => b.text === text && b.kind === kind)
        if (i >= 0) queue.splice(i, 1)
        resolve(ok)
      },
    })
  })
}

export function useMessageBox() {
  return {
    current: computed<PendingBox | null>(() => queue[0] ?? null),
    alertBox: (text: string) => open('alert', text).then(() => undefined),
    confirmBox: (text: string) => open('confirm', text),
    // Closes every box (as dismissed); for a logout and for tests.
    dismissAll: () => {
      while (queue.length) queue[0].answer(false)
    },
  }
}
