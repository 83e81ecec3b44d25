// What this page may offer as an approving gesture, and which hold buttons are armed as Bless
// targets in the app's press book right now.
//
// The app decides the gesture (`BlessMode`): a real held press and the shortcut in the panel and the
// rooms window, a held press alone on the canvas (asked again whenever the canvas changes), nothing
// where the app watches no presses. The book takes a bounded number of targets per window, so the
// page arms at most eight and keeps them in order of use: a press on a ninth button takes the place
// of the one used longest ago.
import { signal } from "@preact/signals";
import { bridge } from "../client/bridge";

export type BlessModeWord = "hold+shortcut" | "shortcut" | "hold" | "none";

const mode_ = signal<BlessModeWord>("hold+shortcut");
export const blessMode = mode_;

let asked: Promise<BlessModeWord> | null = null;

/** The canvas is on screen (its page stays loaded while hidden, and arms nothing then). */
export const canvasShown = signal(false);

function word(v: unknown): BlessModeWord {
  return v === "hold+shortcut" || v === "shortcut" || v === "hold" || v === "none" ? v : "none";
}

/** Ask the app again (at start, and on the canvas at each change of its state). */
export function refreshBlessMode(): Promise<BlessModeWord> {
  asked = bridge.BlessMode().then(
    (v) => (mode_.value = word(v)),
    () => (mode_.value = "none"),
  );
  return asked;
}

/** The mode once the app has answered at least once. */
export function blessModeReady(): Promise<BlessModeWord> {
  return asked ?? refreshBlessMode();
}

export const MAX_ARMED = 8;
// The press book's own limits: a larger target or one not wholly in the window is refused there.
export const MAX_W = 480;
export const MAX_H = 160;

export interface Slot {
  /** Forget this target in the book (the page no longer offers it). */
  evict(): void;
}

const armed: Slot[] = [];

/** Take a slot for `s`; `force` takes the oldest slot when all are in use. */
export function takeSlot(s: Slot, force: boolean): boolean {
  const i = armed.indexOf(s);
  if (i >= 0) {
    armed.splice(i, 1);
    armed.push(s);
    return true;
  }
  if (armed.length >= MAX_ARMED) {
    if (!force) return false;
    const old = armed.shift();
    old?.evict();
  }
  armed.push(s);
  return true;
}

export function dropSlot(s: Slot): void {
  const i = armed.indexOf(s);
  if (i >= 0) armed.splice(i, 1);
}

export function hasSlot(s: Slot): boolean {
  return armed.includes(s);
}

/** For tests: forget every slot and the mode asked. */
export function resetBless(): void {
  armed.length = 0;
  asked = null;
  canvasShown.value = false;
  mode_.value = "hold+shortcut";
}
