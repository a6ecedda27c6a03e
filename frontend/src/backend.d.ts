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

export interface Backend {
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>
  startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T>
}

export declare const CHANNEL_WAIT_MS: number

export declare class BackendUnavailableError extends Error {}

export declare function createBackend(scope: BackendScope | typeof globalThis, options?: { channelWaitMs?: number }): Backend

export declare function call<T = unknown>(name: string, ...args: unknown[]): Promise<T>

export declare function startCall<T = unknown>(name: string, ...args: unknown[]): StartedCall<T>
