import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../../test/fakeKit";
import { tearDownPage } from "../../../test/pageTeardown";
import { startClient } from "../../client/client";
import { errorText, FaceError } from "../../client/errors";
import type { CallEndReason } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { MEDIA_CAUSES } from "../../copy/call";
import { setPageWindow, type WindowName } from "../../client/route";
import { resetCallsForTests } from "../../stores/calls";
import { startStores } from "../../stores/index";
import CallWindow from "./call";
import { CallButton } from "./CallButton";
import { CallStatus } from "./CallStatus";
import * as win from "./window";

const ID = "0b6f5c1e-3a7d-4f2b-9c8e-1d2f3a4b5c6d";
const OTHER = "7a1e2b3c-4d5e-4f60-8a9b-0c1d2e3f4a5b";
const ASHA = { atom_id: "42", name: "Asha" };
const FP_OLD = "0123456789abcdef";
const FP_NEW = "fedcba9876543210";

const REASONS: CallEndReason[] = [
  "hangup",
  "declined",
  "missed",
  "cancelled",
  "failed",
  "accepted_elsewhere",
  "pin_changed",
  "key_locked",
  "timeout",
  "busy",
  "calls_disabled",
  "forbidden",
  "glare_lost",
  "seal_failed",
  "verify_failed",
  "key_out_of_sync",
  "moved_to_other_device",
  "group_key_failed",
  "group_rekey_timeout",
  "away",
];

let fk: FakeKit;
let stops: Array<() => void> = [];

const T0 = Date.parse("2026-12-18T10:00:00Z");
const at = (s: number) => new Date(T0 + s * 1000).toISOString();
const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const bound = (name: string) => fk.calls.filter((c) => c.method === name).map((c) => c.args);
const sent = (method: string) => fk.lines.filter((l) => l.method === method).map((l) => l.params);
// The bound calls and daemon lines in the order the page made them.
const CALL_BOUND = new Set(["ArmCallMedia", "DisarmCallMedia", "SetCallMute", "StartCall", "OpenCallWindow"]);
const acts = () =>
  fk.calls
    .map((c) => (c.method === "Send" ? (JSON.parse(String(c.args[0])) as { method: string }).method : c.method))
    .filter((m) => CALL_BOUND.has(m) || /^call\.(accept|place|decline|end)$/.test(m));

function ring(id = ID, over: Record<string, unknown> = {}) {
  fk.event("call.incoming", { call_id: id, from: ASHA, media: "audio", rung_at: at(0), ...over });
}

function state(s: string, over: Record<string, unknown> = {}) {
  fk.event("call.state", { call_id: ID, state: s, role: "callee", peer: ASHA, media: "audio", since: at(0), ...over });
}

function boot(window: WindowName = "call", features = ["calls", "avatars"]) {
  setPageWindow(window);
  fk.always("node.info", { features });
  fk.always("status.get", { auth: { state: "signed_in" }, droplet: { state: "connected" }, queued: 0 });
  fk.always("hands.list", { state: { paused: false, link_secure: true, hands_on: true }, grants: [], permissions: [], cards: [] });
  fk.always("drafts.list", { drafts: [] });
  fk.always("call.pins.list", { pins: [{ peer_id: "42", fingerprint: FP_OLD, first_seen: at(-99), state: "trusted" }] });
  stops.push(startStores(), startClient());
  fk.emit("node:link", "up");
}

async function mount() {
  const v = render(<CallWindow />);
  await settle(50);
  return v;
}

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
  });
  vi.setSystemTime(T0);
  fk = installFakeKit();
  Object.defineProperty(URL, "createObjectURL", { configurable: true, value: vi.fn(() => "blob:face/1") });
  Object.defineProperty(URL, "revokeObjectURL", { configurable: true, value: vi.fn() });
  resetCallsForTests();
  win.resetWindowForTests();
  stops = [];
});

afterEach(() => tearDownPage(fk, stops));

describe("the calls store and the call window's acts", () => {
  it.each(REASONS)("ring, accept, connecting, active, then ended with %s", async (reason) => {
    boot();
    fk.always("call.accept", { call_id: ID, state: "connecting" });
    ring();
    await settle();
    expect(win.view.value).toMatchObject({ kind: "ring", call: { call_id: ID, state: "ringing" } });
    const c = (win.view.value as { call: Parameters<typeof win.accept>[0] }).call;
    await act(() => win.accept(c));
    // The media is armed before the answer goes out, and only for sound.
    expect(acts()).toEqual(["ArmCallMedia", "call.accept"]);
    expect(bound("ArmCallMedia")).toEqual([["accept", ID, "audio"]]);
    expect(sent("call.accept")).toEqual([{ call_id: ID }]);
    state("connecting", { since: at(1) });
    await settle();
    expect(win.view.value).toMatchObject({ kind: "live", call: { state: "connecting" } });
    state("active", { since: at(2) });
    state("ended", { since: at(77), reason });
    await settle();
    expect(win.view.value).toEqual({
      kind: "ended",
      call: expect.objectContaining({ state: "ended", reason }),
      text: t(`callv.end.${reason}` as CopyKey, { name: "Asha" }),
      lasted: "Lasted 1:15",
    });
  });

  it.each([...MEDIA_CAUSES])("the media's cause %s explains the end rather than the reason", async (cause) => {
    boot();
    ring();
    state("active", { since: at(2) });
    fk.emit("node:call-media", { call_id: ID.toUpperCase(), state: "failed", cause, muted: false, peer_muted: false, input: "" });
    // A later word without a cause does not take it back.
    fk.emit("node:call-media", { call_id: ID, state: "stopped", muted: false, peer_muted: false, input: "" });
    state("ended", { since: at(3), reason: "hangup" });
    await settle();
    expect(win.view.value).toMatchObject({ kind: "ended", text: t(`callv.cause.${cause}` as CopyKey, { name: "Asha" }) });
  });

  it("every reason and cause has its own sentence", () => {
    const texts = [...REASONS.map((r) => `callv.end.${r}`), ...MEDIA_CAUSES.map((c) => `callv.cause.${c}`)].map((k) =>
      t(k as CopyKey, { name: "Asha" }),
    );
    expect(new Set(texts).size).toBe(25);
    for (const s of texts) expect(s).not.toMatch(/callv\.|\{/);
  });

  it.each<[string, () => void, string]>([
    ["call_ended", () => fk.fail("call.accept", { reason: "call_ended" }), "That call is over."],
    ["key_locked", () => fk.fail("call.accept", { reason: "key_locked" }), errorText(new FaceError("problem", "", { reason: "key_locked" }))],
    ["offline", () => fk.fail("call.accept", { reason: "offline" }), errorText(new FaceError("problem", "", { reason: "offline" }))],
    ["invalid_state", () => fk.fail("call.accept", { reason: "invalid_state" }), errorText(new FaceError("problem", "", { reason: "invalid_state" }))],
  ])("an accept refused with %s shows its sentence and gives the media back", async (_r, cue, text) => {
    boot();
    cue();
    ring();
    await settle();
    await act(() => win.accept((win.view.value as { call: Parameters<typeof win.accept>[0] }).call));
    expect(acts()).toEqual(["ArmCallMedia", "call.accept", "DisarmCallMedia"]);
    expect(bound("DisarmCallMedia")).toEqual([[""]]);
    expect(win.noteOf(ID)).toBe(text);
  });

  it("a media gate that will not arm stops the accept before any line", async () => {
    boot();
    fk.bound("ArmCallMedia", () => {
      throw new Error("callrtc: no WebRTC elements in this GStreamer");
    });
    ring();
    await settle();
    await act(() => win.accept((win.view.value as { call: Parameters<typeof win.accept>[0] }).call));
    expect(sent("call.accept")).toEqual([]);
    expect(win.noteOf(ID)).toBe(t("callv.no_webrtc"));
  });

  it("with the link down Accept is refused at once and nothing is armed", async () => {
    boot();
    ring();
    await settle();
    fk.emit("node:link", "down");
    await act(() => win.accept((win.view.value as { call: Parameters<typeof win.accept>[0] }).call));
    expect(bound("ArmCallMedia")).toEqual([]);
    expect(win.noteOf(ID)).toBe(errorText(new FaceError("link_down", "")));
  });

  it.each<[string, Record<string, unknown>, string[], Record<string, unknown>]>([
    ["ringing", { outcome: "ringing", call_id: ID.toUpperCase(), state: "ringing" }, ["ArmCallMedia", "call.place"], { kind: "placing", placing: { name: "Asha", call_id: ID } }],
    ["ended busy", { outcome: "ended", state: "ended", reason: "busy" }, ["ArmCallMedia", "call.place", "DisarmCallMedia"], { kind: "failed", failure: { text: "Asha is on another call." } }],
    [
      "glare_lost",
      { outcome: "glare_lost", state: "ended", existing_call_id: OTHER },
      ["ArmCallMedia", "call.place", "DisarmCallMedia", "ArmCallMedia", "call.accept"],
      { kind: "live", call: { call_id: OTHER } },
    ],
  ])("placing, answered %s", async (_name, answer, order, shows) => {
    boot();
    fk.answer("call.place", answer);
    fk.always("call.accept", { call_id: OTHER, state: "connecting" });
    await act(() => win.place("42", "Asha"));
    if (answer["outcome"] === "glare_lost") {
      expect(bound("ArmCallMedia")).toEqual([["place", "", "audio"], ["accept", OTHER, "audio"]]);
      expect(sent("call.accept")).toEqual([{ call_id: OTHER }]);
      state("connecting", { call_id: OTHER });
      await settle();
    }
    expect(acts()).toEqual(order);
    expect(sent("call.place")).toEqual([{ peer_id: "42", media: "audio" }]);
    expect(win.view.value).toMatchObject(shows);
  });

  it("Cancel while ringing ends the placed call, and one pressed before the cloud named it ends it once named", async () => {
    boot();
    fk.answer("call.place", { outcome: "ringing", call_id: ID, state: "ringing" });
    fk.always("call.end", {});
    await act(() => win.place("42", "Asha"));
    await act(() => win.cancelPlacing());
    expect(sent("call.end")).toEqual([{ call_id: ID }]);
    state("ended", { role: "caller", reason: "cancelled" });
    await settle();
    expect(win.view.value).toMatchObject({ kind: "ended", text: t("callv.end.cancelled") });

    win.close();
    expect(win.view.value).toEqual({ kind: "idle" });
    const placed = win.place("42", "Asha");
    await act(() => win.cancelPlacing());
    expect(sent("call.end")).toHaveLength(1);
    fk.answer("call.place", { outcome: "ringing", call_id: OTHER, state: "ringing" });
    await act(() => placed);
    expect(sent("call.end")).toEqual([{ call_id: ID }, { call_id: OTHER }]);
  });

  it("a caller's call goes from ringing to connecting and active on the daemon's states", async () => {
    boot();
    fk.answer("call.place", { outcome: "ringing", call_id: ID, state: "ringing" });
    await act(() => win.place("42", "Asha"));
    state("connecting", { role: "caller" });
    await settle();
    expect(win.view.value).toMatchObject({ kind: "live", call: { role: "caller", state: "connecting" } });
    // A second place while one is up is not made.
    await act(() => win.place("43", "Ben"));
    expect(sent("call.place")).toHaveLength(1);
  });

  it("a group ring shows as a group ring, Dismiss declines only it, and its end shows nothing", async () => {
    boot();
    fk.always("call.decline", {});
    ring(ID, { kind: "group", channel: { id: "900", name: "Climbing" } });
    await settle();
    expect(win.view.value).toMatchObject({ kind: "group", call: { kind: "group", channel: { name: "Climbing" } } });
    await act(() => win.decline((win.view.value as { call: Parameters<typeof win.decline>[0] }).call));
    expect(sent("call.decline")).toEqual([{ call_id: ID }]);
    expect(win.view.value).toEqual({ kind: "idle" });
    ring(OTHER, { kind: "group", channel: { id: "900", name: "Climbing" } });
    fk.event("call.state", { call_id: OTHER, state: "ended", role: "callee", peer: ASHA, media: "audio", since: at(5), reason: "missed", kind: "group", channel: { id: "900", name: "Climbing" } });
    await settle();
    expect(win.view.value).toEqual({ kind: "idle" });
  });

  it("a pin_changed refusal opens the sheet with both keys once the daemon names them; trusting lets Accept go", async () => {
    boot();
    fk.fail("call.accept", { reason: "pin_changed" });
    ring();
    await settle();
    const c = (win.view.value as { call: Parameters<typeof win.accept>[0] }).call;
    await act(() => win.accept(c));
    expect(win.sheetState.value).toBeNull();
    expect(win.noteOf(ID)).toBe("Asha's key has changed");
    fk.event("call.pin_changed", { peer: ASHA, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW, call_id: ID });
    await mount();
    expect(win.sheetState.value).toMatchObject({ peer_id: "42", before: FP_OLD, now: FP_NEW, trusted: false });
    fk.answer("call.pins.accept", { pin: { peer_id: "42", fingerprint: FP_NEW, first_seen: at(-99), state: "trusted" } });
    await act(() => win.trust({ kind: "shortcut" }));
    expect(sent("call.pins.accept")).toEqual([{ peer_id: "42", fingerprint: FP_NEW, gesture: { kind: "shortcut" } }]);
    expect(win.sheetState.value).toMatchObject({ trusted: true });
    fk.answer("call.accept", { call_id: ID, state: "connecting" });
    await act(() => win.accept(c));
    expect(sent("call.accept")).toHaveLength(2);
    expect(bound("DisarmCallMedia")).toHaveLength(1);
  });

  const CHANGED = { pins: [{ peer_id: "42", fingerprint: FP_OLD, first_seen: at(-99), state: "changed" }] };

  it("a friend's first call shows the key line once it is active, the pin made as it connected", async () => {
    boot();
    fk.always("call.pins.list", { pins: [] });
    fk.always("call.accept", { call_id: ID, state: "connecting" });
    ring();
    await mount();
    const c = (win.view.value as { call: Parameters<typeof win.accept>[0] }).call;
    await act(() => win.accept(c));
    state("connecting", { since: at(1) });
    await settle(50);
    expect(screen.queryByText(t("callv.key_checked", { name: "Asha" }))).toBeNull();
    fk.always("call.pins.list", { pins: [{ peer_id: "42", fingerprint: FP_OLD, first_seen: at(1), state: "trusted" }] });
    state("active", { since: at(2) });
    await settle(50); // the view turns active and asks
    await settle(50); // the answer
    expect(sent("call.pins.list")).toHaveLength(2);
    expect(screen.getByText(t("callv.key_checked", { name: "Asha" }))).toBeTruthy();
    // Later changes of the active call ask no more.
    state("active", { since: at(3) });
    await settle(50);
    expect(sent("call.pins.list")).toHaveLength(2);
  });

  it("a pin the list marks changed opens the sheet without a new key to trust; the daemon's key change brings Now and the hold", async () => {
    boot();
    fk.always("call.pins.list", CHANGED);
    ring();
    await mount();
    const sheet = screen.getByRole("dialog", { name: "Asha's key has changed" });
    expect(within(sheet).getByText("0123 4567 89ab cdef")).toBeTruthy();
    expect(within(sheet).queryByText(t("callv.pin.now"))).toBeNull();
    expect(within(sheet).getByText(t("callv.pin.unknown", { name: "Asha" }))).toBeTruthy();
    expect(within(sheet).queryByRole("button", { name: t("callv.pin.hold") })).toBeNull();
    fk.event("call.pin_changed", { peer: ASHA, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW, call_id: ID });
    await settle();
    expect(screen.getByText(t("callv.pin.now"))).toBeTruthy();
    expect(screen.getByText("fedc ba98 7654 3210")).toBeTruthy();
    expect(screen.getByRole("button", { name: t("callv.pin.hold") })).toBeTruthy();
    expect(screen.queryByText(t("callv.pin.unknown", { name: "Asha" }))).toBeNull();
  });

  it("a pin the list marks changed shows both keys and the hold once the daemon named the new one, and Not now stays closed", async () => {
    boot();
    fk.always("call.pins.list", CHANGED);
    fk.event("call.pin_changed", { peer: ASHA, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW });
    ring();
    await mount();
    expect(win.sheetState.value).toMatchObject({ peer_id: "42", before: FP_OLD, now: FP_NEW });
    fireEvent.click(screen.getByRole("button", { name: t("callv.pin.not_now") }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Asha is calling you" })).toBeTruthy();
    // The friend rings again: the list still says changed, and the sheet has what the daemon said.
    ring(OTHER);
    await settle(50);
    await settle();
    expect(sent("call.pins.list")).toHaveLength(2);
    expect(win.sheetState.value).toMatchObject({ peer_id: "42", before: FP_OLD, now: FP_NEW, trusted: false });
    expect(screen.getByRole("button", { name: t("callv.pin.hold") })).toBeTruthy();
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown> | null]>([
    ["a call this window never heard of", { peer: { atom_id: "77", name: "Ben" }, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW, call_id: OTHER }, { peer_id: "77", name: "Ben", before: FP_OLD, now: FP_NEW }],
    ["no call at all", { peer: { atom_id: "77" }, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW }, { peer_id: "77", name: "Someone", before: FP_OLD, now: FP_NEW }],
    // The daemon's word is read before it is shown, even for the call that rings.
    ["no friend named", { old_fingerprint: FP_OLD, new_fingerprint: FP_NEW, call_id: ID }, null],
    ["a friend without an id", { peer: { name: "Ben" }, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW, call_id: ID }, null],
    ["a new key that is no fingerprint", { peer: ASHA, old_fingerprint: FP_OLD, new_fingerprint: "<b>zz</b>", call_id: ID }, null],
  ])("a key change for %s", async (_n, data, shows) => {
    boot();
    ring();
    await mount();
    fk.event("call.pin_changed", data);
    await settle();
    if (!shows) {
      expect(win.sheetState.value).toBeNull();
      expect(screen.queryByRole("dialog")).toBeNull();
      return;
    }
    expect(win.sheetState.value).toMatchObject(shows);
    fk.answer("call.pins.accept", { pin: { peer_id: "77", fingerprint: FP_NEW, first_seen: at(-9), state: "trusted" } });
    fireEvent.keyDown(screen.getByRole("button", { name: t("callv.pin.hold") }), { key: "Enter", ctrlKey: true });
    await settle();
    expect(sent("call.pins.accept")).toEqual([{ peer_id: "77", fingerprint: FP_NEW, gesture: { kind: "shortcut" } }]);
  });

  it.each<[string, Record<string, unknown>, Partial<Record<string, unknown>>]>([
    ["starting", { state: "starting", muted: false, peer_muted: false, input: "Built-in Audio" }, { muted: false, peer_muted: false, input: "Built-in Audio" }],
    ["muted", { state: "connected", muted: true, peer_muted: false, input: "USB Mic" }, { muted: true }],
    ["peer muted", { state: "connected", muted: false, peer_muted: true, input: "" }, { peer_muted: true }],
    ["unknown state", { state: "exploded", muted: true, peer_muted: true, input: "x" }, {}],
  ])("the media's %s word is kept per call", async (_n, data, want) => {
    boot();
    state("active", { since: at(1) });
    fk.emit("node:call-media", { call_id: ID, ...data });
    await settle();
    const v = win.view.value;
    expect(v.kind).toBe("live");
    if (Object.keys(want).length === 0) expect((v as { media: unknown }).media).toBeNull();
    else expect((v as { media: unknown }).media).toMatchObject(want);
  });

  it.each<[WindowName, number]>([
    ["panel", 1],
    ["rooms", 0],
    ["call", 0],
  ])("a ring in the %s page opens the call window %d times", async (window, n) => {
    boot(window);
    ring();
    ring();
    await settle();
    expect(bound("OpenCallWindow")).toHaveLength(n);
  });

  it.each<[string, unknown, string[]]>([
    ["a call from a conversation", { peer_id: "42", media: "video", name: "Asha" }, ["ArmCallMedia", "call.place"]],
    ["a peer id with letters", { peer_id: "4a2", media: "audio", name: "Asha" }, []],
    ["a name too long", { peer_id: "42", media: "audio", name: "x".repeat(121) }, []],
  ])('"node:call-start" with %s', async (_n, data, order) => {
    boot();
    fk.always("call.place", { outcome: "ringing", call_id: ID, state: "ringing" });
    fk.emit("node:call-start", data);
    await mount();
    expect(acts()).toEqual(order);
    if (order.length) {
      expect(bound("ArmCallMedia")).toEqual([["place", "", "audio"]]);
      expect(sent("call.place")).toEqual([{ peer_id: "42", media: "audio" }]);
      expect(screen.getByRole("heading", { name: "Calling Asha…" })).toBeTruthy();
    }
  });
});

describe("the call window's views", () => {
  it("shows the ring with the picture as text and says card_shown once painted", async () => {
    boot();
    fk.always("avatar.get", { v: "3", mime: "image/png", data: "iVBORw0KGgo=", width: 1, height: 1 });
    const name = '<img src=x onerror="alert(1)">';
    fk.event("call.incoming", { call_id: ID, from: { atom_id: "42", name, avatar_v: "3" }, media: "video", rung_at: at(0) });
    const { container } = await mount();
    expect(screen.getByRole("heading", { name: `${name} is calling you` })).toBeTruthy();
    expect(container.querySelector("img[src=x]")).toBeNull();
    expect(screen.getByText("This computer answers with sound only.")).toBeTruthy();
    expect(screen.getByText(t("callv.mic_explain"))).toBeTruthy();
    expect(sent("avatar.get")).toEqual([{ who: "atom", id: "42" }]);
    expect(sent("call.card_shown")).toEqual([{ call_id: ID }]);
    fk.always("call.accept", { call_id: ID, state: "connecting" });
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await settle();
    expect(bound("ArmCallMedia")).toEqual([["accept", ID, "audio"]]);
    expect(screen.queryByText(t("callv.mic_explain"))).toBeNull();
  });

  it.each<[string, Record<string, unknown>, string | null, string]>([
    ["no name", { atom_id: "43", name: "" }, "Mia", "Mia is calling you"],
    ["its number for a name", { atom_id: "43", name: "43" }, "Mia", "Mia is calling you"],
    ["markup for the circle's name", { atom_id: "43", name: "" }, "<b>Mia</b>", "<b>Mia</b> is calling you"],
    ["a circle that does not know them", { atom_id: "43", name: "" }, null, "Someone is calling you"],
  ])("a caller with %s rings with the circle's name, never the number", async (_n, from, found, heading) => {
    boot("call", ["calls", "avatars", "dm"]);
    if (found === null) fk.fail("dm.thread.start", { reason: "not_found" });
    else fk.answer("dm.thread.start", { thread: { thread_id: "43", scope: "dm", peer: { atom_id: "43", name: found, avatar_v: "5" }, unread: 0, muted: false } });
    fk.always("avatar.get", { v: "5", mime: "image/png", data: "iVBORw0KGgo=", width: 1, height: 1 });
    await mount();
    fk.event("call.incoming", { call_id: ID, from, media: "audio", rung_at: at(0) });
    await settle();
    // While the name is asked for (and when nobody knows it), the ring says "Someone".
    await settle(50);
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    expect(sent("dm.thread.start")).toEqual([{ peer_id: "43" }]);
    expect(document.body.textContent).not.toContain("43 is calling");
    expect(document.querySelector("b")).toBeNull();
    // The picture comes with the name the circle gave.
    expect(sent("avatar.get")).toEqual(found === null ? [] : [{ who: "atom", id: "43" }]);
  });

  it("a ring says \"Someone is calling you\" while the caller's name is being asked", async () => {
    boot("call", ["calls", "avatars", "dm"]);
    await mount();
    fk.event("call.incoming", { call_id: ID, from: { atom_id: "43", name: "" }, media: "audio", rung_at: at(0) });
    await settle();
    expect(screen.getByRole("heading", { name: "Someone is calling you" })).toBeTruthy();
  });

  it("a group ring offers Dismiss and no Accept", async () => {
    boot();
    ring(ID, { kind: "group", channel: { id: "900", name: "<b>Climbing</b>" } });
    await mount();
    expect(screen.getByRole("heading", { name: "Asha is calling <b>Climbing</b>" })).toBeTruthy();
    expect(screen.getByText(t("callv.group_phone"))).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Accept" })).toBeNull();
    expect(screen.getByRole("button", { name: "Dismiss" })).toBeTruthy();
  });

  it("counts the call's time from active, mutes through the app, and leaves no timer once ended", async () => {
    boot();
    ring();
    state("connecting", { since: at(0) });
    await mount();
    expect(screen.getByRole("timer").textContent).toBe("Connecting…");
    expect(vi.getTimerCount()).toBe(0);
    state("active", { since: at(-59) });
    await settle();
    expect(screen.getByRole("timer").textContent).toBe("0:59");
    await settle(1000);
    expect(screen.getByRole("timer").textContent).toBe("1:00");
    await settle(3600_000);
    expect(screen.getByRole("timer").textContent).toBe("1:01:00");
    expect(screen.getByText("Asha's key is checked").nextElementSibling?.textContent).toBe("0123 4567 89ab cdef");

    fireEvent.click(screen.getByRole("button", { name: "Mute" }));
    await settle();
    expect(bound("SetCallMute")).toEqual([[ID, true]]);
    fk.emit("node:call-media", { call_id: ID, state: "connected", muted: true, peer_muted: true, input: "USB <Mic>" });
    await settle();
    expect(screen.getByRole("button", { name: "Unmute" })).toBeTruthy();
    expect(screen.getByText("Your microphone is off")).toBeTruthy();
    expect(screen.getByText("Asha muted their microphone")).toBeTruthy();
    expect(screen.getByText("Microphone: USB <Mic>")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Make small" }));
    expect(bound("SetCallWindowMini")).toEqual([[true]]);
    fireEvent.click(screen.getByRole("button", { name: "Make big" }));
    expect(bound("SetCallWindowMini")).toEqual([[true], [false]]);

    fk.always("call.end", {});
    fireEvent.click(screen.getByRole("button", { name: "End call" }));
    await settle();
    expect(sent("call.end")).toEqual([{ call_id: ID }]);
    state("ended", { since: at(3601), reason: "hangup" });
    await settle();
    expect(screen.getByRole("heading", { name: "Call ended" })).toBeTruthy();
    expect(screen.getByText("Lasted 1:01:00")).toBeTruthy();
    expect(vi.getTimerCount()).toBe(0);

    fk.always("call.place", { outcome: "ringing", call_id: OTHER, state: "ringing" });
    fireEvent.click(screen.getByRole("button", { name: "Call back" }));
    await settle();
    expect(sent("call.place")).toEqual([{ peer_id: "42", media: "audio" }]);
    expect(screen.getByRole("heading", { name: "Calling Asha…" })).toBeTruthy();
  });

  it("Close hides the window and forgets the ended call", async () => {
    boot();
    state("active", { since: at(0) });
    state("ended", { since: at(5), reason: "declined" });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await settle();
    expect(bound("HideCallWindow")).toEqual([[]]);
    expect(screen.getByText("No call right now")).toBeTruthy();
  });

  it("the panel's status line names the call that is up and shows the window", async () => {
    boot("panel");
    render(<CallStatus />);
    ring();
    await settle();
    expect(screen.queryByText(/On a call with/)).toBeNull();
    state("active", { since: at(0), peer: { atom_id: "42", name: "<i>Asha</i>" } });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(screen.getByText("On a call with <i>Asha</i>")).toBeTruthy();
    expect(bound("OpenCallWindow")).toHaveLength(2);
    state("ended", { since: at(9), reason: "hangup" });
    await settle();
    expect(screen.queryByText(/On a call with/)).toBeNull();
  });

  it.each<[string, string[], boolean]>([
    ["the daemon serves calls", ["calls"], true],
    ["calls are off", [], false],
  ])("a conversation's Call button when %s", async (_n, features, shown) => {
    fk.always("node.info", { features });
    stops.push(startStores(), startClient());
    fk.emit("node:link", "up");
    await settle();
    render(<CallButton peerId="42" name="Asha" />);
    const b = screen.queryByRole("button", { name: "Call Asha" });
    expect(!!b).toBe(shown);
    if (!b) return;
    // Named by the words it shows.
    expect(b.textContent).toBe("Call Asha");
    expect(b.hasAttribute("aria-label")).toBe(false);
    fireEvent.click(b);
    await settle();
    expect(bound("StartCall")).toEqual([["42", "audio", "Asha"]]);
    expect(sent("call.place")).toEqual([]);
  });
});

describe("the changed-key hold", () => {
  async function sheet() {
    boot();
    ring();
    fk.event("call.pin_changed", { peer: ASHA, old_fingerprint: FP_OLD, new_fingerprint: FP_NEW, call_id: ID });
    await mount();
    expect(screen.getByRole("dialog", { name: "Asha's key has changed" })).toBeTruthy();
    expect(screen.getByText("0123 4567 89ab cdef")).toBeTruthy();
    expect(screen.getByText("fedc ba98 7654 3210")).toBeTruthy();
    fk.always("call.pins.accept", { pin: { peer_id: "42", fingerprint: FP_NEW, first_seen: at(-9), state: "trusted" } });
    return screen.getByRole("button", { name: "Hold to trust the new key" });
  }

  it("799 ms sends nothing; 800 ms sends the hold while still held", async () => {
    const b = await sheet();
    fireEvent.pointerDown(b, { button: 0 });
    await settle(799);
    fireEvent.pointerUp(b);
    await settle(1000);
    expect(sent("call.pins.accept")).toEqual([]);
    fireEvent.pointerDown(b, { button: 0 });
    await settle(800);
    expect(sent("call.pins.accept")).toEqual([
      { peer_id: "42", fingerprint: FP_NEW, gesture: { kind: "hold", held_ms: 800 } },
    ]);
    fireEvent.pointerUp(b);
    await settle();
    expect(screen.getByText("You trust Asha's new key.")).toBeTruthy();
    expect(bound("ArmBless")).toEqual([]);
    expect(bound("DisarmBless")).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ["Ctrl+Enter", { key: "Enter", ctrlKey: true }, true],
    ["a repeated Ctrl+Enter", { key: "Enter", ctrlKey: true, repeat: true }, false],
    ["Enter", { key: "Enter" }, false],
    ["Space", { key: " " }, false],
  ])("%s on the focused button", async (_n, key, goes) => {
    const b = await sheet();
    b.focus();
    fireEvent.keyDown(b, key);
    fireEvent.click(b);
    await settle();
    expect(sent("call.pins.accept")).toEqual(
      goes ? [{ peer_id: "42", fingerprint: FP_NEW, gesture: { kind: "shortcut" } }] : [],
    );
    if (!goes) expect(screen.getByText(t("callv.pin.hint"))).toBeTruthy();
    expect(bound("ArmBless")).toEqual([]);
  });

  it("a refused trust shows its sentence and Not now closes the sheet", async () => {
    const b = await sheet();
    fk.reset();
    fk.fail("call.pins.accept", { reason: "gesture_required" });
    fireEvent.keyDown(b, { key: "Enter", ctrlKey: true });
    await settle();
    expect(screen.getByText("Hold the button until the ring fills.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
