// The one seam over the app's page runtime (window.winkit). Nothing else in the face touches it, so
// tests install a fake here and the rest of the face never knows.
export interface Kit {
  /** A bound method of the app, such as "main.Bridge.Send"; resolves with its answer. */
  call(method: string, ...args: unknown[]): Promise<unknown>;
  /** A one-way message to the app, such as "face:log". */
  send(name: string, data?: unknown): void;
  /** An app event such as "node:rx"; returns the way to stop listening. */
  on(name: string, fn: (detail: unknown) => void): () => void;
}

declare global {
  interface Window {
    winkit?: Kit;
  }
}

let installed: Kit | null = null;

export function setKit(k: Kit | null): void {
  installed = k;
}

export function kit(): Kit {
  if (installed) return installed;
  const w = typeof window === "undefined" ? undefined : window.winkit;
  if (!w) throw new Error("kit: no page runtime");
  installed = w;
  return w;
}
