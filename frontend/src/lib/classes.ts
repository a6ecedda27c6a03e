// Joins class lists for the page's small components so that a caller's utility classes win
// over the component's own where both set the same thing (a caller's shadow-2xl replaces the
// card's shadow-sm instead of fighting it in stylesheet order).
import { twMerge } from 'tailwind-merge'

export type ClassValue = string | false | null | undefined

export function cn(...classes: ClassValue[]): string {
  return twMerge(classes.filter(Boolean).join(' '))
}
