// The words a past call reads as in Calls. A record from a newer daemon or a broken row may lack a
// part or carry a word this build does not know: the part is left out, never guessed.
import type { CallRecord } from "../contract.gen";
import { t } from "../copy/copy";
import { dayKey, clockWords, dayWords } from "../people/words";

/** "12 min" from seconds, at least one. */
function minutes(s: number): number {
  return Math.max(1, Math.round(s / 60));
}

/** What happened, from this person's side: "Missed call", "Outgoing video call · 12 min"; "" for an
 *  outcome this build has no words for. */
export function outcomeWords(c: Pick<CallRecord, "outcome" | "direction" | "media" | "duration_s">): string {
  const video = c.media === "video";
  const out = c.direction === "out";
  switch (c.outcome) {
    case "answered": {
      if (c.direction !== "in" && c.direction !== "out") return "";
      const what = out ? t(video ? "calls.out_video" : "calls.out") : t(video ? "calls.in_video" : "calls.in");
      const s = c.duration_s;
      return typeof s === "number" && Number.isFinite(s) && s > 0 ? t("calls.length", { what, n: minutes(s) }) : what;
    }
    case "missed":
      return out ? t("calls.no_answer") : t(video ? "calls.missed_video" : "calls.missed");
    case "declined":
      return t("calls.declined");
    case "cancelled":
      return t("calls.cancelled");
    case "failed":
      return t("calls.failed_call");
    case "accepted_elsewhere":
      return t("calls.elsewhere");
    case "busy":
      return t("calls.busy");
    default:
      return "";
  }
}

/** When: "Today · 2:20 PM", "Yesterday · 9:05", "Tuesday 15 December · 14:20"; "" when it does not parse. */
export function whenWords(at: string | undefined, now: number = Date.now(), timeZone?: string, locale?: string): string {
  if (dayKey(at, timeZone) === null) return "";
  return `${dayWords(at, now, timeZone, locale)} · ${clockWords(at, timeZone, locale)}`;
}

/** The name a row is known by: the Space's for a group call, else the person's; "" when there is none. */
export function rowName(c: CallRecord): string {
  if (c.kind === "group") return c.channel?.name?.trim() ?? "";
  return c.peer?.name?.trim() ?? "";
}

/** Who rang a group call: "Bo rang", "You rang"; "" when the caller is not known. */
export function rangWords(c: CallRecord): string {
  if (c.kind !== "group") return "";
  if (c.direction === "out") return t("calls.you_rang");
  const who = c.peer?.name?.trim();
  return who ? t("calls.rang", { name: who }) : "";
}
