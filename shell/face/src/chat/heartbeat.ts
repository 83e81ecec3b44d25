// The tray mark turns while a turn of this computer runs. The app stops it by itself when the page
// falls silent, so the page says "working" again every 30 s for as long as the turn runs, and says
// "not working" the moment it ends, the link drops or the person signs out. Nothing ticks otherwise.
// The unread dot goes on when a reply of this computer completes while the panel is hidden, and off
// when the conversation is on screen.
import { bridge, onApp } from "../client/bridge";
import { link, on } from "../client/client";
import { effect } from "@preact/signals";
import type { Status } from "../contract.gen";
import { turnById } from "../stores/chat";
import { status } from "../stores/status";

export const BEAT_MS = 30_000;

let timer: ReturnType<typeof setInterval> | null = null;
// The turns of this computer that run now (a typed one, a spoken one, one the status names).
const running = new Set<string>();
// Of those, the ones only the status named: a status without a turn ends them.
const named = new Set<string>();
// A spoken turn is working before its turn id is known.
let anonymous = false;
let panelShown = true;
let conversationShown = false;
let unread = false;

function working(): boolean {
  return running.size > 0 || anonymous;
}

function say(on: boolean): void {
  void bridge.SetWorking(on).catch(() => {});
}

function sync(wasWorking: boolean): void {
  const now = working();
  if (now && !wasWorking) {
    say(true);
    timer = setInterval(() => say(true), BEAT_MS);
  } else if (!now && wasWorking) {
    if (timer !== null) clearInterval(timer);
    timer = null;
    say(false);
  }
}

/** A turn of this computer started (the send was answered, or the status names it). */
export function turnStarted(turnId: string | null): void {
  const was = working();
  if (turnId === null) anonymous = true;
  else {
    running.add(turnId);
    anonymous = false;
  }
  sync(was);
}

/** A turn ended (complete or error); the mark stops when none runs. */
export function turnEnded(turnId: string): void {
  const was = working();
  running.delete(turnId);
  named.delete(turnId);
  anonymous = false;
  sync(was);
}

/** Everything stops: the link went down, the person signed out. */
export function stopAll(): void {
  const was = working();
  running.clear();
  named.clear();
  anonymous = false;
  sync(was);
}

function setUnread(on: boolean): void {
  if (unread === on) return;
  unread = on;
  void bridge.SetUnread(on).catch(() => {});
}

/** The conversation is on screen (or left it); while it shows, nothing is unread. */
export function conversationVisible(shown: boolean): void {
  conversationShown = shown;
  if (shown && panelShown) setUnread(false);
}

function replyDone(turnId: string): void {
  const e = turnById(turnId);
  if (e && e.origin === "node" && !(panelShown && conversationShown)) setUnread(true);
}

function followStatus(s: Status | null): void {
  if (!s) return;
  if (s.auth.state !== "signed_in") {
    stopAll();
    return;
  }
  const t = s.turn;
  if (t && typeof t.turn_id === "string") {
    if (!running.has(t.turn_id)) {
      named.add(t.turn_id);
      turnStarted(t.turn_id);
    }
  } else if (named.size > 0 || anonymous) {
    // The status names no turn: what only it (or a spoken turn) started has ended. A typed turn
    // ends with its own complete or error.
    const was = working();
    for (const id of named) running.delete(id);
    named.clear();
    anonymous = false;
    sync(was);
  }
}

/** Follows the turns, the link and the panel; returns the stop. */
export function startHeartbeat(): () => void {
  const offs = [
    on("stream.complete", (d) => {
      if (typeof d.turn_id !== "string") return;
      const ran = running.has(d.turn_id);
      turnEnded(d.turn_id);
      if (ran) replyDone(d.turn_id);
    }),
    on("stream.error", (d) => {
      if (typeof d.turn_id === "string") turnEnded(d.turn_id);
    }),
    on("talk.state", (d) => {
      if (d.state === "sending") turnStarted(typeof d.turn_id === "string" ? d.turn_id : null);
    }),
    onApp("node:link", (w) => {
      if (w !== "up") stopAll();
    }),
    onApp("node:menu", (d) => {
      if (d === "sign_out") stopAll();
    }),
    onApp("node:panel", (d) => {
      panelShown = d === "shown";
      if (panelShown && conversationShown) setUnread(false);
    }),
  ];
  // The status (read or sent) names the turn that runs now; signing out stops everything.
  offs.push(effect(() => followStatus(status.value)));
  if (link.value !== "up" && link.value !== "connecting") stopAll();
  return () => {
    offs.forEach((off) => off());
    stopAll();
  };
}

/** Whether the heartbeat's timer runs (tests and the idle check read it). */
export function beating(): boolean {
  return timer !== null;
}

/** For tests: back to a quiet start. */
export function resetHeartbeatForTests(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
  running.clear();
  named.clear();
  anonymous = false;
  panelShown = true;
  conversationShown = false;
  unread = false;
}
