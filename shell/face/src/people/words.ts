// The words a message, a list row and a refusal read as. Kept apart from the views so one table of
// tests can hold every kind, every decrypt state and every reason.
import type { ChatMessage, ChatMessageCall, ChatThread } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";

export type Scope = "dm" | "channel";

/** The sentence for a refused call in People and Spaces: the rooms' one table. */
export { refusal } from "../ui/refusal";

/** "12 min" from seconds, at least one. */
function minutes(s: number): number {
  return Math.max(1, Math.round(s / 60));
}

/** A call as a line: what happened, from the caller's side or the callee's. */
export function callWords(c: ChatMessageCall, fromMe: boolean): string {
  const video = c.media === "video";
  switch (c.result) {
    case "ended":
      if (c.duration_s !== undefined) return t(video ? "people.call.video_min" : "people.call.audio_min", { n: minutes(c.duration_s) });
      return t(video ? "people.call.video" : "people.call.audio");
    case "missed":
    case "timeout":
      return fromMe ? t("people.call.no_answer") : t(video ? "people.call.missed_video" : "people.call.missed");
    case "declined":
      return t("people.call.declined");
    case "busy":
      return t("people.call.busy_line");
    case "canceled":
      return fromMe ? t("people.call.canceled") : t(video ? "people.call.missed_video" : "people.call.missed");
  }
}

type ShareKind = "movie" | "tv" | "mixed" | "news";

export function shareWords(kind: ShareKind, n: number, name: string): string {
  if (n === 1 && kind !== "mixed") return t(`people.share.${kind}_one` as CopyKey, { name });
  return t(`people.share.${kind}` as CopyKey, { name, n });
}

function mediaCount(m: ChatMessage, kind: "image" | "video"): number {
  return (m.media ?? []).filter((x) => x.kind === kind || (kind === "image" && x.kind === "gif")).length;
}

/**
 * What stands in a message's place when it is not text to read: deleted, sealed, a call, a share,
 * a kind this version cannot show. Null when the row draws the message itself.
 */
export function placeholderWords(m: ChatMessage, scope: Scope, fromName: string): string | null {
  if (m.deleted) return t("people.msg.deleted");
  if (m.decrypt === "failed") return t("people.msg.failed");
  if (m.decrypt === "key_missing") return t(scope === "channel" ? "people.msg.space_key_missing" : "people.msg.key_missing");
  switch (m.kind) {
    case "unknown":
      return t("people.kind.unknown");
    case "call":
      return m.call ? callWords(m.call, m.from_me) : t("people.kind.call");
    case "share":
      return m.share ? shareWords(m.share.kind, m.share.items.length, m.from_me ? t("people.reply.you") : fromName) : null;
    case "shared_thought":
      return m.from_me ? t("people.thought_mine") : t("people.thought_from", { name: fromName });
    default:
      return null;
  }
}

/** The kind word of a message with no text of its own ("Photo", "2 photos", "Voice message"...). */
export function kindWord(m: ChatMessage): string | null {
  switch (m.kind) {
    case "image": {
      const n = mediaCount(m, "image");
      return n > 1 ? t("people.kind.images", { n }) : t("people.kind.image");
    }
    case "video": {
      const n = mediaCount(m, "video");
      return n > 1 ? t("people.kind.videos", { n }) : t("people.kind.video");
    }
    case "gif":
      return t("people.kind.gif");
    case "voice":
      return t("people.kind.voice");
    case "file":
      return t("people.kind.file");
    case "poll":
      return t("people.kind.poll");
    default:
      return null;
  }
}

/** A list row's preview: the text, or the kind word of the last message. */
export function previewWords(th: ChatThread): string {
  const k = th.preview_kind;
  let words: string;
  if (k === undefined) words = th.preview ?? "";
  else if (k === "call" && th.preview_call) words = callWords(th.preview_call, th.preview_mine === true);
  else if (k === "share" && th.preview_share) {
    const { kind, n } = th.preview_share;
    words = t(`people.share.list_${kind}` as CopyKey, { n });
  } else if ((k === "image" || k === "video") && th.preview_count !== undefined) {
    words = t(k === "image" ? "people.kind.images" : "people.kind.videos", { n: th.preview_count });
  } else if (k === "shared_thought") words = t("people.kind.shared_thought");
  else words = t(`people.kind.${k}` as CopyKey);
  if (words === "") return "";
  if (th.preview_mine) return t("people.you", { text: words });
  if (th.preview_from) return t("people.from", { name: th.preview_from, text: words });
  return words;
}

export function statusWords(s: ChatMessage["status"]): string {
  return t(`people.status.${s}` as CopyKey);
}

/** "2.4 MB" (decimal units, as file browsers on Linux show them). */
export function sizeWords(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  const units = ["kB", "MB", "GB"];
  let v = bytes / 1000;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** "Bo is typing…", "Bo and Ann are typing…", "Bo and 2 others are typing…". */
export function typingWords(names: readonly string[]): string | null {
  const [a, b] = names;
  if (a === undefined) return null;
  if (b === undefined) return t("people.typing_one", { name: a });
  if (names.length === 2) return t("people.typing_two", { name: a, other: b });
  return t("people.typing_many", { name: a, n: names.length - 1 });
}

// A day as the person's calendar has it, in their time zone (the system's, or the one named): the
// year, month and day as numbers, so that days count apart by their dates, not by 24-hour steps
// (a day across a change to or from summer time is 23 or 25 hours long).
const dayParts = new Map<string, Intl.DateTimeFormat>();
function dayOf(ms: number, timeZone?: string): { y: number; m: number; d: number } {
  if (timeZone === undefined) {
    const d = new Date(ms);
    return { y: d.getFullYear(), m: d.getMonth() + 1, d: d.getDate() };
  }
  let f = dayParts.get(timeZone);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", { timeZone, year: "numeric", month: "numeric", day: "numeric" });
    dayParts.set(timeZone, f);
  }
  const out = { y: 0, m: 0, d: 0 };
  for (const p of f.formatToParts(ms)) {
    if (p.type === "year") out.y = Number(p.value);
    else if (p.type === "month") out.m = Number(p.value);
    else if (p.type === "day") out.d = Number(p.value);
  }
  return out;
}

function parse(at: string | undefined): number | null {
  if (!at) return null;
  const ms = new Date(at).getTime();
  return Number.isFinite(ms) ? ms : null;
}

/** The calendar day a time falls on ("2026-12-19"), or null for a time that does not parse. */
export function dayKey(at: string | undefined, timeZone?: string): string | null {
  const ms = parse(at);
  if (ms === null) return null;
  const { y, m, d } = dayOf(ms, timeZone);
  return `${y}-${m < 10 ? "0" : ""}${m}-${d < 10 ? "0" : ""}${d}`;
}

/**
 * The line over a day's first message: "Today", "Yesterday", the weekday within the last week, else
 * the date as the locale writes it ("Tuesday 15 December"), with the year when it is not this year.
 */
export function dayWords(at: string | undefined, now: number = Date.now(), timeZone?: string, locale?: string): string {
  const ms = parse(at);
  if (ms === null) return "";
  const a = dayOf(ms, timeZone);
  const b = dayOf(now, timeZone);
  const apart = Math.round((Date.UTC(b.y, b.m - 1, b.d) - Date.UTC(a.y, a.m - 1, a.d)) / 86_400_000);
  if (apart === 0) return t("people.day.today");
  if (apart === 1) return t("people.day.yesterday");
  const zone = timeZone === undefined ? {} : { timeZone };
  if (apart > 1 && apart < 7) return new Date(ms).toLocaleDateString(locale, { ...zone, weekday: "long" });
  const year = a.y === b.y ? {} : { year: "numeric" as const };
  return new Date(ms).toLocaleDateString(locale, { ...zone, weekday: "long", day: "numeric", month: "long", ...year });
}

// One clock format per locale and zone: a message row says its time three times (its name, its
// line, its actions' names), and a format made anew for each costs more than the row's drawing.
const clocks = new Map<string, Intl.DateTimeFormat>();

/** The clock of a time as the locale writes it, without a leading zero ("2:20 PM", "14:20"). */
export function clockWords(at: string | undefined, timeZone?: string, locale?: string): string {
  const ms = parse(at);
  if (ms === null) return "";
  const key = `${locale ?? ""}|${timeZone ?? ""}`;
  let f = clocks.get(key);
  if (!f) {
    const zone = timeZone === undefined ? {} : { timeZone };
    f = new Intl.DateTimeFormat(locale, { ...zone, hour: "numeric", minute: "2-digit" });
    clocks.set(key, f);
  }
  return f.format(ms);
}

/** A time a person reads in a list: the clock today, the date before. */
export function timeWords(at: string | undefined, now: number = Date.now(), timeZone?: string, locale?: string): string {
  const ms = parse(at);
  if (ms === null) return "";
  if (dayKey(at, timeZone) === dayKey(new Date(now).toISOString(), timeZone)) return clockWords(at, timeZone, locale);
  const zone = timeZone === undefined ? {} : { timeZone };
  return new Date(ms).toLocaleDateString(locale, { ...zone, day: "numeric", month: "short" });
}

/** The first words of a text for a name a screen reader reads: one line, cut at a word near `max`. */
export function firstWords(text: string, max = 80): string {
  const line = text.replace(/\s+/g, " ").trim();
  const chars = [...line];
  if (chars.length <= max) return line;
  const cut = chars.slice(0, max).join("");
  const space = cut.lastIndexOf(" ");
  return (space > max / 2 ? cut.slice(0, space) : cut).trimEnd() + "…";
}

/** "head, a, b: words", leaving out what is empty. */
function spoken(head: string, more: readonly string[], words: string): string {
  let s = head;
  for (const m of more) if (m !== "") s = t("people.a11y.and", { head: s, more: m });
  return words === "" ? s : t("people.a11y.says", { head: s, words });
}

/** A list row's name: "Bo, 2 unread, 4:38 PM: Where are you?". */
export function listRowName(th: ChatThread, name: string, now: number = Date.now()): string {
  const unread = th.unread > 0 ? t("people.unread", { n: th.unread }) : "";
  return spoken(name, [unread, timeWords(th.last_at, now)], firstWords(previewWords(th)));
}

/** A message row's name: "Bo, 4:38 PM: Where are you?" ("You, …" for the person's own). */
export function messageRowName(m: ChatMessage, words: string): string {
  const who = m.from_me ? t("people.reply.you") : m.from.name;
  return spoken(who, [clockWords(m.at)], firstWords(words));
}

/** "Bo's message at 4:38 PM", "your message at 4:38 PM": what a row's controls act on. */
export function whoseWords(m: ChatMessage): string {
  const time = clockWords(m.at);
  if (m.from_me) return time ? t("people.msg.whose_mine", { time }) : t("people.msg.whose_mine_untimed");
  return time ? t("people.msg.whose", { name: m.from.name, time }) : t("people.msg.whose_untimed", { name: m.from.name });
}
