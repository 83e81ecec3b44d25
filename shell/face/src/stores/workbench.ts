// The workbench as the whole face needs it: its state, the sessions on this computer (names for the
// held-prompt cards, the sidebar's "needs you" badge) and the words a held prompt left behind when it
// went. The room's own reads (terminal, transcript, changes) live in its chunk. Reading the list
// again also makes the daemon say every held prompt again, so a link rise loses none.
import { computed, signal } from "@preact/signals";
import type { Events, WbSession, WbStateResult } from "../contract.gen";
import { call, on } from "../client/client";
import type { FaceError } from "../client/errors";
import { has } from "./node";

export type { WbSession };
/** Why a card left: the daemon's word, a deny from here, or a refusal that says it waits no more. */
export type GoneWhy = Events["wb.needs_you.gone"]["reason"] | "denied" | "card_expired" | "not_found";

/** A held prompt that left, with why; shown where its card was until the person dismisses it. */
export interface GonePrompt {
  readonly pending_id: string;
  readonly sid: string;
  readonly why: GoneWhy;
}

export const state = signal<WbStateResult | null>(null);
export const sessions = signal<readonly WbSession[]>([]);
/** The list has been read at least once since the page started. */
export const listed = signal(false);
export const listError = signal<FaceError | null>(null);
export const gone = signal<readonly GonePrompt[]>([]);
/** A session another window asked the room to show ("Show terminal" in the panel), once. */
export const askedSession = signal<{ readonly sid: string; readonly seq: number } | null>(null);

const MAX_GONE = 4;
// The prompts this page was shown, by pending id (their session), so a leaving one can be named.
const shown = new Map<string, string>();
// Prompts answered here, and how: the daemon's "answered_laptop" does not say allow or deny.
const answeredHere = new Map<string, "answered_laptop" | "denied">();

const RANK: Readonly<Record<string, number>> = { needs_you: 0, stalled: 1, tests_red: 2, build_red: 2, review: 3 };

/** Sessions that need the person first, then the others by when their state began, newest first. */
export const ordered = computed<readonly WbSession[]>(() =>
  [...sessions.value].sort((a, b) => {
    const ra = RANK[a.state] ?? 5;
    const rb = RANK[b.state] ?? 5;
    if (ra !== rb) return ra - rb;
    return a.since < b.since ? 1 : a.since > b.since ? -1 : 0;
  }),
);

/** How many sessions wait for the person (the badge and the room's strip). */
export const needsCount = computed(() => sessions.value.filter((s) => s.state === "needs_you").length);

export function sessionById(sid: string): WbSession | undefined {
  return sessions.value.find((s) => s.sid === sid);
}

export function upsert(s: WbSession): void {
  const i = sessions.value.findIndex((x) => x.sid === s.sid);
  sessions.value = i < 0 ? [...sessions.value, s] : sessions.value.map((x, j) => (j === i ? s : x));
}

export async function refresh(): Promise<void> {
  if (!has("workbench")) return;
  try {
    const [st, list] = await Promise.all([call("wb.state", {}), call("wb.sessions.list", {})]);
    state.value = st;
    sessions.value = list.sessions;
    listed.value = true;
    listError.value = null;
  } catch (e) {
    listError.value = e as FaceError;
  }
}

export function handleState(ev: Events["wb.session.state"]): void {
  if (ev?.session && typeof ev.session.sid === "string") upsert(ev.session);
}

export function handlePaused(ev: Events["wb.paused"]): void {
  const st = state.value;
  if (st) state.value = { ...st, paused: ev.paused };
}

export function handleNeedsYou(ev: Events["wb.needs_you"]): void {
  const a = ev?.approval;
  if (!a || typeof a.pending_id !== "string") return;
  shown.set(a.pending_id, a.sid);
  gone.value = gone.value.filter((g) => g.pending_id !== a.pending_id);
}

function addGone(g: GonePrompt): void {
  gone.value = [...gone.value.filter((x) => x.pending_id !== g.pending_id), g].slice(-MAX_GONE);
}

export function handleGone(ev: Events["wb.needs_you.gone"]): void {
  if (!ev || typeof ev.pending_id !== "string") return;
  const sid = shown.get(ev.pending_id);
  if (sid === undefined) return;
  shown.delete(ev.pending_id);
  const here = answeredHere.get(ev.pending_id);
  answeredHere.delete(ev.pending_id);
  addGone({ pending_id: ev.pending_id, sid, why: here && ev.reason === "answered_laptop" ? here : ev.reason });
}

/** This page answered a prompt (allowed by a hold, or denied): its card leaves with that word. */
export function answeredLocally(pendingId: string, sid: string, how: "answered_laptop" | "denied"): void {
  answeredHere.set(pendingId, how);
  addGone({ pending_id: pendingId, sid, why: how });
}

/**
 * Answering a prompt was refused because the workbench holds it no more: its card leaves with the
 * refusal's words. The daemon's own word for why it went, should it still come, replaces them.
 */
export function refusedGone(pendingId: string, sid: string, why: "card_expired" | "not_found"): void {
  answeredHere.delete(pendingId);
  addGone({ pending_id: pendingId, sid, why });
}

export function dismissGone(pendingId: string): void {
  gone.value = gone.value.filter((g) => g.pending_id !== pendingId);
}

export function handleNavigate(ev: Events["room.navigate"]): void {
  const sid = ev?.room === "workbench" ? ev.params?.["sid"] : undefined;
  if (typeof sid === "string" && sid !== "") askedSession.value = { sid, seq: (askedSession.value?.seq ?? 0) + 1 };
}

// The size the last terminal pane in this page fitted to: a new session starts at it.
let pane: { cols: number; rows: number } | null = null;

export function notePaneSize(cols: number, rows: number): void {
  // The bounds a terminal attaches within: a pane not laid out yet is no size to start at.
  if (cols >= 20 && rows >= 5) pane = { cols: Math.min(400, Math.round(cols)), rows: Math.min(200, Math.round(rows)) };
}

export function paneSize(): { cols: number; rows: number } | null {
  return pane;
}

/** For tests: forget everything heard. */
export function resetForTests(): void {
  state.value = null;
  askedSession.value = null;
  pane = null;
  sessions.value = [];
  listed.value = false;
  listError.value = null;
  gone.value = [];
  shown.clear();
  answeredHere.clear();
}

export function subscribe(): () => void {
  const offs = [
    on("wb.session.state", handleState),
    on("wb.paused", handlePaused),
    on("wb.needs_you", handleNeedsYou),
    on("wb.needs_you.gone", handleGone),
    on("room.navigate", handleNavigate),
  ];
  return () => offs.forEach((off) => off());
}
