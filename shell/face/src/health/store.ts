// The health room's store: the phone's daily summaries for the range chosen, read when the room
// is shown and again on each rise of the link.
import { signal } from "@preact/signals";
import { call, onLinkUp } from "../client/client";
import type { HealthReadResult } from "../contract.gen";
import { FaceError } from "../client/errors";
import { refusal } from "../ui/refusal";

export const RANGES = [7, 30, 90] as const;
export type Range = (typeof RANGES)[number];

export const range = signal<Range>(7);
export const result = signal<HealthReadResult | null>(null);
export const readError = signal<string | null>(null);
/** The refusal's reason word, so the room can offer what lifts it (the key's hand-off for "no_key"). */
export const readReason = signal<string | null>(null);
/** Whether any read here held a day: the day switch means nothing before that. */
export const hadData = signal(false);
let asked = 0;

export async function read(days: Range = range.value): Promise<void> {
  range.value = days;
  const mine = ++asked;
  try {
    const r = await call("health.read", { days });
    // A slower answer for an earlier choice never covers the later one.
    if (mine !== asked) return;
    result.value = r;
    readError.value = null;
    readReason.value = null;
    if (r.days.length > 0) hadData.value = true;
  } catch (e) {
    if (mine !== asked) return;
    readError.value = refusal(e);
    readReason.value = e instanceof FaceError && typeof e.reason === "string" ? e.reason : null;
  }
}

/** The room on screen: read now and on each rise of the link; returns the stop. */
export function showHealth(): () => void {
  void read();
  return onLinkUp(() => void read());
}

export function resetForTests(): void {
  range.value = 7;
  result.value = null;
  readError.value = null;
  readReason.value = null;
  hadData.value = false;
  asked = 0;
}
