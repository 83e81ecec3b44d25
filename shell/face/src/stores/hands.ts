// The Companion's hands on this computer: paused or on, and the folders shared with it. Resuming
// needs the person's hold, so it is the hold button's call, never the store's.
import { signal } from "@preact/signals";
import type { Events, Methods } from "../contract.gen";
import { bridge, type GrantWord } from "../client/bridge";
import { call, faceLog, on } from "../client/client";
import type { FaceError } from "../client/errors";

export type HandsList = Methods["hands.list"]["result"];
export type HandsGrant = HandsList["grants"][number];
export type PauseReason = Events["hands.paused"]["reason"];

/** Paused or on; null until known. After any daemon restart the hands start paused. */
export const paused = signal<boolean | null>(null);
export const pauseReason = signal<PauseReason | null>(null);
/** The folders shared with the Companion. */
export const grants = signal<readonly HandsGrant[]>([]);
/** The droplet offers its hand tools to this computer. */
export const handsOn = signal(false);
/** The Companion link is protected (no hand runs without it). */
export const linkSecure = signal(false);
export const handsError = signal<FaceError | null>(null);

// A pause word that came as an event is newer than a list read still on its way.
let seen = 0;

function setPaused(p: boolean, reason: PauseReason | null | undefined): void {
  paused.value = p;
  pauseReason.value = p ? (reason ?? null) : null;
}

export async function refresh(): Promise<void> {
  const at = seen;
  try {
    const list = await call("hands.list", {});
    grants.value = list.grants;
    handsOn.value = list.state.hands_on;
    linkSecure.value = list.state.link_secure;
    if (at === seen) setPaused(list.state.paused, list.state.pause_reason);
    handsError.value = null;
  } catch (e) {
    handsError.value = e as FaceError;
  }
}

export function handlePaused(ev: Events["hands.paused"]): void {
  seen += 1;
  setPaused(ev.paused, ev.reason);
}

// The status snapshot carries the pause too, so the two never disagree.
export function handleStatus(s: Events["status.changed"]): void {
  const h = s.hands;
  if (!h) return;
  seen += 1;
  setPaused(h.paused, h.pause_reason);
}

export function handleIndex(ev: Events["hands.index"]): void {
  let changed = false;
  const next = grants.value.map((g) => {
    if (g.grant_id !== ev.grant_id) return g;
    changed = true;
    const index: NonNullable<HandsGrant["index"]> = { state: ev.state };
    if (ev.indexed_at !== undefined) index.indexed_at = ev.indexed_at;
    if (ev.files !== undefined) index.files = ev.files;
    return { ...g, index };
  });
  if (changed) grants.value = next;
}

/** Stops every hand now; any client may. */
export async function pause(scope: "hands" | "all" = "hands"): Promise<void> {
  const r = await call("hands.pause", { scope });
  seen += 1;
  // The reason comes with the hands.paused event that follows.
  setPaused(r.paused, r.paused ? pauseReason.value : null);
}

/** Takes a shared folder back and wipes its index. */
export async function revoke(grantId: string): Promise<void> {
  await call("hands.revoke", { grant_id: grantId });
  grants.value = grants.value.filter((g) => g.grant_id !== grantId);
}

/**
 * Shares a folder the person picks in the desktop's own folder dialog; the app itself makes the
 * grant. Answers the app's word ("granted", "cancelled", "refused:<reason>").
 */
export async function shareFolder(mode: "read" | "read_write" = "read", search = false, repo = false): Promise<GrantWord> {
  let word: GrantWord;
  try {
    word = await bridge.GrantFolder(mode, search, repo);
  } catch {
    word = "refused:internal";
  }
  faceLog(`grant: ${word}`);
  if (word === "granted") await refresh();
  return word;
}

export function subscribe(): () => void {
  const offs = [on("hands.paused", handlePaused), on("status.changed", handleStatus), on("hands.index", handleIndex)];
  return () => offs.forEach((off) => off());
}
