// The console's seven phases and the step lists of the five step phases: ids, message keys
// and server labels exactly as the workflow operations number them.

export type StepStatus = 'pending' | 'running' | 'success' | 'failed'

export interface StepResult {
  stepId: string
  name: string
  server: string
  command: string
  success: boolean
  message: string
  output: string
  error: string
  startTime: string
  endTime: string
  duration: number
}

export interface StepItem {
  id: string
  name: string
  server: string
  status: StepStatus | string
  result?: StepResult
}

export interface PhaseEntry {
  number: number
  titleKey: string
  icon: string
}

export const PHASES: PhaseEntry[] = [
  { number: 1, titleKey: 'ipchange.step1', icon: '💾' },
  { number: 2, titleKey: 'ipchange.step2', icon: '🔍' },
  { number: 3, titleKey: 'ipchange.step3', icon: '⏹️' },
  { number: 4, titleKey: 'ipchange.step4', icon: '✏️' },
  { number: 5, titleKey: 'ipchange.step5', icon: '🔄' },
  { number: 6, titleKey: 'ipchange.step6', icon: '✅' },
  { number: 7, titleKey: 'ipchange.step7', icon: '🔬' },
]

export type StepPhase = 1 | 3 | 4 | 5 | 6
export const STEP_PHASES: StepPhase[] = [1, 3, 4, 5, 6]

type Row = [id: string, name: string, server: string]

const LISTS: Record<StepPhase, Row[]> = {
  1: [
    ['1.1', 'backupClusterConfig', 'CM'],
    ['1.2', 'backupCMConfig', 'CM'],
    ['1.3', 'backupSBCConfig', 'SBC'],
    ['1.4', 'backupProxyConfig', 'Proxy'],
    ['1.5', 'backupSystemVars', 'CM'],
    ['1.6', 'backupNginxConfig', 'CM'],
    ['1.7', 'backupRocketMQConfig', 'CM'],
    ['1.8', 'backupCMDatabase', 'CM'],
  ],
  3: [
    ['3.1.1', 'stopDMServer', 'CM'],
    ['3.1.2', 'stopWatchdog', 'CM'],
    ['3.2.1', 'stopWatchdog', 'SBC'],
    ['3.2.2', 'stopClusterService', 'SBC'],
    ['3.2.3', 'stopJavaService', 'SBC'],
    ['3.2.4', 'stopWatchdog', 'Proxy'],
    ['3.2.5', 'stopClusterService', 'Proxy'],
    ['3.2.6', 'stopJavaService', 'Proxy'],
    ['3.2.7', 'stopWatchdog', 'Hub'],
    ['3.2.8', 'stopClusterService', 'Hub'],
    ['3.2.9', 'stopJavaService', 'Hub'],
  ],
  4: [
    ['4.1', 'updateCMConfig', 'CM'],
    ['4.2', 'updateClusterConfig', 'CM'],
    ['4.3', 'updateSBCConfig', 'SBC'],
    ['4.4', 'updateProxyConfig', 'Proxy'],
    ['4.5', 'updateDatabase', 'CM'],
  ],
  5: [
    ['5.1', 'restartSBCCluster', 'SBC'],
    ['5.2', 'restartProxyCluster', 'Proxy'],
    ['5.3', 'restartDMServer', 'CM'],
    ['5.4', 'restartJavaSBC', 'SBC'],
    ['5.5', 'restartJavaHub', 'Hub'],
    ['5.6', 'waitZKRStartup', '-'],
    ['5.7', 'restartSBCCluster', 'SBC'],
    ['5.8', 'restartProxyCluster', 'Proxy'],
  ],
  6: [
    ['7.1', 'restoreCMWatchdog', 'CM'],
    ['7.2', 'enableWatchdogSBC', 'SBC'],
    ['7.3', 'enableWatchdogProxy', 'Proxy'],
    ['7.4', 'enableWatchdogHub', 'Hub'],
  ],
}

export const PANEL_TITLES: Record<StepPhase, string> = {
  1: 'ipchange.step1Title',
  3: 'ipchange.step3Title',
  4: 'ipchange.step4Title',
  5: 'ipchange.step5Title',
  6: 'ipchange.step6Title',
}

export function stepList(phase: StepPhase): StepItem[] {
  return LISTS[phase].map(([id, name, server]) => ({ id, name, server, status: 'pending' }))
}

// The backend operation that runs one step of a phase.
export function operationFor(phase: StepPhase, id: string): string {
  switch (phase) {
    case 1:
      return 'ExecuteBackupStep'
    case 3:
      return 'ExecuteServiceStep'
    case 4:
      return id === '4.5' ? 'ExecuteDatabaseUpdate' : 'ExecuteConfigUpdate'
    case 5:
      return 'ExecuteRestartStep'
    case 6:
      return 'ExecuteWatchdogStep'
  }
}

// Seconds a restart step is known to take at least: the wait itself for 5.6, otherwise the
// pause the backend makes after the command. Lets a running row count down instead of
// looking hung.
const RESTART_PAUSES: Record<string, number> = { '5.1': 5, '5.2': 5, '5.3': 10, '5.4': 10, '5.5': 10, '5.6': 60, '5.7': 10, '5.8': 10 }

export function knownMinimumSeconds(phase: StepPhase, id: string): number {
  return phase === 5 ? (RESTART_PAUSES[id] ?? 0) : 0
}
