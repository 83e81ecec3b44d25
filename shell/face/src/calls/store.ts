// Calls' list: the call log page by page (the newest 30, then older by `before` while the daemon says
// there are more), read again whenever a call ends while it is shown. Opening it marks the calls as
// seen (`calls_seen_at`), which clears the sidebar's count on every device of the person.
import { signal } from "@preact/signals";
import { call, on } from "../client/client";
import type { CallRecord } from "../contract.gen";
import { FaceError, errorText } from "../client/errors";
import { t } from "../copy/copy";
import { NEWEST, setFromRoom } from "../stores/callsBadge";
import { setSettings } from "../stores/settings";

export const list = signal<readonly CallRecord[] | null>(null);
export const more = signal(false);
/** Why the first page did not load, as a sentence; null while it did or is on its way. */
export const failure = signal<string | null>(null);
/** Why an older page did not load; the loaded rows stay. */
export const olderFailure = signal<string | null>(null);
export const loadingOlder = signal(false);

let reads = 0;

/** The sentence for a refused read of the log. */
export function failureText(e: unknown): string {
  if (e instanceof FaceError && e.kind === "problem") {
    if (e.reason === "offline") return t("calls.offline");
    if (e.reason === "api_error") return t("calls.failed");
  }
  return errorText(e);
}

/** Reads the newest page; a read that a newer one overtook is dropped. */
export async function readNewest(): Promise<void> {
  const n = ++reads;
  try {
    const r = await call("call.history", { limit: NEWEST });
    if (n !== reads) return;
    list.value = r.calls;
    more.value = r.more;
    failure.value = null;
    olderFailure.value = null;
    setFromRoom(r.calls);
  } catch (e) {
    if (n !== reads) return;
    failure.value = failureText(e);
  }
}

/** The oldest parseable start among the rows: the `before` of the next page. */
function oldestStart(rows: readonly CallRecord[]): string | null {
  let best: string | null = null;
  let bestMs = Infinity;
  for (const c of rows) {
    const ms = Date.parse(c.started_at);
    if (Number.isFinite(ms) && ms < bestMs) {
      bestMs = ms;
      best = c.started_at;
    }
  }
  return best;
}

/** Reads the page before the oldest row shown, adding the calls not already listed. */
export async function readOlder(): Promise<void> {
  const rows = list.value;
  const before = rows && oldestStart(rows);
  if (!rows || !before || loadingOlder.value) return;
  const n = reads;
  loadingOlder.value = true;
  olderFailure.value = null;
  try {
    const r = await call("call.history", { limit: NEWEST, before });
    if (n !== reads) return;
    const have = new Set(rows.map((c) => c.call_id));
    list.value = [...rows, ...r.calls.filter((c) => !have.has(c.call_id))];
    more.value = r.more;
  } catch (e) {
    if (n === reads) olderFailure.value = failureText(e);
  } finally {
    loadingOlder.value = false;
  }
}

/** Calls is on screen: marks the calls seen now, reads the log, and reads it again as calls end. */
export function open(now: () => number = Date.now): () => void {
  void setSettings({ calls_seen_at: new Date(now()).toISOString() });
  void readNewest();
  const off = on("call.state", (d) => {
    if (d.state === "ended") void readNewest();
  });
  return () => {
    off();
    reads += 1;
    setFromRoom(null);
  };
}

export function resetCallsForTests(): void {
  list.value = null;
  more.value = false;
  failure.value = null;
  olderFailure.value = null;
  loadingOlder.value = false;
  reads = 0;
}
