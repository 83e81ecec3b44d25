// The call window's own state and acts: what it shows now (a ring, a call being placed, the call
// that is up, the end of one, or nothing), and what the person's buttons do. The page drives the
// call (arms the media, answers, places, mutes, ends); the sound itself runs in the app, which
// seals and opens the session descriptions with the daemon, so none of that passes through here.
import { computed, signal } from "@preact/signals";
import { bridge } from "../../client/bridge";
import { call, faceLog } from "../../client/client";
import { errorText, FaceError, isFaceError, logWord } from "../../client/errors";
import type { CallPin, Gesture, Methods, Peer } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { MEDIA_CAUSES, type MediaCause } from "../../copy/call";
import {
  calls,
  clearPinChange,
  knownName,
  live,
  media,
  nextOrder,
  normId,
  notePlaced,
  pinChange,
  takeIntent,
  type CallInfo,
  type MediaInfo,
} from "../../stores/calls";
import { linkDown } from "../../stores/link";
import { callRefusalText } from "./refusal";

/** A call being placed before (or while) the friend's phone rings. */
export interface Placing {
  readonly peer_id: string;
  readonly name: string;
  readonly call_id?: string;
  /** Cancel was pressed before the cloud named the call. */
  readonly cancel?: boolean;
}

/** A placement that did not go through: why, and who to try again. */
export interface Failure {
  readonly peer_id: string;
  readonly name: string;
  readonly text: string;
  readonly order: number;
}

/** The changed-key sheet. */
export interface Sheet {
  readonly peer_id: string;
  readonly name: string;
  readonly before: string;
  /** The new key's fingerprint; empty while the daemon has not said it. */
  readonly now: string;
  readonly trusted: boolean;
  readonly note: string | null;
}

export type View =
  | { readonly kind: "idle" }
  | { readonly kind: "ring"; readonly call: CallInfo }
  | { readonly kind: "group"; readonly call: CallInfo }
  | { readonly kind: "placing"; readonly placing: Placing }
  | { readonly kind: "live"; readonly call: CallInfo; readonly media: MediaInfo | null }
  | { readonly kind: "ended"; readonly call: CallInfo; readonly text: string; readonly lasted: string | null }
  | { readonly kind: "failed"; readonly failure: Failure };

const placing = signal<Placing | null>(null);
const failure = signal<Failure | null>(null);
const dismissed = signal<ReadonlySet<string>>(new Set());
const sheet = signal<Sheet | null>(null);
const notes = signal<ReadonlyMap<string, string>>(new Map());
const pins = signal<ReadonlyMap<string, CallPin>>(new Map());
const asked = signal<boolean | null>(null);
const mini = signal(false);
const muteWanted = signal<ReadonlyMap<string, boolean>>(new Map());
const shown = new Set<string>();
const pinsAsked = new Set<string>();

export const sheetState = computed(() => sheet.value);
export const miniState = computed(() => mini.value);
/** Whether the line about the microphone shows: until the first arming of the media. */
export const explainMic = computed(() => asked.value === false);

/** The refusal sentence left beside a call's controls (key "" for the placing view). */
export function noteOf(callId: string): string | null {
  return notes.value.get(callId) ?? null;
}

function setNote(callId: string, text: string | null): void {
  const next = new Map(notes.value);
  if (text === null) next.delete(callId);
  else next.set(callId, text);
  notes.value = next;
}

/** m:ss under an hour, h:mm:ss from then on. */
export function clock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// A caller the cloud named only by number is "Someone" until the circle gives their name: the
// account number is never shown as a name.
export function nameOf(p: Peer): string {
  return knownName(p) || t("callv.someone");
}

function isCause(c: string | undefined): c is MediaCause {
  return c !== undefined && (MEDIA_CAUSES as readonly string[]).includes(c);
}

/** The sentence of a call's end: the media's cause when one came, else the reason's. */
export function endText(c: CallInfo, m: MediaInfo | null | undefined): string {
  const name = nameOf(c.peer);
  if (isCause(m?.cause)) return t(`callv.cause.${m.cause}` as CopyKey, { name });
  return t(`callv.end.${c.reason ?? "hangup"}` as CopyKey, { name });
}

function lastedOf(c: CallInfo): string | null {
  if (!c.active_since || !c.ended_at) return null;
  const ms = Date.parse(c.ended_at) - Date.parse(c.active_since);
  return Number.isFinite(ms) ? t("callv.lasted", { time: clock(ms) }) : null;
}

// The call being placed, until the cloud named it and its own state moved on from ringing.
function placingNow(): Placing | null {
  const p = placing.value;
  if (!p?.call_id) return p;
  return calls.value.get(p.call_id)?.state === "ringing" ? p : null;
}

/** What the window shows now: one call at a time. */
export const view = computed<View>(() => {
  const up = live.value;
  if (up) return { kind: "live", call: up, media: media.value.get(up.call_id) ?? null };
  const p = placingNow();
  if (p) return { kind: "placing", placing: p };
  let ring: CallInfo | null = null;
  let ended: CallInfo | null = null;
  for (const c of calls.value.values()) {
    if (dismissed.value.has(c.call_id)) continue;
    if (c.state === "ringing" && c.role === "callee" && (!ring || c.order > ring.order)) ring = c;
    if (c.state === "ended" && (!ended || c.order > ended.order)) ended = c;
  }
  if (ring) return { kind: ring.kind === "group" ? "group" : "ring", call: ring };
  const f = failure.value;
  if (f && (!ended || f.order > ended.order)) return { kind: "failed", failure: f };
  // This computer never joins a group call, so the end of one it only rang for shows nothing.
  if (ended && ended.kind !== "group") {
    return { kind: "ended", call: ended, text: endText(ended, media.value.get(ended.call_id)), lasted: lastedOf(ended) };
  }
  return { kind: "idle" };
});

/** Whether the mute is on for the call: the media's word once it spoke, else what was asked. */
export function mutedOf(c: CallInfo, m: MediaInfo | null): boolean {
  const wanted = muteWanted.value.get(c.call_id);
  if (m && (wanted === undefined || wanted === m.muted)) return m.muted;
  return wanted ?? false;
}

/** The friend's pin when the daemon holds one, for the key line. */
export function pinOf(peerId: string): CallPin | null {
  return pins.value.get(peerId) ?? null;
}

/** A fingerprint as a person compares it: hex digits in groups of four (16 at most). */
export function groups(fp: string, digits = 16): string {
  const hex = fp.toLowerCase().replace(/[^0-9a-f]/g, "").slice(0, digits);
  return hex.replace(/(.{4})(?=.)/g, "$1 ");
}

function refusalText(e: unknown, name: string): string {
  if (isFaceError(e) && e.kind === "problem" && e.reason === "call_ended") return t("callv.call_ended");
  // The sheet says the rest; the ring beside it still rings.
  if (isFaceError(e) && e.kind === "problem" && e.reason === "pin_changed") return t("callv.pin.title", { name });
  return errorText(e);
}

// The app's refusal to open the media, as a person reads it.
function armText(e: unknown): string {
  faceLog("call: media not armed");
  return callRefusalText(e, () => t("callv.no_media"));
}

function isPinChanged(e: unknown): boolean {
  return isFaceError(e) && e.kind === "problem" && e.reason === "pin_changed";
}

async function arm(kind: "accept" | "place", callId: string): Promise<string | null> {
  try {
    await bridge.ArmCallMedia(kind, callId, "audio");
    asked.value = true;
    return null;
  } catch (e) {
    return armText(e);
  }
}

function disarm(): void {
  void bridge.DisarmCallMedia("").catch(() => {});
}

function linkText(): string {
  return errorText(new FaceError("link_down", "call: the link is down"));
}

/** Reads whether the microphone line was already explained (once, when the window opens). */
export async function readAsked(): Promise<void> {
  try {
    const v = await bridge.CallMediaAsked();
    if (asked.value === null) asked.value = v;
  } catch {
    if (asked.value === null) asked.value = true;
  }
}

/**
 * Reads the friend's pin for the key line; a changed one opens the sheet. Asked once when the call
 * shows and once more when it turns active: a friend's first call makes its pin only as it connects,
 * after the first answer, and the key line would stay away for that call.
 */
export async function readPins(callId: string, peer: Peer, active = false): Promise<void> {
  const key = active ? `${callId}:active` : callId;
  if (pinsAsked.has(key)) return;
  pinsAsked.add(key);
  try {
    const r = await call("call.pins.list", {});
    const next = new Map<string, CallPin>();
    for (const p of r.pins) next.set(p.peer_id, p);
    pins.value = next;
    const mine = next.get(peer.atom_id);
    if (mine?.state === "changed") {
      // The list holds the pinned key only; the new one comes with the daemon's key-change event,
      // which may already be here.
      const known = pinChange.value;
      if (known && known.peer.atom_id === peer.atom_id) openSheet(peer, known.old_fingerprint, known.new_fingerprint);
      else openSheet(peer, mine.fingerprint, "");
    }
  } catch (e) {
    faceLog(`call.pins.list refused: ${logWord(e)}`);
  }
}

function openSheet(peer: Peer, before: string, now: string): void {
  const cur = sheet.value;
  if (cur && cur.peer_id === peer.atom_id && cur.now && !now) return;
  sheet.value = { peer_id: peer.atom_id, name: nameOf(peer), before, now, trusted: false, note: null };
}

/**
 * A call.pin_changed came in (or was there before): the sheet shows it, for a call this window
 * knows or not. The event names the friend, and their calls stay blocked until the person looks.
 */
export function takePinChange(): void {
  const p = pinChange.value;
  if (!p) return;
  openSheet(p.peer, p.old_fingerprint, p.new_fingerprint);
}

// A pin_changed refusal: the sheet shows the friend's key change the daemon already named, or the
// event that carries the fingerprints opens it when it comes.
function wantSheet(peer: Peer): void {
  const p = pinChange.value;
  if (p && p.peer.atom_id === peer.atom_id) takePinChange();
}

export function closeSheet(): void {
  sheet.value = null;
}

/** Trusts the new key with the person's gesture (a page-measured hold or the shortcut). */
export async function trust(gesture: Gesture): Promise<void> {
  const s = sheet.value;
  if (!s || !s.now || s.trusted) return;
  try {
    const r = await call("call.pins.accept", { peer_id: s.peer_id, fingerprint: s.now, gesture });
    faceLog("call.pins.accept: done");
    const next = new Map(pins.value);
    next.set(r.pin.peer_id, r.pin);
    pins.value = next;
    clearPinChange();
    if (sheet.value?.peer_id === s.peer_id) sheet.value = { ...s, trusted: true, note: null };
  } catch (e) {
    faceLog(`call.pins.accept refused: ${logWord(e)}`);
    if (sheet.value?.peer_id === s.peer_id) sheet.value = { ...s, note: errorText(e) };
  }
}

/** The ring card is painted in the shown window: the daemon may acknowledge the ring now. */
export function cardShown(callId: string): void {
  if (shown.has(callId)) return;
  shown.add(callId);
  void call("call.card_shown", { call_id: callId }).catch((e: unknown) => {
    shown.delete(callId);
    faceLog(`call.card_shown refused: ${logWord(e)}`);
  });
}

/** Accept: the media first (only this window may arm it), then the answer. */
export async function accept(c: CallInfo): Promise<void> {
  setNote(c.call_id, null);
  if (linkDown.value) {
    setNote(c.call_id, linkText());
    return;
  }
  const armErr = await arm("accept", c.call_id);
  if (armErr) {
    setNote(c.call_id, armErr);
    return;
  }
  try {
    await call("call.accept", { call_id: c.call_id });
    faceLog("call.accept: done");
  } catch (e) {
    disarm();
    faceLog(`call.accept refused: ${logWord(e)}`);
    if (isPinChanged(e)) wantSheet(c.peer);
    setNote(c.call_id, refusalText(e, nameOf(c.peer)));
  }
}

/** Decline a ring, or dismiss a group ring (only this device's ring goes). */
export async function decline(c: CallInfo): Promise<void> {
  setNote(c.call_id, null);
  try {
    await call("call.decline", { call_id: c.call_id });
    faceLog("call.decline: done");
    if (c.kind === "group") dismiss(c.call_id);
  } catch (e) {
    faceLog(`call.decline refused: ${logWord(e)}`);
    if (isFaceError(e) && e.reason === "call_ended") dismiss(c.call_id);
    else setNote(c.call_id, refusalText(e, nameOf(c.peer)));
  }
}

function dismiss(callId: string): void {
  const next = new Set(dismissed.value);
  next.add(callId);
  dismissed.value = next;
}

/** End the call that is up (or cancel one still ringing at the friend's). */
export async function end(callId: string): Promise<void> {
  setNote(callId, null);
  try {
    await call("call.end", { call_id: callId });
    faceLog("call.end: done");
  } catch (e) {
    faceLog(`call.end refused: ${logWord(e)}`);
    if (isFaceError(e) && e.reason === "call_ended") return;
    setNote(callId, refusalText(e, ""));
  }
}

function failPlace(p: Placing, text: string): void {
  if (placing.value?.peer_id === p.peer_id) placing.value = null;
  failure.value = { peer_id: p.peer_id, name: p.name, text, order: nextOrder() };
}

/** Places a call with sound; one call at a time. */
export async function place(peerId: string, name: string): Promise<void> {
  if (live.value || placingNow()) {
    faceLog("call: a call is already up; not placed");
    return;
  }
  failure.value = null;
  const p: Placing = { peer_id: peerId, name: name || peerId };
  placing.value = p;
  if (linkDown.value) {
    failPlace(p, linkText());
    return;
  }
  const armErr = await arm("place", "");
  if (armErr) {
    failPlace(p, armErr);
    return;
  }
  let r;
  try {
    r = await call("call.place", { peer_id: peerId, media: "audio" });
  } catch (e) {
    disarm();
    faceLog(`call.place refused: ${logWord(e)}`);
    if (isPinChanged(e)) wantSheet({ atom_id: peerId, name: p.name });
    failPlace(p, refusalText(e, p.name));
    return;
  }
  faceLog(`call.place: ${r.outcome}`);
  if (r.outcome === "ringing" && r.call_id) {
    const id = normId(r.call_id);
    notePlaced(id, { atom_id: peerId, name: p.name }, "audio");
    const cancel = placing.value?.cancel === true;
    placing.value = { ...p, call_id: id };
    if (cancel) await end(id);
    return;
  }
  disarm();
  if (r.outcome === "glare_lost" && r.existing_call_id) {
    // The friend called at the same moment and their call stands: the person wanted to talk to
    // them, so their call is answered.
    placing.value = null;
    const id = normId(r.existing_call_id);
    const known = calls.value.get(id);
    await accept(
      known ?? {
        call_id: id,
        peer: { atom_id: peerId, name: p.name },
        media: "audio",
        role: "callee",
        state: "ringing",
        kind: "direct",
        order: nextOrder(),
      },
    );
    return;
  }
  failPlace(p, t(`callv.end.${r.reason ?? "failed"}` as CopyKey, { name: p.name }));
}

/** Cancel while the friend's phone rings (or before the cloud has named the call). */
export async function cancelPlacing(): Promise<void> {
  const p = placingNow();
  if (!p) return;
  if (p.call_id) await end(p.call_id);
  else placing.value = { ...p, cancel: true };
}

export async function mute(c: CallInfo, on: boolean): Promise<void> {
  const next = new Map(muteWanted.value);
  next.set(c.call_id, on);
  muteWanted.value = next;
  setNote(c.call_id, null);
  try {
    await bridge.SetCallMute(c.call_id, on);
  } catch {
    faceLog("call: mute not switched");
    const back = new Map(muteWanted.value);
    back.delete(c.call_id);
    muteWanted.value = back;
    setNote(c.call_id, t("callv.no_mute"));
  }
}

export function setMini(on: boolean): void {
  mini.value = on;
  void bridge.SetCallWindowMini(on).catch(() => {});
}

/** Close the ended view: the window hides and shows nothing of that call again. */
export function close(): void {
  const v = view.value;
  if (v.kind === "ended") dismiss(v.call.call_id);
  failure.value = null;
  if (mini.value) setMini(false);
  void bridge.HideCallWindow().catch(() => {});
}

/** Call back from the ended view. */
export function callBack(): void {
  const v = view.value;
  if (v.kind === "ended") {
    dismiss(v.call.call_id);
    void place(v.call.peer.atom_id, nameOf(v.call.peer));
  } else if (v.kind === "failed") {
    failure.value = null;
    void place(v.failure.peer_id, v.failure.name);
  }
}

/** A "node:call-start" the app handed over: place it. */
export function takeStart(): void {
  const s = takeIntent();
  if (s) void place(s.peer_id, s.name);
}

/** Forgets the window's state: for tests. */
export function resetWindowForTests(): void {
  placing.value = null;
  failure.value = null;
  dismissed.value = new Set();
  sheet.value = null;
  notes.value = new Map();
  pins.value = new Map();
  asked.value = null;
  mini.value = false;
  muteWanted.value = new Map();
  shown.clear();
  pinsAsked.clear();
}

/** A person's (or a space's) picture for the call's card. */
export function readAvatar(who: "atom" | "space", id: string): Promise<Methods["avatar.get"]["result"]> {
  return call("avatar.get", { who, id });
}
