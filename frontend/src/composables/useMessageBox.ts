// The page's modal message and confirmation boxes. Drawn by the page itself (MessageBoxHost)
// rather than the browser's alert/confirm, so they follow the theme and the language, keep
// their line breaks and never block the page's one thread. One box at a time; later ones wait.
//
// A box answers with the key of the button pressed. Buttons are named by catalogue keys, so a
// language switch while a box is open relabels them. A box may also offer actions: buttons
// that do something without closing it and show their outcome under the text.
import { computed, reactive, shallowReactive } from 'vue'

export interface BoxChoice {
  key: string
  labelKey: string
  tone?: 'default' | 'outline' | 'destructive'
}

export interface BoxAction {
  key: string
  labelKey: string
  // Answers the text to show; a thrown error's text is shown as a failure.
  run: () => Promise<string>
}

export interface ActionOutcome {
  running: boolean
  text: string
  failed: boolean
}

export interface PendingBox {
  kind: 'alert' | 'confirm' | 'choice'
  text: string
  choices: BoxChoice[]
  // The button that has the focus when the box opens: for a confirmation that loses work, the
  // one that keeps it, so a stray Enter does no harm.
  focus: string
  // What Esc, a dismissal and a logout answer.
  cancelKey: string
  actions: BoxAction[]
  outcomes: Record<string, ActionOutcome>
  choose: (key: string) => void
  // true: the box's affirmative answer ("ok"); false: its cancelKey.
  answer: (ok: boolean) => void
}

const queue = shallowReactive<PendingBox[]>([])

const OK: BoxChoice = { key: 'ok', labelKey: 'common.ok' }
const CANCEL: BoxChoice = { key: 'cancel', labelKey: 'common.cancel', tone: 'outline' }

function open(box: Omit<PendingBox, 'choose' | 'answer' | 'outcomes'>): Promise<string> {
  return new Promise((resolve) => {
    let settled = false
    const pending: PendingBox = {
      ...box,
      outcomes: reactive({}),
      choose: (key) => {
        if (settled) return
        settled = true
        const i = queue.indexOf(pending)
        if (i >= 0) queue.splice(i, 1)
        resolve(key)
      },
      answer: (ok) => pending.choose(ok ? 'ok' : box.cancelKey),
    }
    queue.push(pending)
  })
}

export async function runAction(box: PendingBox, action: BoxAction): Promise<void> {
  box.outcomes[action.key] ??= { running: false, text: '', failed: false }
  // Read back through the reactive map, so that the box redraws as the outcome changes.
  const outcome = box.outcomes[action.key]
  if (outcome.running) return
  outcome.running = true
  try {
    outcome.text = await action.run()
    outcome.failed = false
  } catch (err) {
    outcome.text = err instanceof Error ? err.message : String(err)
    outcome.failed = true
  } finally {
    outcome.running = false
  }
}

export function useMessageBox() {
  return {
    current: computed<PendingBox | null>(() => queue[0] ?? null),
    alertBox: (text: string, options: { actions?: BoxAction[] } = {}) =>
      open({ kind: 'alert', text, choices: [OK], focus: 'ok', cancelKey: 'ok', actions: options.actions ?? [] }).then(() => undefined),
    // `destructive`: confirming loses work, so Cancel has the focus.
    confirmBox: (text: string, options: { destructive?: boolean } = {}) =>
      open({
        kind: 'confirm',
        text,
        choices: [CANCEL, OK],
        focus: options.destructive ? 'cancel' : 'ok',
        cancelKey: 'cancel',
        actions: [],
      }).then((key) => key === 'ok'),
    // Buttons in the order given; answers the key pressed, or `cancelKey` when dismissed.
    choiceBox: (text: string, choices: BoxChoice[], options: { focus: string; cancelKey: string }) =>
      open({ kind: 'choice', text, choices, focus: options.focus, cancelKey: options.cancelKey, actions: [] }),
    // Closes every box (as dismissed); for a logout and for tests.
    dismissAll: () => {
      while (queue.length) queue[0].answer(false)
    },
  }
}
