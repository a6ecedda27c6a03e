// Keyboard behaviour shared by the page's modal dialogs: when one opens, the focus moves into it
// (to the control it names, else its first control); Tab and Shift+Tab go round inside it; when
// it closes, the focus goes back to whatever had it before, normally the control that opened it.
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

export function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE))
}

// For the dialog's keydown: keeps Tab inside `container`.
export function keepTabInside(container: HTMLElement | null, event: KeyboardEvent): void {
  if (event.key !== 'Tab' || !container) return
  const all = focusables(container)
  if (all.length === 0) {
    event.preventDefault()
    container.focus()
    return
  }
  const first = all[0]
  const last = all[all.length - 1]
  const active = document.activeElement
  const inside = active instanceof HTMLElement && container.contains(active)
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault()
    first.focus()
  }
}

// `open`: whether the dialog shows; `container`: its element; `initial`: the control to focus
// (its first control when absent or null). Call keepTabInside from the dialog's keydown.
export function useDialogFocus(open: () => boolean, container: Ref<HTMLElement | null>, initial?: () => HTMLElement | null | undefined) {
  let opener: HTMLElement | null = null

  const giveBack = () => {
    const target = opener
    opener = null
    if (target && target.isConnected) target.focus()
  }

  watch(
    open,
    async (isOpen, wasOpen) => {
      if (isOpen && !wasOpen) {
        const active = document.activeElement
        opener = active instanceof HTMLElement && active !== document.body ? active : null
        await nextTick()
        const box = container.value
        if (!box) return
        const target = initial?.() ?? focusables(box)[0] ?? box
        target.focus()
      } else if (!isOpen && wasOpen) {
        giveBack()
      }
    },
    { flush: 'post', immediate: true },
  )

  onBeforeUnmount(() => {
    if (open()) giveBack()
  })

  // Moves the focus to `target` inside the open dialog (a box that follows another).
  return { focus: (target: HTMLElement | null | undefined) => target?.focus() }
}
