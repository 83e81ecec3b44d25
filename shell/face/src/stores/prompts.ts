// The coding agent's own permission prompts that the workbench holds for the person
// ("wb.needs_you"), until one is answered here or elsewhere ("wb.needs_you.gone"). Approving needs
// the person's hold, so it is the hold button's call; denying only reduces and goes from here.
import { signal } from "@preact/signals";
import type { Events, WbApproval } from "../contract.gen";
import { call, on } from "../client/client";

export type { WbApproval };
export type PromptGoneReason = Events["wb.needs_you.gone"]["reason"];

/** The prompts held now, oldest first. */
export const prompts = signal<readonly WbApproval[]>([]);

export function handleNeedsYou(ev: Events["wb.needs_you"]): void {
  const a = ev.approval;
  if (!a || typeof a.pending_id !== "string") return;
  const i = prompts.value.findIndex((p) => p.pending_id === a.pending_id);
  prompts.value = i < 0 ? [...prompts.value, a] : prompts.value.map((p, j) => (j === i ? a : p));
}

export function handleGone(ev: Events["wb.needs_you.gone"]): void {
  if (!prompts.value.some((p) => p.pending_id === ev.pending_id)) return;
  prompts.value = prompts.value.filter((p) => p.pending_id !== ev.pending_id);
}

/** Denies a held prompt; the agent gets "deny" (with the note, when one is given). */
export async function deny(pendingId: string, note?: string): Promise<void> {
  await call("wb.deny", note ? { pending_id: pendingId, note } : { pending_id: pendingId });
  prompts.value = prompts.value.filter((p) => p.pending_id !== pendingId);
}

/** Takes a prompt off the list once this computer answered it. */
export function answered(pendingId: string): void {
  prompts.value = prompts.value.filter((p) => p.pending_id !== pendingId);
}

/** Held prompts come only as events; there is no list to read again. */
export async function refresh(): Promise<void> {}

export function subscribe(): () => void {
  const offs = [on("wb.needs_you", handleNeedsYou), on("wb.needs_you.gone", handleGone)];
  return () => offs.forEach((off) => off());
}
