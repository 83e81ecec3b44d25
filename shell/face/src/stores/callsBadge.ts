// Calls' row in the sidebar: the count of incoming calls missed since Calls was last opened (the
// setting `calls_seen_at`, kept by the daemon so every device of the person agrees). Small, since it
// is in the first load: the newest page of the call log, read when the node serves calls, on every
// rise of the link and when a call ends; while Calls is shown its own list gives the page instead.
import { computed, effect, signal } from "@preact/signals";
import { call, on } from "../client/client";
import type { CallRecord } from "../contract.gen";
import { pageWindow } from "../client/route";
import { features, has } from "./node";
import { settings } from "./settings";

/** The page the count is taken from: the newest calls, as Calls asks for them. */
export const NEWEST = 30;

const newest = signal<readonly CallRecord[]>([]);
// The setting as read here, for a window whose settings view never asked for the settings.
const seenHere = signal<string | undefined>(undefined);
let live = false;

function timeOf(at: unknown): number | null {
  if (typeof at !== "string" || at === "") return null;
  const ms = Date.parse(at);
  return Number.isFinite(ms) ? ms : null;
}

/** Incoming calls missed after `seenAt` (none set: every one); a row whose time does not parse is
 *  not counted, and a time ahead of every call (another device's clock) counts none. */
export function countMissed(calls: readonly CallRecord[], seenAt: string | undefined): number {
  const seen = timeOf(seenAt);
  return calls.reduce((n, c) => {
    if (c.direction !== "in" || c.outcome !== "missed") return n;
    const at = timeOf(c.started_at);
    return at !== null && (seen === null || at > seen) ? n + 1 : n;
  }, 0);
}

export const missed = computed(() =>
  countMissed(newest.value, settings.value ? settings.value.calls_seen_at : seenHere.value),
);

/** The badge after "Calls": a count, or nothing. */
export function badge(): string | null {
  const n = missed.value;
  return n <= 0 ? null : n > 99 ? "99+" : String(n);
}

/** Calls, while it is shown, gives its newest page (null: it left). */
export function setFromRoom(calls: readonly CallRecord[] | null): void {
  live = calls !== null;
  if (calls) newest.value = calls.slice(0, NEWEST);
}

export async function refresh(): Promise<void> {
  if (live || pageWindow() !== "rooms" || !has("calls")) return;
  const [log, mine] = await Promise.allSettled([call("call.history", { limit: NEWEST }), call("settings.get", {})]);
  if (mine.status === "fulfilled") seenHere.value = mine.value.calls_seen_at;
  if (!live) newest.value = log.status === "fulfilled" ? log.value.calls : [];
}

export function subscribe(): () => void {
  let hadCalls = false;
  const offs = [
    effect(() => {
      const now = features.value.has("calls");
      if (now && !hadCalls) void refresh();
      hadCalls = now;
    }),
    on("settings.changed", (s) => (seenHere.value = s.calls_seen_at)),
    on("call.state", (d) => {
      if (d.state === "ended") void refresh();
    }),
  ];
  return () => offs.forEach((o) => o());
}

export function resetCallsBadgeForTests(): void {
  newest.value = [];
  seenHere.value = undefined;
  live = false;
}
