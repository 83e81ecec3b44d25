// How a refused call reads in the rooms window's rooms: the reasons with words of their own there
// read so (one table for every room), any other as the face's general sentence.
import { FaceError, errorText, reasonText } from "../client/errors";
import { t, type CopyKey } from "../copy/copy";

const OWN_REASONS = new Set([
  "key_locked",
  "no_key",
  "key_mismatch",
  "blocked",
  "offline",
  "grant_required",
  "gesture_required",
  "insecure_link",
  "api_error",
  "too_large",
  "link_not_allowed",
  "rate_limited",
  "disk_full",
  "held_required",
  "phone_update_needed",
  "needs_companion",
  "file_moved",
  "not_saved_here",
]);

// What the room gate's refusals say in the room's place, where they differ from the rest.
const GATE_REASONS = new Set(["not_found", "needs_companion"]);

/** "Your Companion answered 503.": a route's answer that was not a success. */
export function apiErrorText(status: number | string): string {
  return t("refusal.api_error", { status: String(status) });
}

/** The sentence for a reason word the daemon or the app gave, its status filled from args. */
export function reasonRefusal(reason: string, args?: Readonly<Record<string, unknown>>): string {
  if (!OWN_REASONS.has(reason)) return reasonText(reason, args);
  if (reason === "api_error") {
    const status = args?.["status"];
    return typeof status === "number" || typeof status === "string" ? apiErrorText(status) : reasonText(reason, args);
  }
  return t(`refusal.${reason}` as CopyKey);
}

/** The sentence for a refused call in a room. */
export function refusal(e: unknown): string {
  if (e instanceof FaceError && e.kind === "problem" && typeof e.reason === "string") return reasonRefusal(e.reason, e.args);
  return errorText(e);
}

/** The sentence shown in a room's place when `room.open` refused it. */
export function gateRefusal(e: unknown): string {
  if (e instanceof FaceError && e.kind === "problem" && typeof e.reason === "string" && GATE_REASONS.has(e.reason))
    return t(`refusal.room.${e.reason}` as CopyKey);
  return refusal(e);
}
