import { describe, expect, it } from "vitest";
import type { Msg } from "./convo";
import { firstUnread, threadRows, type Row } from "./Thread";
import { clockWords, dayWords, timeWords } from "./words";

// ICU writes a narrow no-break space before "PM"; a person reads a space.
const plain = (s: string) => s.replace(/[\u202f\u00a0]/g, " ");

describe("Days and times", () => {
  const now = Date.parse("2026-12-19T18:00:00Z");
  const days: [string, string, number, string, string, string][] = [
    ["this morning", "2026-12-19T08:00:00Z", now, "Europe/London", "en-GB", "Today"],
    ["just after midnight", "2026-12-19T00:10:00Z", now, "Europe/London", "en-GB", "Today"],
    ["just before midnight", "2026-12-18T23:50:00Z", now, "Europe/London", "en-GB", "Yesterday"],
    ["a weekday", "2026-12-15T10:00:00Z", now, "Europe/London", "en-GB", "Tuesday"],
    ["six days back", "2026-12-13T10:00:00Z", now, "Europe/London", "en-GB", "Sunday"],
    ["a week back", "2026-12-12T10:00:00Z", now, "Europe/London", "en-GB", "Saturday 12 December"],
    ["a week back, as the US writes it", "2026-12-12T10:00:00Z", now, "America/New_York", "en-US", "Saturday, December 12"],
    ["last year", "2025-12-15T10:00:00Z", now, "Europe/London", "en-GB", "Monday, 15 December 2025"],
    ["next year's clock on another device", "2027-01-02T10:00:00Z", now, "Europe/London", "en-GB", "Saturday, 2 January 2027"],
    // The person's time zone decides the day: 03:00 in London is 19:00 the day before in California.
    ["in the person's zone", "2026-12-19T03:00:00Z", now, "America/Los_Angeles", "en-US", "Yesterday"],
    ["the same instant in London", "2026-12-19T03:00:00Z", now, "Europe/London", "en-GB", "Today"],
    // Summer time begins: the Sunday is 23 hours long, and 23 hours back is still yesterday.
    ["across the spring change", "2026-03-29T00:30:00Z", Date.parse("2026-03-29T23:30:00Z"), "Europe/London", "en-GB", "Yesterday"],
    ["two days across it", "2026-03-28T00:30:00Z", Date.parse("2026-03-29T23:30:00Z"), "Europe/London", "en-GB", "Saturday"],
    // Summer time ends: the Sunday is 25 hours long, and 23 hours back is still today.
    ["across the autumn change", "2026-11-01T04:30:00Z", Date.parse("2026-11-02T03:30:00Z"), "America/New_York", "en-US", "Today"],
  ];
  it.each(days)("a day's line, %s: %s reads as in %s", (_name, at, at_now, zone, locale, want) => {
    expect(dayWords(at, at_now, zone, locale)).toBe(want);
  });

  it.each([
    ["2026-12-19T14:20:00Z", "en-US", "2:20 PM"],
    ["2026-12-19T14:20:00Z", "en-GB", "14:20"],
    ["2026-12-19T09:05:00Z", "en-US", "9:05 AM"],
    ["2026-12-19T09:05:00Z", "de-DE", "9:05"],
    ["2026-12-19T00:07:00Z", "en-US", "12:07 AM"],
  ])("the clock of %s in %s reads %s", (at, locale, want) => {
    expect(plain(clockWords(at, "UTC", locale))).toBe(want);
  });

  it("a clock read again in another locale or zone is that locale's and zone's, not the one read before", () => {
    const at = "2026-12-19T14:20:00Z";
    const reads: [string | undefined, string, string][] = [
      ["UTC", "en-US", "2:20 PM"],
      ["UTC", "en-GB", "14:20"],
      ["America/New_York", "en-US", "9:20 AM"],
      ["Asia/Kolkata", "en-GB", "19:50"],
      ["UTC", "en-US", "2:20 PM"],
    ];
    for (const [zone, locale, want] of reads) expect(plain(clockWords(at, zone, locale))).toBe(want);
  });

  it.each([
    ["today, the clock", "2026-12-19T09:05:00Z", "9:05 AM"],
    ["before, the date", "2026-12-15T09:05:00Z", "Dec 15"],
    ["a time that does not parse, nothing", "soon", ""],
  ])("a list's time: %s", (_name, at, want) => {
    expect(plain(timeWords(at, now, "UTC", "en-US"))).toBe(want);
  });
});

describe("A thread's rows", () => {
  const m = (id: string, at: string, from_me = false, extra: Partial<Msg> = {}): Msg => ({
    message_id: id,
    thread_id: "t",
    scope: "dm",
    from: { atom_id: from_me ? "me" : "7", name: from_me ? "" : "Bo" },
    from_me,
    at,
    kind: "text",
    status: "sent",
    decrypt: "ok",
    text: id,
    ...extra,
  });
  const shape = (rows: Row[]) => rows.map((r) => ("mark" in r ? `[${r.mark === "new" ? "new" : r.key}]` : r.message_id));
  const msgs = [
    m("a", "2026-12-17T22:00:00Z"),
    m("b", "2026-12-17T23:30:00Z", true),
    m("c", "2026-12-18T07:00:00Z"),
    m("d", "2026-12-18T07:01:00Z", true),
    m("e", "2026-12-19T08:00:00Z"),
    m("f", "2026-12-19T08:01:00Z"),
  ];

  it.each([
    ["London", "Europe/London", null, ["[d:2026-12-17]", "a", "b", "[d:2026-12-18]", "c", "d", "[d:2026-12-19]", "e", "f"]],
    // An hour east, b's 23:30 is past midnight: it opens the 18th.
    ["Berlin", "Europe/Berlin", null, ["[d:2026-12-17]", "a", "[d:2026-12-18]", "b", "c", "d", "[d:2026-12-19]", "e", "f"]],
    ["London, two unread", "Europe/London", "e", ["[d:2026-12-17]", "a", "b", "[d:2026-12-18]", "c", "d", "[d:2026-12-19]", "[new]", "e", "f"]],
  ])("a line before each day's first message, %s", (_name, zone, unread, want) => {
    expect(shape(threadRows(msgs, unread, zone))).toEqual(want);
  });

  it.each([
    ["none unread", 0, null],
    ["the newest two", 2, "e"],
    // The person's own messages are not theirs to read: three unread reach back past d to c.
    ["three, past an own message", 3, "c"],
    ["more than are loaded: the oldest loaded", 40, "a"],
  ])("the first unread: %s", (_name, unread, want) => {
    expect(firstUnread([...msgs, m("x", "2026-12-19T09:00:00Z", true, { pending: true })], unread)?.message_id ?? null).toBe(want);
  });
});
