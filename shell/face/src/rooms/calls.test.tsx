import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { NOW, peopleRig, thread, type PeopleRig } from "../../test/peopleRig";
import type { CallRecord } from "../contract.gen";
import { resetCallsForTests } from "../calls/store";
import { outcomeWords, whenWords } from "../calls/words";
import { badge, countMissed, refresh as refreshBadge, resetCallsBadgeForTests, subscribe as subscribeBadge } from "../stores/callsBadge";
import { resetSettingsForTests, subscribe as subscribeSettings } from "../stores/settings";
import { statusOf } from "../chat/testing";
import { Rooms } from "../frames/Rooms";
import * as node from "../stores/node";
import { status } from "../stores/status";
import { ROOMS, setRoomsForTests } from "./registry";
import Calls from "./calls";

let r: PeopleRig;
let offs: Array<() => void> = [];
beforeEach(() => {
  r = peopleRig("rooms", ["dm", "channels", "calls"]);
  resetCallsForTests();
  resetCallsBadgeForTests();
  resetSettingsForTests();
  offs = [subscribeSettings()];
  r.fk.always("settings.set", (p: Record<string, unknown>) => ({ ...(p["patch"] as object) }));
  r.fk.always("settings.get", {});
  r.fk.always("notify.prefs.get", {});
});
afterEach(() => {
  setRoomsForTests(null);
  offs.forEach((o) => o());
  r.done();
});

const BO = { atom_id: "atom-bo", name: "Bo" };
const AT = (h: number, m = 0) => new Date(Date.UTC(2026, 0, 1, h, m)).toISOString().replace(".000", "");

function rec(over: Partial<CallRecord> = {}): CallRecord {
  return {
    call_id: `c-${Math.random().toString(16).slice(2)}`,
    peer: BO,
    direction: "in",
    media: "audio",
    started_at: AT(11),
    outcome: "missed",
    ...over,
  };
}

function rows(): string[] {
  const list = screen.queryByRole("list", { name: "Recent calls" });
  return list ? [...list.querySelectorAll("li")].map((li) => li.getAttribute("aria-label") ?? "") : [];
}

async function show(page: CallRecord[], more = false): Promise<void> {
  r.fk.answer("call.history", { calls: page, more });
  render(<Calls window="rooms" />);
  await r.flush();
}

describe("a call's outcome in words", () => {
  it.each<[string, Partial<CallRecord>, string]>([
    ["a missed call", { outcome: "missed" }, "Missed call"],
    ["a missed video call", { outcome: "missed", media: "video" }, "Missed video call"],
    ["an outgoing call nobody answered", { outcome: "missed", direction: "out" }, "No answer"],
    ["a declined call", { outcome: "declined" }, "Declined"],
    ["an outgoing video call of 12 minutes", { outcome: "answered", direction: "out", media: "video", duration_s: 719 }, "Outgoing video call · 12 min"],
    ["an incoming call of a few seconds", { outcome: "answered", duration_s: 5 }, "Incoming call · 1 min"],
    ["an answered call without a length", { outcome: "answered" }, "Incoming call"],
    ["a cancelled call", { outcome: "cancelled", direction: "out" }, "Cancelled"],
    ["a failed call", { outcome: "failed" }, "Couldn't connect"],
    ["one answered on another device", { outcome: "accepted_elsewhere" }, "Answered on another device"],
    ["a busy line", { outcome: "busy", direction: "out" }, "Line busy"],
    ["an outcome this build does not know", { outcome: "ringing" as never }, ""],
    ["an answered call of no known direction", { outcome: "answered", direction: "sideways" as never }, ""],
  ])("%s reads %j", (_n, over, want) => {
    expect(outcomeWords(rec(over))).toBe(want);
  });

  it.each<[string, string, string]>([
    ["today", AT(11, 5), "Today"],
    ["yesterday", "2025-12-31T11:05:00Z", "Yesterday"],
    ["a time that does not parse", "soon", ""],
  ])("a call %s is placed by its day and clock", (_n, at, day) => {
    const w = whenWords(at, NOW, "UTC", "en-GB");
    expect(w).toBe(day === "" ? "" : `${day} · 11:05`);
  });
});

describe("the missed calls count", () => {
  const page = [
    rec({ started_at: AT(11) }),
    rec({ started_at: AT(9) }),
    rec({ started_at: AT(8), direction: "out" }),
    rec({ started_at: AT(7), outcome: "answered", duration_s: 60 }),
    rec({ started_at: "not a time" }),
  ];
  it.each<[string, string | undefined, number]>([
    ["never opened: every missed incoming call", undefined, 2],
    ["opened between them: the ones after it", AT(10), 1],
    ["opened after them all", AT(11, 30), 0],
    ["a time ahead of this computer's clock (another device)", "2030-01-01T00:00:00Z", 0],
    ["a stored time that does not parse counts as never opened", "yesterday", 2],
  ])("%s", (_n, seen, want) => {
    expect(countMissed(page, seen)).toBe(want);
  });

  it("shows after Calls in the sidebar from the newest page, and goes when Calls is opened", async () => {
    offs.push(subscribeBadge());
    r.fk.always("settings.get", { calls_seen_at: AT(10) });
    r.fk.always("call.history", { calls: page, more: false });
    await refreshBadge();
    await r.flush();
    expect(r.sent("call.history").map((l) => l.params)).toContainEqual({ limit: 30 });
    expect(badge()).toBe("1");
    render(<Calls window="rooms" />);
    await r.flush();
    expect(r.sent("settings.set").map((l) => l.params)).toEqual([{ patch: { calls_seen_at: new Date(NOW).toISOString() } }]);
    expect(badge()).toBeNull();
  });
});

describe("Calls", () => {
  it("lists the newest 30 with who, what and when, and older pages while there are more", async () => {
    const group = rec({
      kind: "group",
      channel: { id: "c-hike", name: "Hiking" },
      peer: { atom_id: "atom-cy", name: "Cy" },
      outcome: "answered",
      duration_s: 600,
      started_at: AT(10),
    });
    await show([rec({ started_at: AT(11, 5) }), group], true);
    expect(r.sent("call.history").map((l) => l.params)).toEqual([{ limit: 30 }]);
    const when = (h: number, m = 0) => whenWords(AT(h, m), NOW);
    expect(rows()).toEqual([`Bo, Missed call, ${when(11, 5)}`, `Hiking, Incoming call · 10 min, ${when(10)}`]);
    expect(screen.getByText("Incoming call · 10 min · Cy rang")).toBeTruthy();
    // A group call has no one to call back; its Message opens the Space.
    expect(screen.getAllByRole("button", { name: /^Call .* back$/ }).map((b) => b.getAttribute("aria-label"))).toEqual(["Call Bo back"]);

    r.fk.answer("call.history", { calls: [group, rec({ started_at: AT(8), outcome: "declined" })], more: false });
    fireEvent.click(screen.getByRole("button", { name: "Show older calls" }));
    await r.flush();
    expect(r.sent("call.history").map((l) => l.params)[1]).toEqual({ limit: 30, before: AT(10) });
    expect(rows()).toHaveLength(3);
    expect(rows()[2]).toBe(`Bo, Declined, ${when(8)}`);
    expect(screen.queryByRole("button", { name: "Show older calls" })).toBeNull();
  });

  it("calls back as a conversation's Call does, and messages the person in People", async () => {
    r.fk.bound("StartCall", () => undefined);
    r.fk.bound("OpenRooms", () => undefined);
    await show([rec()]);
    fireEvent.click(screen.getByRole("button", { name: "Call Bo back" }));
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "StartCall").map((c) => c.args)).toEqual([["atom-bo", "audio", "Bo"]]);

    r.fk.answer("dm.thread.start", { thread: thread() });
    r.fk.always("room.open", {});
    fireEvent.click(screen.getByRole("button", { name: "Message Bo" }));
    await r.flush();
    expect(r.sent("dm.thread.start").map((l) => l.params)).toEqual([{ peer_id: "atom-bo" }]);
    expect(r.sent("room.open").map((l) => l.params)).toEqual([{ room: "exchanges", params: { thread_id: "t-bo" } }]);
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toEqual([["exchanges"]]);
  });

  it("reads the log again when a call ends while it is shown", async () => {
    await show([]);
    expect(screen.getByText("No calls yet. Call someone from their conversation in People.")).toBeTruthy();
    r.fk.answer("call.history", { calls: [rec()], more: false });
    r.fk.event("call.state", { call_id: "x", state: "ringing", role: "callee", peer: BO, media: "audio", since: AT(11) });
    r.fk.event("call.state", { call_id: "x", state: "ended", role: "callee", peer: BO, media: "audio", since: AT(11), reason: "missed" });
    await r.flush();
    expect(r.sent("call.history")).toHaveLength(2);
    expect(rows()).toHaveLength(1);
  });

  it.each<[string, string]>([
    ["offline", "Can't reach Quivlets right now"],
    ["api_error", "The call log didn't load"],
  ])("a log refused with %s says so, and Try again reads it", async (reason, text) => {
    r.fk.fail("call.history", { reason });
    render(<Calls window="rooms" />);
    await r.flush();
    expect(screen.getByRole("status").textContent).toContain(text);
    r.fk.answer("call.history", { calls: [rec()], more: false });
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await r.flush();
    expect(screen.queryByText(text)).toBeNull();
    expect(rows()).toHaveLength(1);
  });

  it("an older page that fails keeps the rows and offers Try again", async () => {
    await show([rec()], true);
    r.fk.fail("call.history", { reason: "offline" });
    fireEvent.click(screen.getByRole("button", { name: "Show older calls" }));
    await r.flush();
    expect(rows()).toHaveLength(1);
    expect(screen.getByText("Can't reach Quivlets right now")).toBeTruthy();
  });

  it("draws a broken row without its missing parts and a name's markup as text", async () => {
    const markup = '<img src=x onerror="alert(1)">';
    await show([
      rec({ peer: undefined as never, outcome: "answered", duration_s: 60, started_at: AT(9) }),
      rec({ outcome: "ringing" as never, started_at: AT(8) }),
      rec({ peer: { atom_id: "atom-x", name: markup }, started_at: "last week" }),
    ]);
    expect(rows()).toEqual([`Someone, Incoming call · 1 min, ${whenWords(AT(9), NOW)}`, `Bo, ${whenWords(AT(8), NOW)}`, `${markup}, Missed call`]);
    expect(document.querySelector("img[src=x]")).toBeNull();
    // Nobody to call back or message on the row without a person.
    expect(screen.getAllByRole("button", { name: /^Message / }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Message Bo",
      `Message ${markup}`,
    ]);
  });
});

describe("Calls in the sidebar", () => {
  it.each<[string, string[], string[]]>([
    ["a node that serves calls", ["dm", "calls"], ["This computer", "Calls 2"]],
    ["a node without calls", ["dm"], ["This computer"]],
  ])("is listed for %s, with the missed count, and opens as the face's own view", async (_n, features, want) => {
    setRoomsForTests(ROOMS.filter((d) => d.id === "" || d.id === "calls"));
    node.info.value = { features, daemon: { version: "1.0.0", build: "release" } } as never;
    status.value = statusOf({});
    offs.push(subscribeBadge());
    r.fk.always("call.history", { calls: [rec(), rec({ started_at: AT(9) })], more: false });
    r.fk.bound("OpenRooms", () => undefined);
    render(<Rooms room="" />);
    await refreshBadge();
    await r.flush();
    const nav = screen.getByRole("navigation", { name: "Rooms" });
    expect([...nav.querySelectorAll("button")].map((b) => b.textContent)).toEqual(want);
    if (want.length < 2) return;
    fireEvent.click(screen.getByRole("button", { name: /^Calls/ }));
    await r.flush();
    expect(r.sent("room.open")).toEqual([]);
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toEqual([["calls"]]);
  });
});
