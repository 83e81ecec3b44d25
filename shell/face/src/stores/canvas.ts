// The canvas's state as the app last told it. The app answers the page's Attach with the state at
// once, often before the canvas view has mounted, so the store listens from the page's start and
// the view reacts to what it holds.
import { signal } from "@preact/signals";
import { onApp } from "../client/bridge";
import { objectOf, type ImmersiveState } from "../client/events";

export interface CanvasNotice {
  /** Counts every notice, so a second "shown" with the same state is still a notice. */
  readonly seq: number;
  readonly state: ImmersiveState;
}

/** The last notice, null until the app sends one. */
export const canvasNotice = signal<CanvasNotice | null>(null);

function parse(d: unknown): ImmersiveState | null {
  const v = objectOf(d);
  return v && typeof v["state"] === "string" ? (v as unknown as ImmersiveState) : null;
}

export function handleImmersive(d: unknown): void {
  const state = parse(d);
  if (!state) return;
  canvasNotice.value = { seq: (canvasNotice.value?.seq ?? 0) + 1, state };
}

/** Listens to the app's canvas notices; returns the stop. */
export function subscribe(): () => void {
  return onApp("node:immersive", handleImmersive);
}

/** The canvas state is the app's to send; there is nothing to read again. */
export async function refresh(): Promise<void> {}
