// The Companion's hands on this computer: paused or on, the folders shared with it, the approval
// cards waiting and what became of them. Resuming and approving need the person's hold, so they are
// the hold button's calls, never the store's.
import { computed, signal } from "@preact/signals";
import type { Events, HandsCard, Methods } from "../contract.gen";
import { bridge, type GrantWord } from "../client/bridge";
import { call, faceLog, on, onLinkUp } from "../client/client";
import type { FaceError } from "../client/errors";
import { t } from "../copy/copy";
import { toolTitle } from "../copy/hands";

export type HandsList = Methods["hands.list"]["result"];
export type HandsGrant = HandsList["grants"][number];
export type PauseReason = Events["hands.paused"]["reason"];
export type { HandsCard };
export type GoneReason = Events["hands.card_gone"]["reason"];

/** A card that left, with the words for why (shown where the card was). */
export interface GoneCard {
  readonly card_id: string;
  /** A key of the copy table ("hands.gone.*"). */
  readonly why: "declined" | "expired" | "killed" | "changed" | "answered_elsewhere";
}

/** One line a finished hand leaves in the conversation ("Done: Write a file"). */
export interface DoneLine {
  readonly seq: number;
  readonly card_id: string | null;
  readonly tool: string;
  readonly ok: boolean;
}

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
/** The cards waiting for the person, oldest first. */
export const cards = signal<readonly HandsCard[]>([]);
/** Cards that left without the person's own approval here, newest last (a few are kept). */
export const gone = signal<readonly GoneCard[]>([]);
/** The lines finished hands left, oldest first, for the conversation to show. */
export const doneLines = signal<readonly DoneLine[]>([]);

const MAX_GONE = 3;
const MAX_DONE = 50;
let doneSeq = 0;

// A pause word that came as an event is newer than a list read still on its way.
let seen = 0;

function setPaused(p: boolean, reason: PauseReason | null | undefined): void {
  paused.value = p;
  pauseReason.value = p ? (reason ?? null) : null;
}

/** One page of what the hands did, newest first, before a row's time. */
export function readAudit(before?: string): Promise<Methods["hands.audit.tail"]["result"]> {
  return call("hands.audit.tail", before === undefined ? { limit: 100 } : { limit: 100, before });
}

/** Opens the browser the hands use, for the person to sign in to sites. */
export async function openBrowser(): Promise<void> {
  await call("hands.browser.open", {});
}

export async function refresh(): Promise<void> {
  const at = seen;
  try {
    const list = await call("hands.list", {});
    grants.value = list.grants;
    cards.value = list.cards;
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
export async function pause(scope: "hands" | "all" = "hands", reason?: PauseReason): Promise<void> {
  const r = await call("hands.pause", reason === undefined ? { scope } : { scope, reason });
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

/** A card wants the person's approval (a second request for the same id replaces it). */
export function handleApprovalRequest(ev: Events["hands.approval_request"]): void {
  const card = ev.card;
  if (!card || typeof card.card_id !== "string") return;
  const i = cards.value.findIndex((c) => c.card_id === card.card_id);
  if (i < 0) cards.value = [...cards.value, card];
  else cards.value = cards.value.map((c, j) => (j === i ? card : c));
}

function forget(cardId: string): HandsCard | undefined {
  const c = cards.value.find((x) => x.card_id === cardId);
  if (c) cards.value = cards.value.filter((x) => x.card_id !== cardId);
  return c;
}

function leaveNote(cardId: string, why: GoneCard["why"]): void {
  gone.value = [...gone.value.filter((g) => g.card_id !== cardId), { card_id: cardId, why }].slice(-MAX_GONE);
}

/** A card left the list: approved here (its done line follows), or for a reason worth saying. */
export function handleCardGone(ev: Events["hands.card_gone"]): void {
  const c = forget(ev.card_id);
  if (!c) return;
  if (ev.reason !== "approved") leaveNote(c.card_id, ev.reason);
}

/**
 * The daemon refused an approval: a card that changed or ran out is withdrawn (its words stay where
 * it was); any other refusal leaves the card for another try.
 */
export function approvalRefused(cardId: string, reason: string): void {
  if (reason !== "card_changed" && reason !== "card_expired") return;
  const c = forget(cardId);
  if (!c) return;
  leaveNote(cardId, reason === "card_changed" ? "changed" : "expired");
}

export function handleDone(ev: Events["hands.done"]): void {
  doneSeq += 1;
  const line: DoneLine = { seq: doneSeq, card_id: ev.card_id ?? null, tool: ev.tool, ok: ev.outcome === "ok" };
  doneLines.value = [...doneLines.value, line].slice(-MAX_DONE);
}

/** The done lines as the conversation shows them: "Done: Write a file", "Didn't finish: …". */
export const doneTexts = computed(() =>
  doneLines.value.map((l) => ({
    seq: l.seq,
    card_id: l.card_id,
    text: t(l.ok ? "hands.done.ok" : "hands.done.failed", { title: toolTitle(l.tool) }),
  })),
);

/** Forgets the done lines: a new chat started, or the link came back (what they said may be old). */
export function clearDone(): void {
  if (doneLines.value.length > 0) doneLines.value = [];
}

/** Forgets the note a withdrawn card left. */
export function dismissGone(cardId: string): void {
  gone.value = gone.value.filter((g) => g.card_id !== cardId);
}

/** Declines a card (a checkpoint may carry a note asking for a change); always safe. */
export async function decline(cardId: string, note?: string): Promise<void> {
  await call("hands.decline", note ? { card_id: cardId, note } : { card_id: cardId });
  if (forget(cardId)) leaveNote(cardId, "declined");
}

/** Turns a grant's switches that only narrow or need no hold (search, project, back to read only). */
export async function updateGrant(
  grantId: string,
  change: { mode?: "read"; search?: boolean; repo?: boolean },
): Promise<void> {
  const r = await call("hands.grant.update", { grant_id: grantId, ...change });
  replaceGrant(r.grant);
}

export function replaceGrant(g: HandsGrant): void {
  grants.value = grants.value.map((x) => (x.grant_id === g.grant_id ? g : x));
}

/** For tests: forget the cards, notes and lines. */
export function resetCardsForTests(): void {
  cards.value = [];
  gone.value = [];
  doneLines.value = [];
}

export function subscribe(): () => void {
  const offs = [
    on("hands.paused", handlePaused),
    on("status.changed", handleStatus),
    on("hands.index", handleIndex),
    on("hands.approval_request", handleApprovalRequest),
    on("hands.card_gone", handleCardGone),
    on("hands.done", handleDone),
    // Read again after the link returns, the done lines heard before it fell go with the rest.
    onLinkUp(clearDone),
  ];
  return () => offs.forEach((off) => off());
}
