// The account as this computer holds it: signed in or not (the status snapshot's `auth`), what the
// last sign-in flow ended with, and the account key's state with why it last locked or was wiped.
// It keeps no secret: a passphrase, a phone number or a code goes straight into its call and
// nowhere else, and the QR texts stay inside the views that draw them.
import { computed, effect, signal, untracked } from "@preact/signals";
import type { Events, HandoffProgress, KeyState, KeyWipeReason, Problem } from "../contract.gen";
import { on, onLinkUp } from "../client/client";
import type { FaceError } from "../client/errors";
import { status } from "./status";

export type LockReason = Events["key.locked"]["reason"];
export type AuthEvent = Events["auth.changed"];

/** The account key's state, null until read. */
export const key = signal<KeyState | null>(null);
/** Why the key's state could not be read (kept for a view that reads it itself). */
export const keyError = signal<FaceError | null>(null);
/** What locked the key last; cleared when it opens. */
export const lockReason = signal<LockReason | null>(null);
/** Why the daemon removed the key, from its event (the key state carries it too), until a key is
 *  held here again. */
export const wipeReason = signal<KeyWipeReason | null>(null);
/** The last sign-in flow that failed in the background, with its problem. */
export const authFailure = signal<{ flow_id: string | null; problem: Problem | null } | null>(null);
/** The flow whose landing waits for the person's answer (the confirmation names it). */
export const landingFlow = signal<string | null>(null);
/** The Google flow this page started last: its landing is confirmed with its id even when the
 *  event that named it was heard before this page listened. */
export const googleFlow = signal<string | null>(null);
/** The daemon refused phone sign-in: its door stays hidden until the app starts again. */
export const phoneDoorOff = signal(false);
/** The last hand-off progress heard, on either door (never a secret: no blob, no key). */
export const handoff = signal<HandoffProgress | null>(null);

/** A hand-off on screen reads its flow's step again on each rise of the link (a step the phone
 *  took while the link was down was never heard); returns the stop. */
export function followHandoff(read: () => void): () => void {
  return onLinkUp(read);
}
/** The last sign-out could not reach the server (the sign-in view says so once). */
export const signOutUnheard = signal(false);
/** The sign-in view keeps its place while a hand-off it started is under way. */
export const holdSignIn = signal(false);

/** The landing of a Google sign-in while the person has not confirmed it. */
export const openLanding = computed(() => {
  const a = status.value?.auth;
  return a && a.state === "signed_in" && a.landing && !a.landing.confirmed ? a.landing : null;
});

/** Whether the windows show the sign-in view in place of their rooms. */
export const signInShown = computed(() => {
  const s = status.value;
  if (!s) return false;
  if (s.auth.state !== "signed_in") return true;
  return openLanding.value !== null || holdSignIn.value;
});

/** Takes the key state an answer or an event carried as the newest. */
export function takeKey(k: KeyState): void {
  key.value = k;
  keyError.value = null;
  if (k.state === "unlocked") lockReason.value = null;
  // A removal is told until a key is held here again (a forgotten key then reads "none").
  if (k.state === "locked" || k.state === "unlocked" || k.state === "mismatch") wipeReason.value = null;
  else if (k.state === "wiped" && k.wiped_reason) wipeReason.value = k.wiped_reason;
}

// The status snapshot carries the key's state whenever it matters (signed in, or wiped), read on
// every rise of the link and sent on every change, so the store makes no read of its own.
export async function refresh(): Promise<void> {}

/** The key state a view shows: the latest heard, else the status snapshot's. */
export const keyShown = computed<KeyState | null>(() => key.value ?? status.value?.key ?? null);

export function handleAuth(d: AuthEvent): void {
  if (d.state === "failed") {
    authFailure.value = { flow_id: d.flow_id ?? null, problem: d.problem ?? null };
    return;
  }
  authFailure.value = null;
  if (d.state === "signed_in") {
    landingFlow.value = d.landing && !d.landing.confirmed ? (d.flow_id ?? null) : null;
    signOutUnheard.value = false;
  } else {
    landingFlow.value = null;
  }
}

/** Listens to the store's events; returns the stop. */
export function subscribe(): () => void {
  const offs = [
    on("auth.changed", handleAuth),
    on("key.changed", (d) => takeKey(d.key)),
    on("key.locked", (d) => {
      lockReason.value = d.reason;
    }),
    on("key.wiped", (d) => {
      wipeReason.value = d.reason;
    }),
    on("key.handoff.state", (d) => {
      handoff.value = d;
    }),
  ];
  offs.push(
    effect(() => {
      const k = status.value?.key;
      if (k) untracked(() => takeKey(k));
    }),
  );
  return () => offs.forEach((o) => o());
}

/** For tests: everything back to a fresh page. */
export function resetAccountForTests(): void {
  key.value = null;
  keyError.value = null;
  lockReason.value = null;
  wipeReason.value = null;
  authFailure.value = null;
  landingFlow.value = null;
  googleFlow.value = null;
  phoneDoorOff.value = false;
  handoff.value = null;
  signOutUnheard.value = false;
  holdSignIn.value = false;
}
