// What the header's logout needs to know of the console's run, without reaching into it: which
// steps are under way, whether a run-all is still going, and how to end them. The console
// registers itself while it exists.
export type EndMode = 'cancel' | 'finish'

export interface RunGuard {
  // The running steps as the operator knows them ("1.3 Backup SBC config.ini").
  runningSteps: () => string[]
  // A run-all is under way (perhaps paused between steps).
  executing: () => boolean
  // Ends every run-all before its next step; with 'cancel' the running steps are cancelled too.
  end: (mode: EndMode) => void
}

const guards = new Set<RunGuard>()

export function registerRunGuard(guard: RunGuard): () => void {
  guards.add(guard)
  return () => guards.delete(guard)
}

export function useRunGuard() {
  return {
    runningSteps: () => [...guards].flatMap((g) => g.runningSteps()),
    executing: () => [...guards].some((g) => g.executing()),
    end: (mode: EndMode) => guards.forEach((g) => g.end(mode)),
  }
}
