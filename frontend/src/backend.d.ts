// Types of backend.js for the TypeScript side of the page.

export interface BackendScope {
  QWebChannel?: unknown
  qt?: { webChannelTransport?: unknown }
  __teskTestBridge?: (name: string, argsJson: string) => Promise<{ ok: boolean; payload: string }>
  [key: string]: unknown
}

export interface Backend {
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>
}

export declare function createBackend(scope: BackendScope | typeof globalThis): Backend

export declare function call<T = unknown>(name: string, ...args: unknown[]): Promise<T>
