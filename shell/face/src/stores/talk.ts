// The panel's talk mode: one voice turn at a time, as the daemon tells it. The page starts a turn
// with the person's press and ends it with the release; the app starts one with the talk key or the
// wake phrase, and the page then follows that turn's events. Nothing here keeps a timer.
import { computed, signal } from "@preact/signals";
import { onApp } from "../client/bridge";
import { objectOf } from "../client/events";
import { call, faceLog, on } from "../client/client";
import { errorText, FaceError, logWord, reasonText } from "../client/errors";
import type { EventDataTalkStateState, Events, VoiceMode } from "../contract.gen";
import { status } from "./status";

/** "idle" before any turn, "starting" while talk.start is on its way, then the daemon's words. */
export type TalkPhase = "idle" | "starting" | EventDataTalkStateState;

export interface TalkNow {
  /** The turn followed, null until known. */
  readonly id: string | null;
  readonly phase: TalkPhase;
  readonly mode: VoiceMode | null;
  /** The sentence of a turn that failed or could not start. */
  readonly problem: string | null;
}

const IDLE: TalkNow = { id: null, phase: "idle", mode: null, problem: null };

/** Whether the panel shows talk mode in place of the composer. */
export const talkOpen = signal(false);
export const talk = signal<TalkNow>(IDLE);
/** The last level reading of the running turn, each 0..1. */
export const level = signal<{ rms: number; peak: number }>({ rms: 0, peak: 0 });
// The words so far, by segment; a final transcript replaces them all (it is the whole text).
const segments = signal<ReadonlyMap<number, string>>(new Map());
const finalText = signal<string | null>(null);
/** The wake phrase the app heard last, while talk mode shows it. */
export const heard = signal<string | null>(null);

export const transcript = computed(() => {
  if (finalText.value !== null) return finalText.value;
  return [...segments.value.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([, s]) => s.trim())
    .filter((s) => s !== "")
    .join(" ");
});
export const transcriptFinal = computed(() => finalText.value !== null);

/** The voice mode of the turn, else the one the daemon says it would use. */
export const mode = computed<VoiceMode | null>(() => talk.value.mode ?? status.value?.talk?.mode ?? null);

const FINAL: ReadonlySet<TalkPhase> = new Set(["sent", "empty", "cancelled", "failed"]);

export function isFinal(p: TalkPhase): boolean {
  return FINAL.has(p);
}

/** A turn is under way (a press waits for it, or it listens, transcribes or sends). */
export const running = computed(() => {
  const p = talk.value.phase;
  return p !== "idle" && !isFinal(p);
});

// The press as the page knows it: released before talk.start answered, or cancelled meanwhile.
let pressed = false;
let cancelWanted = false;
// The turn whose stop went out, so a release and a late start answer never stop it twice.
let stopSent: string | null = null;

function fresh(): void {
  segments.value = new Map();
  finalText.value = null;
  level.value = { rms: 0, peak: 0 };
}

function setTalk(next: Partial<TalkNow>): void {
  talk.value = { ...talk.value, ...next };
}

function logRefusal(method: string, e: unknown): void {
  const why = logWord(e);
  faceLog(`${method} refused: ${why}`);
}

/** The person pressed "Hold to talk". */
export async function press(): Promise<void> {
  if (running.value) return;
  pressed = true;
  cancelWanted = false;
  heard.value = null;
  fresh();
  talk.value = { id: null, phase: "starting", mode: null, problem: null };
  let r;
  try {
    r = await call("talk.start", { trigger: "button" });
  } catch (e) {
    logRefusal("talk.start", e);
    // A refused start sends no state of its own, so the refusal is the turn's end.
    if (talk.value.phase === "starting") talk.value = { ...IDLE, phase: "failed", problem: errorText(e) };
    pressed = false;
    return;
  }
  // The daemon tells "listening" before it answers, so the turn may already be followed.
  if (talk.value.id !== null && talk.value.id !== r.talk_id) return;
  if (talk.value.id === null) setTalk({ id: r.talk_id, mode: r.mode, phase: talk.value.phase === "starting" ? "listening" : talk.value.phase });
  if (cancelWanted) await cancel();
  else if (!pressed) await release();
}

/** The person let go: the words go to the Companion. */
export async function release(): Promise<void> {
  pressed = false;
  const now = talk.value;
  if (now.id === null || now.phase !== "listening" || stopSent === now.id) return;
  stopSent = now.id;
  try {
    await call("talk.stop", { talk_id: now.id });
  } catch (e) {
    logRefusal("talk.stop", e);
    // A turn that ended meanwhile (its cap, a cancel) has said so by its own events.
    if (e instanceof FaceError && e.reason === "invalid_state") return;
    if (talk.value.id === now.id && !isFinal(talk.value.phase)) setTalk({ problem: errorText(e) });
  }
}

/** Escape or "Cancel": the turn ends and nothing is sent. */
export async function cancel(): Promise<void> {
  pressed = false;
  const now = talk.value;
  if (now.phase === "starting" && now.id === null) {
    cancelWanted = true;
    return;
  }
  cancelWanted = false;
  if (now.id === null || !running.value) return;
  try {
    await call("talk.cancel", { talk_id: now.id });
  } catch (e) {
    logRefusal("talk.cancel", e);
    if (e instanceof FaceError && e.reason === "invalid_state") return;
    if (talk.value.id === now.id && !isFinal(talk.value.phase)) setTalk({ problem: errorText(e) });
  }
}

export function handleState(ev: Events["talk.state"]): void {
  const now = talk.value;
  if (ev.talk_id !== now.id) {
    // Only a new turn's start is taken up: the page's own before its answer, or the app's (the
    // talk key, the wake phrase) while no other turn is followed.
    if (ev.state !== "listening") return;
    if (now.id !== null && !isFinal(now.phase)) return;
    if (now.phase !== "starting") {
      fresh();
      pressed = false;
    }
  }
  const problem = ev.state === "failed" ? (ev.problem ? reasonText(ev.problem.reason, ev.problem.args) : null) : null;
  talk.value = { id: ev.talk_id, phase: ev.state, mode: ev.mode, problem };
  if (isFinal(ev.state)) level.value = { rms: 0, peak: 0 };
}

function unit(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

export function handleLevel(ev: Events["talk.level"]): void {
  const now = talk.value;
  if (ev.talk_id !== now.id || now.phase !== "listening") return;
  level.value = { rms: unit(ev.rms), peak: unit(ev.peak) };
}

export function handleTranscript(ev: Events["talk.transcript"]): void {
  if (ev.talk_id !== talk.value.id || typeof ev.text !== "string") return;
  if (ev.final) {
    finalText.value = ev.text;
    return;
  }
  if (finalText.value !== null) return;
  const next = new Map(segments.value);
  next.set(ev.segment, ev.text);
  segments.value = next;
}

export function handleWake(ev: Events["wake.heard"]): void {
  if (typeof ev.phrase !== "string") return;
  heard.value = ev.phrase;
  talkOpen.value = true;
}

export function handlePanelOpen(d: unknown): void {
  if (objectOf(d)?.["reason"] === "talk") talkOpen.value = true;
}

// The talk key could not start a turn: the app says the daemon's reason.
export function handleFault(d: unknown): void {
  const why = objectOf(d)?.["error"];
  if (typeof why !== "string" || why === "") return;
  talkOpen.value = true;
  if (running.value) return;
  talk.value = { ...IDLE, phase: "failed", problem: reasonText(why) };
}

/** Shows talk mode in place of the composer (the composer's own way in). */
export function open(): void {
  talkOpen.value = true;
}

/** Leaves talk mode (a running turn is cancelled first). */
export async function close(): Promise<void> {
  if (running.value) await cancel();
  talkOpen.value = false;
  heard.value = null;
}

/**
 * The turn is the daemon's to tell, and what it told while the link was down was never heard: a
 * turn that seemed to run no longer blocks a press. Its id is kept, so its own later events still
 * bring it back.
 */
export async function refresh(): Promise<void> {
  pressed = false;
  cancelWanted = false;
  if (running.value) {
    setTalk({ phase: "idle" });
    level.value = { rms: 0, peak: 0 };
  }
}

export function subscribe(): () => void {
  const offs = [
    on("talk.state", handleState),
    on("talk.level", handleLevel),
    on("talk.transcript", handleTranscript),
    on("wake.heard", handleWake),
    onApp("node:panel-open", handlePanelOpen),
    onApp("node:talk", handleFault),
  ];
  return () => offs.forEach((off) => off());
}

/** For tests: forgets every turn. */
export function resetTalkForTests(): void {
  pressed = false;
  cancelWanted = false;
  stopSent = null;
  talkOpen.value = false;
  talk.value = IDLE;
  heard.value = null;
  fresh();
}
