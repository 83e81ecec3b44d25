// What every page knows of calls: the rings, the calls' states, what the app's call media says of
// each call and a friend's changed key, all from events. Every page keeps it, because the call
// window's own view loads after the app has already replayed a ring to it; the panel page also
// opens the call window when a ring comes in, and shows the call that is up on its status line.
import { computed, signal } from "@preact/signals";
import { bridge, onApp } from "../client/bridge";
import { call, faceLog, on } from "../client/client";
import type {
  CallChannel,
  CallEndReason,
  CallMedia,
  CallRole,
  CallStateName,
  EventDataCallIncoming,
  EventDataCallPinChanged,
  EventDataCallState,
  Peer,
} from "../contract.gen";
import { pageWindow } from "../client/route";
import * as node from "./node";

export interface CallInfo {
  readonly call_id: string;
  readonly peer: Peer;
  readonly media: CallMedia;
  readonly role: CallRole;
  readonly state: CallStateName;
  readonly kind: "direct" | "group";
  readonly channel?: CallChannel;
  /** When the ring came in (incoming calls). */
  readonly rung_at?: string;
  /** When the call became active; the timer and the call's length count from it. */
  readonly active_since?: string;
  /** When it ended. */
  readonly ended_at?: string;
  readonly reason?: CallEndReason;
  /** Larger is newer: the window shows the newest call of a kind. */
  readonly order: number;
}

/** What the app's native call media says of one call. */
export interface MediaInfo {
  readonly call_id: string;
  readonly state: "starting" | "connecting" | "connected" | "failed" | "stopped";
  readonly cause?: string;
  readonly muted: boolean;
  readonly peer_muted: boolean;
  readonly input: string;
}

/** A call the person asked for from a conversation ("node:call-start"). */
export interface StartIntent {
  readonly peer_id: string;
  readonly media: CallMedia;
  readonly name: string;
}

/** A friend's key that differs from its pin. */
export interface PinChange {
  readonly peer: Peer;
  readonly old_fingerprint: string;
  readonly new_fingerprint: string;
  readonly call_id?: string;
  readonly order: number;
}

// Ended calls kept for the window's ended view; older ones are dropped.
const KEEP_ENDED = 8;

const callMap = signal<ReadonlyMap<string, CallInfo>>(new Map());
const mediaMap = signal<ReadonlyMap<string, MediaInfo>>(new Map());
const intent = signal<StartIntent | null>(null);
const pinChanged = signal<PinChange | null>(null);
let orders = 0;

/** The next number of the window's own order of events (newer is larger). */
export function nextOrder(): number {
  orders += 1;
  return orders;
}

export const calls = computed(() => callMap.value);
export const media = computed(() => mediaMap.value);
export const startIntent = computed(() => intent.value);
export const pinChange = computed(() => pinChanged.value);

function isLive(c: CallInfo): boolean {
  return c.state === "connecting" || c.state === "active" || c.state === "ending";
}

/** The call that is up (connecting, active or ending), newest first; null when none. */
export const live = computed<CallInfo | null>(() => {
  let best: CallInfo | null = null;
  for (const c of callMap.value.values()) if (isLive(c) && (!best || c.order > best.order)) best = c;
  return best;
});

/** The call ids as the daemon compares them. */
export function normId(id: string): string {
  return id.trim().toLowerCase();
}

function put(c: CallInfo): void {
  const next = new Map(callMap.value);
  next.set(c.call_id, c);
  const ended = [...next.values()].filter((x) => x.state === "ended").sort((a, b) => a.order - b.order);
  for (const x of ended.slice(0, Math.max(0, ended.length - KEEP_ENDED))) next.delete(x.call_id);
  callMap.value = next;
}

/** A person's name as the cloud gave it, or "" when it gave none (or only the account number). */
export function knownName(p: Peer): string {
  const n = typeof p.name === "string" ? p.name.trim() : "";
  return n === "" || n === String(p.atom_id ?? "").trim() ? "" : p.name;
}

const named = new Map<string, Peer>();
const asking = new Set<string>();

function withName(p: Peer, found: Peer): Peer {
  const v = p.avatar_v ?? found.avatar_v;
  return { ...p, name: found.name, ...(v !== undefined ? { avatar_v: v } : {}) };
}

/**
 * A caller the cloud named only by number: their name and picture from the person's circle (the
 * conversation list the People room reads), asked once, and put on every call with them.
 */
function lookUp(peerId: string): void {
  // Features not read yet count as offered: a ring can come before node.info's answer.
  if (asking.has(peerId) || (node.info.value !== null && !node.has("dm"))) return;
  asking.add(peerId);
  call("dm.thread.start", { peer_id: peerId }).then(
    (r) => {
      asking.delete(peerId);
      const found = r.thread.peer;
      if (!found || found.atom_id !== peerId || knownName(found) === "") return;
      named.set(peerId, found);
      const next = new Map(callMap.value);
      for (const [id, c] of next) if (c.peer.atom_id === peerId && knownName(c.peer) === "") next.set(id, { ...c, peer: withName(c.peer, found) });
      callMap.value = next;
    },
    () => {
      asking.delete(peerId);
      faceLog("call: the caller's name did not come");
    },
  );
}

/** The peer with the name the circle gave, when the event gave none; asks for it once otherwise. */
function namedPeer(p: Peer, before?: Peer): Peer {
  if (knownName(p) !== "") return p;
  if (before && knownName(before) !== "") return withName(p, before);
  const found = named.get(p.atom_id);
  if (found) return withName(p, found);
  lookUp(p.atom_id);
  return p;
}

export function handleIncoming(d: EventDataCallIncoming): void {
  if (!d || typeof d.call_id !== "string" || !d.from) return;
  const id = normId(d.call_id);
  const known = callMap.value.get(id);
  // A replayed ring of a call already known changes nothing.
  if (known && known.state !== "ringing") return;
  const c: CallInfo = {
    call_id: id,
    peer: d.kind === "group" ? d.from : namedPeer(d.from, known?.peer),
    media: d.media,
    role: "callee",
    state: "ringing",
    kind: d.kind === "group" ? "group" : "direct",
    ...(d.channel ? { channel: d.channel } : {}),
    rung_at: d.rung_at,
    order: known?.order ?? nextOrder(),
  };
  put(c);
  if (!known && pageWindow() === "panel") {
    void bridge.OpenCallWindow().catch(() => faceLog("error: OpenCallWindow"));
  }
}

export function handleState(d: EventDataCallState): void {
  if (!d || typeof d.call_id !== "string" || !d.peer) return;
  const id = normId(d.call_id);
  const known = callMap.value.get(id);
  if (known?.state === "ended") return;
  const c: CallInfo = {
    call_id: id,
    peer: namedPeer(d.peer, known?.peer),
    media: d.media,
    role: d.role,
    state: d.state,
    kind: d.kind === "group" ? "group" : "direct",
    ...(d.channel ? { channel: d.channel } : known?.channel ? { channel: known.channel } : {}),
    ...(known?.rung_at ? { rung_at: known.rung_at } : {}),
    ...(d.state === "active"
      ? { active_since: known?.active_since ?? d.since }
      : known?.active_since
        ? { active_since: known.active_since }
        : {}),
    ...(d.state === "ended" ? { ended_at: d.since } : {}),
    ...(d.reason ? { reason: d.reason } : {}),
    // An end is news: the ended view shows the newest one.
    order: d.state === "ended" || !known ? nextOrder() : known.order,
  };
  put(c);
}

/** A call this computer placed and the cloud took ("ringing"): no event tells of it. */
export function notePlaced(callId: string, peer: Peer, m: CallMedia): void {
  const id = normId(callId);
  if (callMap.value.has(id)) return;
  put({ call_id: id, peer, media: m, role: "caller", state: "ringing", kind: "direct", order: nextOrder() });
}

const FINGERPRINT = /^[0-9a-f]{16,64}$/;

/** A key change as the daemon says it: the friend it names and both fingerprints, or null. */
export function readPinChanged(d: unknown): EventDataCallPinChanged | null {
  if (!d || typeof d !== "object" || Array.isArray(d)) return null;
  const o = d as Record<string, unknown>;
  const peer = o["peer"] as Record<string, unknown> | null | undefined;
  if (!peer || typeof peer !== "object" || typeof peer["atom_id"] !== "string" || !peer["atom_id"]) return null;
  if (typeof o["old_fingerprint"] !== "string" || !FINGERPRINT.test(o["old_fingerprint"])) return null;
  if (typeof o["new_fingerprint"] !== "string" || !FINGERPRINT.test(o["new_fingerprint"])) return null;
  return d as EventDataCallPinChanged;
}

export function handlePinChanged(data: EventDataCallPinChanged): void {
  const d = readPinChanged(data);
  if (!d) {
    faceLog("call: a key change the page could not read");
    return;
  }
  pinChanged.value = {
    peer: d.peer,
    old_fingerprint: d.old_fingerprint,
    new_fingerprint: d.new_fingerprint,
    ...(d.call_id ? { call_id: normId(d.call_id) } : {}),
    order: nextOrder(),
  };
}

/** The key change was trusted (or is no longer the one waiting). */
export function clearPinChange(): void {
  pinChanged.value = null;
  named.clear();
  asking.clear();
}

const MEDIA_STATES: ReadonlySet<string> = new Set(["starting", "connecting", "connected", "failed", "stopped"]);
const CAUSE = /^[a-z][a-z0-9_]{0,47}$/;

/** The app's "node:call-media", or null when it is not of that form. */
export function readMedia(d: unknown): MediaInfo | null {
  if (!d || typeof d !== "object" || Array.isArray(d)) return null;
  const o = d as Record<string, unknown>;
  if (typeof o["call_id"] !== "string" || !o["call_id"] || typeof o["state"] !== "string") return null;
  if (!MEDIA_STATES.has(o["state"])) return null;
  const cause = typeof o["cause"] === "string" && CAUSE.test(o["cause"]) ? o["cause"] : undefined;
  return {
    call_id: normId(o["call_id"]),
    state: o["state"] as MediaInfo["state"],
    ...(cause ? { cause } : {}),
    muted: o["muted"] === true,
    peer_muted: o["peer_muted"] === true,
    input: typeof o["input"] === "string" ? o["input"] : "",
  };
}

export function handleMedia(d: unknown): void {
  const m = readMedia(d);
  if (!m) return;
  const prev = mediaMap.value.get(m.call_id);
  const next = new Map(mediaMap.value);
  // A cause, once said, stays with the call: the ended view explains with it.
  next.set(m.call_id, !m.cause && prev?.cause ? { ...m, cause: prev.cause } : m);
  if (next.size > KEEP_ENDED * 2) next.delete(next.keys().next().value as string);
  mediaMap.value = next;
}

const PEER_ID = /^[1-9][0-9]{0,19}$/;

/** The app's "node:call-start", or null when it is not of that form. */
export function readStart(d: unknown): StartIntent | null {
  if (!d || typeof d !== "object" || Array.isArray(d)) return null;
  const o = d as Record<string, unknown>;
  const peer = o["peer_id"];
  const name = o["name"];
  if (typeof peer !== "string" || !PEER_ID.test(peer)) return null;
  if (typeof name !== "string" || name.length > 120) return null;
  // Sound only: a video ask is placed with sound, as every call from this computer is.
  return { peer_id: peer, media: "audio", name };
}

export function handleStart(d: unknown): void {
  if (pageWindow() !== "call") return;
  const s = readStart(d);
  if (s) intent.value = s;
  else faceLog("call: a call-start the page could not read");
}

/** The call window takes the intent to act on it; null when there is none. */
export function takeIntent(): StartIntent | null {
  const s = intent.value;
  if (s) intent.value = null;
  return s;
}

/** Nothing to read: the events say it all (the app replays rings and media to a new page). */
export async function refresh(): Promise<void> {}

export function subscribe(): () => void {
  const stops = [
    on("call.incoming", handleIncoming),
    on("call.state", handleState),
    on("call.pin_changed", handlePinChanged),
    onApp("node:call-media", (d: unknown) => handleMedia(d)),
    onApp("node:call-start", (d: unknown) => handleStart(d)),
  ];
  return () => stops.forEach((s) => s());
}

/** Forgets every call: for tests. */
export function resetCallsForTests(): void {
  callMap.value = new Map();
  mediaMap.value = new Map();
  intent.value = null;
  pinChanged.value = null;
  named.clear();
  asking.clear();
}
