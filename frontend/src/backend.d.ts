// Types of backend.js for the TypeScript side of the page.

export interface BackendScope {
  QWebChannel?: unknown
  qt?: { webChannelTransport?: unknown }
  __teskTestBridge?: (name: string, argsJson: string, id: string) => Promise<{ ok: boolean; payload: string }>
  [key: string]: unknown
}

export interface StartedCall<T = unknown> {
  id: string
  result: Promise<T>
}

// A call under way: its identity, its operation and, for a step, the step's number.
export interface CallUnderWay {
  id: string
  name: string
  step: string | null
}

// Shows the close question for these calls; settles true when the operator chose to close.
export type CloseQuestion = (calls: CallUnderWay[]) => Promise<boolean> | boolean

export interface Backend {
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>
  startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T>
  onCloseRequest(ask: CloseQuestion): () => void
}

export declare const CHANNEL_WAIT_MS: number

export declare class BackendUnavailableError extends Error {}

export declare function createBackend(scope: BackendScope | typeof globalThis, options?: { channelWaitMs?: number }): Backend

export declare function call<T = unknown>(name: string, ...args: unknown[]): Promise<T>

export declare function startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T>

export declare function onCloseRequest(ask: CloseQuestion): () => void
