// The daemon's status snapshot: read with status.get, kept current by status.changed.
import { signal } from "@preact/signals";
import type { Methods } from "../contract.gen";
import { call, on } from "../client/client";
import type { FaceError } from "../client/errors";

export type Status = Methods["status.get"]["result"];

/** The last snapshot, null until the first one arrives. */
export const status = signal<Status | null>(null);
/** Why the last read failed, null after a good one. */
export const statusError = signal<FaceError | null>(null);

// Each event counts as newer than any read still on its way: a late answer never undoes it.
let seen = 0;

export async function refresh(): Promise<void> {
  const at = seen;
  try {
    const s = await call("status.get", {});
    if (at !== seen) return;
    seen += 1;
    status.value = s;
    statusError.value = null;
  } catch (e) {
    statusError.value = e as FaceError;
  }
}

export function handleChanged(s: Status): void {
  seen += 1;
  status.value = s;
  statusError.value = null;
}

/** Listens to the store's events; returns the stop. */
export function subscribe(): () => void {
  return on("status.changed", handleChanged);
}
