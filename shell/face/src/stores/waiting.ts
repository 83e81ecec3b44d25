// What the panel's "waiting" area follows besides the drafts: the Companion's whispers, the
// notification the person clicked (its draft, turn or card is shown and marked) and the app's
// "drafts" reason for opening the panel.
import { signal } from "@preact/signals";
import { onApp } from "../client/bridge";
import { on } from "../client/client";
import { objectOf } from "../client/events";
import type { Events } from "../contract.gen";

export type Whisper = Events["whisper"];

/** At most this many whispers stay; they are short and the newest matter. */
export const WHISPERS_KEPT = 5;

export const whispers = signal<readonly Whisper[]>([]);

export type TargetKind = "draft" | "turn" | "card";

export interface Target {
  readonly kind: TargetKind;
  readonly id: string;
  /** Counts notices, so a second click on the same notification scrolls again. */
  readonly seq: number;
}

/** The thing the clicked notification named, null until one is clicked. */
export const target = signal<Target | null>(null);
/** Counts the app's asks to show the drafts. */
export const draftsAsked = signal(0);

// A whisper's in-app link is not offered: no room takes one here, so a press could only fail.
export function handleWhisper(ev: Whisper): void {
  if (!ev || typeof ev.whisper_id !== "string" || typeof ev.text !== "string") return;
  const rest = whispers.value.filter((w) => w.whisper_id !== ev.whisper_id);
  whispers.value = [ev, ...rest].slice(0, WHISPERS_KEPT);
}

export function dismissWhisper(id: string): void {
  whispers.value = whispers.value.filter((w) => w.whisper_id !== id);
}

const TARGET_KEYS: ReadonlyArray<[string, TargetKind]> = [
  ["draft_id", "draft"],
  ["card_id", "card"],
  ["turn_id", "turn"],
];

export function handleNotifyOpen(d: unknown): void {
  const tg = objectOf(objectOf(d)?.["target"]);
  if (!tg) return;
  for (const [key, kind] of TARGET_KEYS) {
    const id = tg[key];
    if (typeof id === "string" && id !== "") {
      target.value = { kind, id, seq: (target.value?.seq ?? 0) + 1 };
      return;
    }
  }
}

export function handlePanelOpen(d: unknown): void {
  if (objectOf(d)?.["reason"] === "drafts") draftsAsked.value += 1;
}

/** Whispers come only as events; there is nothing to read again. */
export async function refresh(): Promise<void> {}

export function subscribe(): () => void {
  const offs = [
    on("whisper", handleWhisper),
    onApp("node:notify-open", handleNotifyOpen),
    onApp("node:panel-open", handlePanelOpen),
  ];
  return () => offs.forEach((off) => off());
}

/** For tests. */
export function resetWaitingForTests(): void {
  whispers.value = [];
  target.value = null;
  draftsAsked.value = 0;
}
