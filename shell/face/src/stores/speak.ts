// Reading a reply aloud: which turn the daemon reads now, and the one sentence to show when a
// reading could not start or ended with a problem. The daemon answers speak.read at once and says
// the rest with speak.state.
import { effect, signal } from "@preact/signals";
import type { Events } from "../contract.gen";
import { call, on } from "../client/client";
import { errorText, reasonText } from "../client/errors";
import { status } from "./status";

/** The turn being read aloud now; null when nothing is, or what is read is no turn's. */
export const readingTurn = signal<string | null>(null);

export interface SpeakNotice {
  /** The turn whose button shows it. */
  readonly turnId: string;
  readonly text: string;
}

/** The sentence for the last reading that failed; cleared by the next reading or press. */
export const speakNotice = signal<SpeakNotice | null>(null);

// The turn last asked for, for a problem whose event names no turn.
let asked: string | null = null;

export function handleState(ev: Events["speak.state"]): void {
  if (ev.state === "speaking") {
    readingTurn.value = ev.turn_id ?? null;
    speakNotice.value = null;
    return;
  }
  const about = ev.turn_id ?? asked;
  readingTurn.value = null;
  if (ev.problem && about) {
    speakNotice.value = { turnId: about, text: reasonText(ev.problem.reason, ev.problem.args) };
  } else {
    speakNotice.value = null;
  }
  asked = null;
}

/** Asks the daemon to read a finished reply; a refusal becomes the turn's notice. */
export async function read(turnId: string): Promise<void> {
  asked = turnId;
  speakNotice.value = null;
  try {
    await call("speak.read", { turn_id: turnId });
  } catch (e) {
    if (asked === turnId) asked = null;
    speakNotice.value = { turnId, text: errorText(e) };
  }
}

/** Stops any reading at once; the idle state follows as an event. */
export async function stop(turnId: string): Promise<void> {
  speakNotice.value = null;
  try {
    await call("speak.stop", {});
  } catch (e) {
    speakNotice.value = { turnId, text: errorText(e) };
  }
}

/** What was heard before the link dropped may be stale; the status snapshot says again. */
export async function refresh(): Promise<void> {}

export function subscribe(): () => void {
  const off = on("speak.state", handleState);
  // A snapshot that says nothing is read settles it, whether it came as an answer or an event
  // (an older daemon's snapshot may lack the member).
  const stopEffect = effect(() => {
    if (status.value?.speak?.state === "idle") readingTurn.value = null;
  });
  return () => {
    off();
    stopEffect();
  };
}

export function resetSpeakForTests(): void {
  readingTurn.value = null;
  speakNotice.value = null;
  asked = null;
}
