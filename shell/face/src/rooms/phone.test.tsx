import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rig, wbState, type Rig } from "../../test/handsRig";
import { FaceError, reasonText } from "../client/errors";
import type { WbAuditRow, WbDevice, WbSession } from "../contract.gen";
import { AuditLine } from "../phone/Activity";
import { PAIR_POLL_MS } from "../phone/Pairing";
import { RemoteBanner, resetBannerForTests } from "../phone/RemoteBanner";
import * as store from "../phone/store";
import { auditText, refusalText } from "../phone/words";
import * as hands from "../stores/hands";
import PhoneRoom from "./phone";
import { ROOMS } from "./registry";

let r: Rig;

const QR = "ZVK-WB.1." + "A".repeat(43) + "." + "b".repeat(43);
const SAS = ["🦊", "🚲", "🍋", "🎻"];

function device(over: Partial<WbDevice> = {}): WbDevice {
  return {
    device_id: "dev-1",
    label: "Pixel 8",
    platform: "android",
    paired_at: "2025-12-20T09:00:00Z",
    expires_at: "2026-01-19T09:00:00Z",
    drive: true,
    ...over,
  };
}

function session(over: Partial<WbSession> = {}): WbSession {
  return {
    sid: "s-1",
    name: "api work",
    kind: "claude",
    created_by: "laptop",
    auth: "subscription",
    watched: true,
    sandbox: "on",
    state: "working",
    since: "2026-01-01T00:00:00Z",
    repo_grant_id: "g-1",
    seat: true,
    ...over,
  };
}

interface World {
  state?: Record<string, unknown>;
  devices?: WbDevice[];
  sessions?: WbSession[];
  grants?: unknown[];
  asks?: unknown[];
  audit?: WbAuditRow[];
  tasks?: unknown[];
  unlock?: WbAuditRow[];
}

function world(w: World = {}): void {
  // The daemon counts the phones it lists.
  r.fk.always("wb.state", wbState({ paired: w.devices?.length ?? 0, ...w.state }));
  r.fk.always("wb.devices.list", { devices: w.devices ?? [] });
  r.fk.always("wb.presence.get", { awake: true, locked: false, active_recently: false, version: "1.0.0", link: "open" });
  r.fk.always("wb.sessions.list", { sessions: w.sessions ?? [] });
  r.fk.always("wb.repo.watch.list", { grants: w.grants ?? [], asks: w.asks ?? [] });
  r.fk.always("wb.audit.tail", { rows: w.audit ?? [], more: false });
  r.fk.always("wb.unlocksheet.get", { items: w.unlock ?? [] });
  r.fk.always("watch.task.list", { tasks: w.tasks ?? [], cards: [] });
}

async function mount(w: World = {}) {
  world(w);
  const view = render(<PhoneRoom window="rooms" />);
  // The room's parts read their own once phone use is known.
  await r.flush();
  await r.flush();
  return view;
}

function group(name: string): HTMLElement {
  return screen.getByRole("group", { name });
}

async function hold(button: HTMLElement): Promise<void> {
  fireEvent.pointerDown(button);
  await r.wait(800);
  await r.flush();
}

beforeEach(() => {
  r = rig("rooms", ["workbench", "watch_live", "hands"]);
  store.resetForTests();
  resetBannerForTests();
});
afterEach(() => r.done());

describe("the phone room", () => {
  it("is the rooms window's room \"phone\", loaded as its own chunk", () => {
    expect(ROOMS.find((d) => d.id === "phone")).toMatchObject({ windows: ["rooms"], title: "room.phone" });
  });

  it("reads phone use, the phones, presence, sessions, folder reads, activity, the unlock sheet and the tasks", async () => {
    await mount();
    for (const m of [
      "wb.state",
      "wb.devices.list",
      "wb.presence.get",
      "wb.sessions.list",
      "wb.repo.watch.list",
      "wb.audit.tail",
      "wb.unlocksheet.get",
      "watch.task.list",
    ])
      expect(r.sent(m), m).toHaveLength(1);
    expect(r.sent("wb.audit.tail")[0]!.params).toEqual({ limit: 50 });
  });

  // What the room leads with, in order, and what it leaves out, by whether a phone is paired.
  const SEES = "Your phone sees this computer as awake, unlocked.";
  const PAUSED = "Remote access is paused.";
  const GIVES = "Pair the Quivlets app on your phone to follow your Companion's sessions here, answer what they ask and type in them from anywhere.";
  it.each<[string, World, string[], string[]]>([
    [
      "nothing paired",
      { state: { enabled: true, paused: true, pause_reason: "restart" } },
      ["Pair a phone", "Phone use"],
      [SEES, PAUSED, "Your phones", "What your phone sees"],
    ],
    [
      "nothing paired, phone use off",
      { state: { paused: true, pause_reason: "restart" } },
      ["Pair a phone", "Phone use"],
      [SEES, PAUSED],
    ],
    [
      "a phone paired",
      { state: { enabled: true, paused: true, pause_reason: "restart" }, devices: [device()] },
      ["Phone use", "Pair a phone", "Your phones", "What your phone sees"],
      [GIVES, "No phone is paired with this computer."],
    ],
    [
      "a phone paired, phone use off",
      { state: { paused: true, pause_reason: "restart" }, devices: [device()] },
      ["Phone use", "Pair a phone", "Your phones", "What your phone sees"],
      [PAUSED, GIVES],
    ],
  ])("%s: the room's parts in order, and what it leaves out", async (_n, w, first, absent) => {
    await mount(w);
    const order = [...document.querySelectorAll(".phone-room > section")].map((e) => e.getAttribute("aria-label"));
    expect(order.slice(0, first.length)).toEqual(first);
    for (const text of absent) expect(screen.queryByText(text), text).toBeNull();
    const paired = (w.devices ?? []).length > 0;
    // Nothing paired: the pairing says what it gives, and its hold comes before every switch's.
    expect(!!screen.queryByText(GIVES)).toBe(!paired);
    expect(!!screen.queryByText(SEES)).toBe(paired);
    expect(!!screen.queryByText(PAUSED)).toBe(paired && w.state?.["enabled"] === true);
    const holds = screen.getAllByRole("button").filter((b) => b.classList.contains("hold-btn"));
    const pairAt = holds.findIndex((b) => b.textContent === "Pair a phone");
    expect(paired ? pairAt > 0 : pairAt === 0).toBe(true);
  });

  it("names each switch's hold with its row, so no two holds share a name", async () => {
    hands.grants.value = [{ grant_id: "g-1", path: "/home/ann/src/app", mode: "read", repo: true, search: false }];
    await mount({ devices: [device()] });
    const names = screen
      .getAllByRole("button")
      .filter((b) => b.classList.contains("hold-btn"))
      .map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(names).toEqual([
      "Hold to turn on: Let your phones use this computer",
      "Hold to turn on: Phones may type while this computer is locked",
      "Hold to turn on: Tell your Companion when you're away",
      "Hold to turn on: Auto mode for Companion sessions",
      "Pair a phone",
      "Hold to turn on: Run the agent without its sandbox here",
    ]);
    // Each name begins with the words the button shows.
    expect(screen.getAllByRole("button", { name: /^Hold to turn on: / }).every((b) => b.textContent === "Hold to turn on")).toBe(true);
  });

  it("says so where this build has no workbench", async () => {
    r.done();
    r = rig("rooms", ["hands"]);
    store.resetForTests();
    render(<PhoneRoom window="rooms" />);
    await r.flush();
    expect(screen.getByText("Phones can't reach this computer in this build.")).toBeTruthy();
    expect(r.fk.lines).toHaveLength(0);
  });
});

describe("the switches", () => {
  // Each widening switch: where it is, its hold's label, the call and subject it is armed with, the
  // params the hold sends, and what the world looks like before.
  const holds: Array<[string, "group" | "region", string, string, string, Record<string, unknown>, World]> = [
    ["Let your phones use this computer", "group", "Hold to turn on: Let your phones use this computer", "wb.enable", "enable", {}, {}],
    ["Phones may type while this computer is locked", "group", "Hold to turn on: Phones may type while this computer is locked", "wb.lockpolicy.set", "lockpolicy", { drive_while_locked: true }, {}],
    ["Tell your Companion when you're away", "group", "Hold to turn on: Tell your Companion when you're away", "wb.awayhint.set", "awayhint", { away_hint: true }, {}],
    ["Auto mode for Companion sessions", "group", "Hold to turn on: Auto mode for Companion sessions", "wb.automode.set", "automode", { auto_mode: true }, {}],
    ["Remote access is paused.", "group", "Hold to resume", "wb.resume", "resume", {}, { state: { enabled: true, paused: true, pause_reason: "tray", paired: 1 } }],
    ["Run the agent without its sandbox here", "group", "Hold to turn on: Run the agent without its sandbox here", "wb.sandbox.optout", "g-1", { repo_grant_id: "g-1", optout: true }, {}],
    ["Pair a phone", "region", "Pair a phone", "wb.pair.open", "pair", {}, {}],
    ["Your phones", "region", "Hold to keep paired", "wb.devices.reconfirm", "dev-1", { device_id: "dev-1" }, { devices: [device({ expires_at: "2026-01-05T00:00:00Z" })] }],
    ["What your Companion may reach", "region", "Open a seat for 1 hour", "wb.seat.open", "s-1", { sid: "s-1", ttl_s: 3600 }, { sessions: [session()] }],
  ];

  it.each(holds)("%s: its hold is without the shortcut, armed for its subject, disarmed when the room goes", async (where, role, name, method, subject, params, w) => {
    hands.grants.value = [{ grant_id: "g-1", path: "/home/ann/src/app", mode: "read", repo: true, search: false }];
    r.fk.always(method, method === "wb.pair.open" ? { pair_id: "pr-1", qr: QR, expires_in_s: 120 } : {});
    const view = await mount(w);
    const b = within(screen.getByRole(role, { name: where })).getByRole("button", { name });
    expect(r.arms()).toContainEqual(expect.objectContaining({ window: "rooms", method, subject, shortcut: false }));
    // A click, the keyboard and the shortcut approve nothing.
    fireEvent.click(b);
    b.focus();
    fireEvent.keyDown(b, { key: "Enter", ctrlKey: true });
    fireEvent.keyDown(b, { key: " " });
    await r.wait(1000);
    expect(r.sent(method)).toHaveLength(0);
    expect(r.arms().filter((a) => a["method"] === method).every((a) => a["shortcut"] === false)).toBe(true);
    // Let go early: nothing.
    fireEvent.pointerDown(b);
    await r.wait(500);
    fireEvent.pointerUp(b);
    await r.wait(1000);
    expect(r.sent(method)).toHaveLength(0);
    await hold(b);
    expect(r.sent(method).map((l) => l.params)).toEqual([params]);
    view.unmount();
    await r.flush();
    expect(r.disarms()).toContainEqual(["rooms", method, subject]);
  });

  const offs: Array<[string, string, Record<string, unknown>, Record<string, unknown>, unknown]> = [
    ["Let your phones use this computer", "wb.disable", {}, { enabled: true }, { enabled: false }],
    ["Phones may type while this computer is locked", "wb.lockpolicy.set", { drive_while_locked: false }, { drive_while_locked: true }, { drive_while_locked: false }],
    ["Tell your Companion when you're away", "wb.awayhint.set", { away_hint: false }, { away_hint: true }, { away_hint: false }],
    ["Auto mode for Companion sessions", "wb.automode.set", { auto_mode: false }, { auto_mode: true }, { auto_mode: false }],
  ];

  it.each(offs)("%s turns off with a click (%s)", async (where, method, params, on, answer) => {
    r.fk.answer(method, answer);
    await mount({ state: on });
    const g = group(where);
    expect(within(g).getByText("On")).toBeTruthy();
    fireEvent.click(within(g).getByRole("button", { name: "Turn off" }));
    await r.flush();
    expect(r.sent(method).map((l) => l.params)).toEqual([params]);
    expect(within(g).getByText("Off")).toBeTruthy();
    expect(within(g).getByRole("button", { name: `Hold to turn on: ${where}` })).toBeTruthy();
  });

  it("the sandbox goes back on with a click, and reads off where a session of the folder runs without it", async () => {
    hands.grants.value = [{ grant_id: "g-1", path: "/home/ann/src/app", mode: "read", repo: true, search: false }];
    r.fk.answer("wb.sandbox.optout", { repo_grant_id: "g-1", sandbox: "on" });
    await mount({ sessions: [session({ sandbox: "off" })] });
    const g = group("Run the agent without its sandbox here");
    expect(within(g).getByText("On")).toBeTruthy();
    fireEvent.click(within(g).getByRole("button", { name: "Turn off" }));
    await r.flush();
    expect(r.sent("wb.sandbox.optout").map((l) => l.params)).toEqual([{ repo_grant_id: "g-1", optout: false }]);
    expect(within(g).getByText("Off")).toBeTruthy();
  });

  it("phone use on by a hold reads the state again, which lifts the pause", async () => {
    await mount({ state: { paused: true, pause_reason: "restart" }, devices: [device()] });
    r.fk.answer("wb.enable", { enabled: true });
    r.fk.always("wb.state", wbState({ enabled: true, paired: 1 }));
    await hold(within(group("Let your phones use this computer")).getByRole("button", { name: "Hold to turn on: Let your phones use this computer" }));
    expect(r.sent("wb.state")).toHaveLength(2);
    expect(screen.queryByText("Remote access is paused.")).toBeNull();
    expect(within(group("Let your phones use this computer")).getByText("On")).toBeTruthy();
  });

  it("follows wb.paused", async () => {
    await mount({ state: { enabled: true }, devices: [device()] });
    expect(screen.queryByText("Remote access is paused.")).toBeNull();
    r.fk.event("wb.paused", { paused: true, reason: "esc", scope: "all" });
    await r.flush();
    expect(screen.getByRole("button", { name: "Hold to resume" })).toBeTruthy();
    r.fk.event("wb.paused", { paused: false, reason: "other", scope: "workbench" });
    await r.flush();
    expect(screen.queryByRole("button", { name: "Hold to resume" })).toBeNull();
  });
});

describe("pairing", () => {
  // jsdom draws nothing: each case says what the canvas gives, none by default.
  let canvas: ((text: string) => number) | null = null;
  beforeEach(() => {
    canvas = null;
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => {
      if (!canvas) return null;
      let drawn = "";
      const draw = canvas;
      return {
        font: "",
        textBaseline: "",
        fillStyle: "",
        clearRect: () => {},
        fillText: (text: string) => void (drawn = text),
        getImageData: () => ({ data: new Uint8ClampedArray(16).fill(draw(drawn)) }),
      } as never;
    });
  });
  async function openSheet(w: World = {}) {
    r.fk.answer("wb.pair.open", { pair_id: "pr-1", qr: QR, expires_in_s: 120 });
    await mount(w);
    await hold(screen.getByRole("button", { name: "Pair a phone" }));
    return screen.getByRole("dialog", { name: "Pair a phone" });
  }
  const statusCalls = () => r.sent("wb.pair.status").length;

  it("shows the code as a picture named \"Pairing code\", never its text, with the seconds left", async () => {
    const sheet = await openSheet();
    expect(within(sheet).getByRole("img", { name: "Pairing code" })).toBeTruthy();
    expect(within(sheet).getByText("Scan this with the Quivlets app on your phone")).toBeTruthy();
    expect(within(sheet).getByText("The code works for 120 more seconds.")).toBeTruthy();
    expect(document.body.innerHTML).not.toContain(QR);
    expect(document.body.innerHTML).not.toContain("A".repeat(43));
    expect(r.fk.logs.join("\n")).not.toContain("A".repeat(43));
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "waiting" });
    await r.wait(PAIR_POLL_MS);
    expect(within(sheet).getByText("The code works for 119 more seconds.")).toBeTruthy();
  });

  it("reads the status once a second while open, and not after it settled or closed", async () => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "waiting" });
    await openSheet();
    expect(statusCalls()).toBe(0);
    for (let i = 1; i <= 3; i++) {
      await r.wait(PAIR_POLL_MS);
      expect(statusCalls()).toBe(i);
    }
    expect(r.sent("wb.pair.status")[0]!.params).toEqual({ pair_id: "pr-1" });
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "confirmed", device_label: "Pixel 8" });
    await r.wait(PAIR_POLL_MS);
    expect(screen.getByText("Pixel 8")).toBeTruthy();
    expect(screen.getByRole("dialog").textContent).toContain("Paired with Pixel 8. Phone use is on.");
    await r.wait(5 * PAIR_POLL_MS);
    expect(statusCalls()).toBe(4);
    // The phones and phone use are read again.
    expect(r.sent("wb.devices.list")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await r.flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Pair a phone" })).toBeTruthy();
  });

  it("follows the phone's scan and its emoji, and confirms them with a hold armed for the pair id", async () => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "scanned" });
    const sheet = await openSheet();
    r.fk.event("wb.pair.request", { pair_id: "pr-other", device_label: "Not mine", platform: "ios" });
    r.fk.event("wb.pair.request", { pair_id: "pr-1", device_label: "Pixel 8", platform: "android" });
    await r.flush();
    expect(sheet.textContent).toContain("Pixel 8 (Android) scanned the code");
    expect(sheet.textContent).not.toContain("Not mine");
    expect(within(sheet).queryByRole("img", { name: "Pairing code" })).toBeNull();
    r.fk.event("wb.pair.sas", { pair_id: "pr-1", sas: SAS });
    await r.flush();
    // A status read that answers an older word takes nothing back.
    await r.wait(PAIR_POLL_MS);
    const emoji = within(sheet).getByRole("list", { name: "The four emoji" });
    expect(within(emoji).getAllByRole("listitem").map((li) => li.textContent)).toEqual(SAS);
    expect(within(sheet).getByText("Do these four match your phone?")).toBeTruthy();
    const confirm = within(sheet).getByRole("button", { name: "Hold to confirm" });
    expect(r.arms()).toContainEqual(expect.objectContaining({ method: "wb.pair.confirm", subject: "pr-1", shortcut: false }));
    fireEvent.click(confirm);
    fireEvent.keyDown(confirm, { key: "Enter", ctrlKey: true });
    await r.flush();
    expect(r.sent("wb.pair.confirm")).toHaveLength(0);
    r.fk.answer("wb.pair.confirm", { device: device() });
    await hold(confirm);
    expect(r.sent("wb.pair.confirm").map((l) => l.params)).toEqual([{ pair_id: "pr-1" }]);
    expect(sheet.textContent).toContain("Paired with Pixel 8. Phone use is on.");
    expect(r.disarms()).toContainEqual(["rooms", "wb.pair.confirm", "pr-1"]);
  });

  it.each<[string, ((text: string) => number) | null, boolean]>([
    ["no emoji font: every emoji is the missing glyph", () => 7, true],
    ["an emoji font", (text) => (text === "\u{10FFFD}" ? 7 : 9), false],
    ["nothing drawn at all", () => 0, true],
    ["no canvas to tell", null, false],
  ])("%s", async (_name, draw, warned) => {
    canvas = draw;
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "sas", sas: SAS });
    const sheet = await openSheet();
    await r.wait(PAIR_POLL_MS);
    const text = "This computer can't draw these emoji, so they can't be compared.";
    expect(sheet.textContent!.includes(text)).toBe(warned);
    expect(within(sheet).getByRole("button", { name: "Hold to confirm" })).toBeTruthy();
  });

  it("a scan's event that comes after the status read the emoji still names the phone's kind", async () => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "sas", sas: SAS, device_label: "Pixel 8" });
    const sheet = await openSheet();
    await r.wait(PAIR_POLL_MS);
    expect(sheet.textContent).toContain("Pixel 8 scanned the code");
    r.fk.event("wb.pair.request", { pair_id: "pr-1", device_label: "Pixel 8", platform: "android" });
    await r.flush();
    expect(sheet.textContent).toContain("Pixel 8 (Android) scanned the code");
    expect(sheet.textContent).toContain("Do these four match your phone?");
  });

  // The sheet after the status reads each state.
  const states: Array<[string, Record<string, unknown>, string]> = [
    ["scanned", { state: "scanned" }, "A phone scanned the code"],
    ["sas", { state: "sas", sas: SAS, device_label: "Pixel 8" }, "Do these four match your phone?"],
    ["confirmed", { state: "confirmed", device_label: "Pixel 8" }, "Paired with Pixel 8. Phone use is on."],
    ["expired", { state: "expired" }, "The code expired. Pair again."],
    ["cancelled", { state: "cancelled" }, "Pairing was cancelled."],
    ["failed: key_mismatch", { state: "failed", problem: { reason: "key_mismatch", message: "x", retryable: false } }, "The four emoji didn't match, so the phone wasn't paired."],
    ["failed: proof_failed", { state: "failed", problem: { reason: "proof_failed", message: "x", retryable: false } }, "The phone couldn't prove it runs the Quivlets app, so it wasn't paired."],
    ["failed: internal", { state: "failed", problem: { reason: "internal", message: "x", retryable: false } }, reasonText("internal")],
  ];

  it.each(states)("status %s", async (_name, answer, text) => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", ...answer });
    const sheet = await openSheet();
    await r.wait(PAIR_POLL_MS);
    expect(sheet.textContent).toContain(text);
    const settled = ["confirmed", "expired", "cancelled", "failed"].includes(String(answer["state"]));
    expect(within(sheet).queryByRole("button", { name: "Done" }) !== null).toBe(settled);
    await r.wait(3 * PAIR_POLL_MS);
    expect(statusCalls()).toBe(settled ? 1 : 4);
  });

  it("a pairing the daemon no longer has reads as expired", async () => {
    r.fk.fail("wb.pair.status", { reason: "not_found" });
    const sheet = await openSheet();
    await r.wait(PAIR_POLL_MS);
    expect(sheet.textContent).toContain("The code expired. Pair again.");
    await r.wait(3 * PAIR_POLL_MS);
    expect(statusCalls()).toBe(1);
  });

  it.each([
    ["They don't match", "Pairing was cancelled."],
    ["Cancel", null],
  ])("%s cancels the pairing", async (name, text) => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "sas", sas: SAS });
    r.fk.always("wb.pair.cancel", {});
    await openSheet();
    await r.wait(PAIR_POLL_MS);
    fireEvent.click(screen.getByRole("button", { name }));
    await r.flush();
    expect(r.sent("wb.pair.cancel").map((l) => l.params)).toEqual([{ pair_id: "pr-1" }]);
    if (text) expect(screen.getByRole("dialog").textContent).toContain(text);
    else expect(screen.queryByRole("dialog")).toBeNull();
    const before = statusCalls();
    await r.wait(3 * PAIR_POLL_MS);
    expect(statusCalls()).toBe(before);
  });

  it("leaving the room with the sheet open ends the pairing and its reading", async () => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "waiting" });
    r.fk.always("wb.pair.cancel", {});
    r.fk.answer("wb.pair.open", { pair_id: "pr-1", qr: QR, expires_in_s: 120 });
    const view = await mount();
    await hold(screen.getByRole("button", { name: "Pair a phone" }));
    view.unmount();
    await r.flush();
    expect(r.sent("wb.pair.cancel").map((l) => l.params)).toEqual([{ pair_id: "pr-1" }]);
    await r.wait(3 * PAIR_POLL_MS);
    expect(statusCalls()).toBe(0);
  });

  it("the reading stops while the link is down and goes on when it is back", async () => {
    r.fk.always("wb.pair.status", { pair_id: "pr-1", state: "waiting" });
    await openSheet();
    await r.wait(PAIR_POLL_MS);
    expect(statusCalls()).toBe(1);
    act(() => r.fk.emit("node:link", "down"));
    await r.wait(5 * PAIR_POLL_MS);
    expect(statusCalls()).toBe(1);
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
    act(() => r.fk.emit("node:link", "up"));
    await r.wait(PAIR_POLL_MS);
    expect(statusCalls()).toBe(2);
  });
});

describe("reasons to sentences", () => {
  const problem = (reason: string, more: { retryable?: boolean; args?: Record<string, unknown> } = {}) =>
    new FaceError("problem", "x", { reason, ...more });
  const table: Array<[string, FaceError, string]> = [
    ["wb.enable", problem("gesture_required"), "Do this at this computer with your own hold."],
    ["wb.pair.open", problem("relay_off"), "Phones can't reach this computer in this build."],
    ["wb.pair.open", problem("invalid_state"), "Eight phones are paired already; remove one first."],
    ["wb.pair.open", problem("busy", { retryable: true }), "A pairing is already open."],
    ["wb.pair.confirm", problem("invalid_state"), "The phone hasn't shown its four emoji yet."],
    ["wb.pair.confirm", problem("invalid_state", { retryable: true }), "Your yes is recorded; confirm on your phone too."],
    ["wb.devices.revoke", problem("not_found"), "That phone isn't paired any more."],
    ["wb.devices.reconfirm", problem("not_found"), "That phone isn't paired any more."],
    ["wb.seat.open", problem("not_found"), "That session has ended."],
    ["wb.seat.open", problem("invalid_state", { args: { why: "not_seat_session" } }), "Start this one as a seat session to open a seat."],
    ["wb.seat.open", problem("invalid_state", { args: { why: "not_enabled" } }), "Turn phone use on first."],
    ["wb.seat.open", problem("invalid_state", { args: { why: "paused" } }), "Remote access is paused. Resume it first."],
    ["wb.repo.watch.set", problem("workbench_off"), "Turn phone use on first."],
    ["wb.sandbox.optout", problem("not_found"), "That folder isn't shared as a code folder any more."],
    ["wb.enable", problem("peer_not_trusted"), "Only the Quivlets app can do this."],
    // Where the room has nothing plainer, the reason's own sentence.
    ["wb.disable", problem("internal"), reasonText("internal")],
    ["wb.pair.cancel", problem("busy"), reasonText("busy")],
  ];

  it.each(table.map(([m, e, text]) => [m, `${e.reason}${e.retryable ? " (retryable)" : ""}${e.args ? " " + JSON.stringify(e.args) : ""}`, e, text] as const))("%s refused %s", (method, _why, e, text) => {
    expect(refusalText(method, e)).toBe(text);
  });

  it.each([
    ["relay_off", "Phones can't reach this computer in this build."],
    ["gesture_required", "Do this at this computer with your own hold."],
    ["invalid_state", "Eight phones are paired already; remove one first."],
  ])("a pairing refused %s says so beside its hold", async (reason, text) => {
    r.fk.fail("wb.pair.open", { reason });
    await mount();
    await hold(screen.getByRole("button", { name: "Pair a phone" }));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the phones", () => {
  it("lists each phone with its platform, pairing date, scope and last connection", async () => {
    await mount({
      devices: [
        device({ last_attach_at: "2026-01-01T00:00:00Z" }),
        device({ device_id: "dev-2", label: "‮Ann's iPhone", platform: "ios", drive: false }),
      ],
    });
    const phones = screen.getByRole("region", { name: "Your phones" });
    const rows = within(phones).getAllByRole("listitem");
    expect(rows).toHaveLength(2);
    expect(rows[0]!.textContent).toContain("Android");
    expect(rows[0]!.textContent).toContain("Paired 20 December 2025");
    expect(rows[0]!.textContent).toContain("Can type and answer");
    expect(rows[0]!.textContent).toContain("Last seen");
    expect(rows[1]!.textContent).toContain("iPhone");
    expect(rows[1]!.textContent).toContain("Can watch");
    expect(rows[1]!.textContent).toContain("Not connected yet");
    // A label is text, isolated from the sentence around it.
    expect(rows[1]!.querySelector("bdi")!.textContent).toBe("‮Ann's iPhone");
    // Neither pairing is in its last seven days.
    expect(within(phones).queryByRole("button", { name: "Hold to keep paired" })).toBeNull();
  });

  it("asks to keep a pairing in its last seven days, and takes the new expiry", async () => {
    r.fk.answer("wb.devices.reconfirm", { device: device({ expires_at: "2026-01-31T00:00:00Z" }) });
    await mount({ devices: [device({ expires_at: "2026-01-08T00:00:00Z" })] });
    expect(screen.getByText("Confirm by 8 January")).toBeTruthy();
    await hold(screen.getByRole("button", { name: "Hold to keep paired" }));
    expect(r.sent("wb.devices.reconfirm").map((l) => l.params)).toEqual([{ device_id: "dev-1" }]);
    expect(screen.queryByText("Confirm by 8 January")).toBeNull();
  });

  it("Remove asks first, then revokes without a hold", async () => {
    r.fk.answer("wb.devices.revoke", {});
    await mount({ devices: [device()] });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(screen.getByText("Remove", { exact: false, selector: "p" }).textContent).toBe(
      "Remove Pixel 8? It can't reach this computer until you pair it again.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(r.sent("wb.devices.revoke")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    r.fk.always("wb.devices.list", { devices: [] });
    fireEvent.click(screen.getByRole("button", { name: "Remove phone" }));
    await r.flush();
    expect(r.sent("wb.devices.revoke").map((l) => l.params)).toEqual([{ device_id: "dev-1" }]);
    expect(screen.getByText("No phone is paired with this computer.")).toBeTruthy();
  });

  it("a refused removal says why and keeps the phone", async () => {
    r.fk.fail("wb.devices.revoke", { reason: "not_found" });
    await mount({ devices: [device()] });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove phone" }));
    await r.flush();
    expect(screen.getByText("That phone isn't paired any more.")).toBeTruthy();
  });
});

describe("the connected banner", () => {
  it.each([
    [true, "Pixel 8 is connected and can type in your sessions"],
    [false, "Pixel 8 is connected and can watch your sessions"],
  ])("drive %s: says which phone and what it can do, until it goes", async (drive, text) => {
    render(<RemoteBanner />);
    await r.flush();
    expect(screen.queryByRole("status")).toBeNull();
    r.fk.event("wb.remote.attached", { device: device({ drive }), since: "2026-01-01T00:00:00Z" });
    await r.flush();
    const banner = screen.getByRole("status");
    expect(banner.textContent).toBe(text);
    // Nothing on it closes it.
    expect(within(banner).queryByRole("button")).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("status").textContent).toBe(text);
    r.fk.always("wb.state", wbState({ remote_attached: 0 }));
    r.fk.event("wb.remote.detached", { device_id: "dev-1", reason: "disconnect" });
    await r.flush();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("a phone connected before the page started shows by the workbench's count", async () => {
    r.fk.always("wb.state", wbState({ remote_attached: 1 }));
    render(<RemoteBanner />);
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe("A phone is connected to your sessions");
  });
});

describe("the Companion's reach", () => {
  it("a seat opens for the length chosen and closes with a click", async () => {
    r.fk.answer("wb.seat.open", { seat_id: "seat-1", expires_at: "2026-01-01T02:00:00Z" });
    r.fk.answer("wb.seat.close", {});
    await mount({ sessions: [session()] });
    fireEvent.change(screen.getByLabelText("Seat length"), { target: { value: "7200" } });
    await hold(screen.getByRole("button", { name: "Open a seat for 2 hours" }));
    expect(r.sent("wb.seat.open").map((l) => l.params)).toEqual([{ sid: "s-1", ttl_s: 7200 }]);
    expect(screen.getByText(/^Seat open until \d\d:\d\d$/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close the seat" }));
    await r.flush();
    expect(r.sent("wb.seat.close").map((l) => l.params)).toEqual([{ seat_id: "seat-1" }]);
    expect(screen.getByRole("button", { name: "Open a seat for 2 hours" })).toBeTruthy();
  });

  it("a session's watch level widens by a hold armed for the session, and goes off with a click", async () => {
    r.fk.answer("wb.watch.set", { sid: "s-1", level: "L2", expires_at: "2026-01-02T00:00:00Z" });
    await mount({ sessions: [session({ seat: false })] });
    const pick = screen.getByLabelText("Your Companion can see this session");
    expect(screen.queryByRole("button", { name: "Hold to allow" })).toBeNull();
    fireEvent.change(pick, { target: { value: "L2" } });
    fireEvent.change(screen.getByLabelText("For how long"), { target: { value: "86400" } });
    const b = screen.getByRole("button", { name: "Hold to allow" });
    await r.flush();
    expect(r.arms()).toContainEqual(expect.objectContaining({ method: "wb.watch.set", subject: "s-1", shortcut: false }));
    fireEvent.click(b);
    await r.flush();
    expect(r.sent("wb.watch.set")).toHaveLength(0);
    await hold(b);
    expect(r.sent("wb.watch.set").map((l) => l.params)).toEqual([{ sid: "s-1", level: "L2", ttl_s: 86400 }]);
    expect(screen.getByText(/^Recent text until \d\d:\d\d$/)).toBeTruthy();
    r.fk.answer("wb.watch.set", { sid: "s-1", level: "off" });
    fireEvent.change(screen.getByLabelText("Your Companion can see this session"), { target: { value: "off" } });
    await r.flush();
    expect(r.sent("wb.watch.set").at(-1)!.params).toEqual({ sid: "s-1", level: "off", ttl_s: 3600 });
    expect(screen.queryByText(/until/)).toBeNull();
  });

  it("a folder's read: the Companion's ask is shown and picked, a hold allows it", async () => {
    hands.grants.value = [{ grant_id: "g-1", path: "/home/ann/src/app", mode: "read", repo: true, search: false }];
    r.fk.answer("wb.repo.watch.set", { repo_grant_id: "g-1", level: "L2", expires_at: "2026-01-01T01:00:00Z" });
    await mount({ asks: [{ repo_grant_id: "g-1", level: "L2" }] });
    // The folder as the workbench writes it: home as ~, isolated as text.
    expect(document.querySelector(".phone-folder-path bdi")?.textContent).toBe("~/src/app");
    expect(screen.getByText("Your Companion asks to read", { exact: false }).textContent).toBe(
      "Your Companion asks to read app: Recent text",
    );
    expect((screen.getByLabelText("Let your Companion read sessions here") as HTMLSelectElement).value).toBe("L2");
    await hold(screen.getByRole("button", { name: "Hold to allow" }));
    expect(r.sent("wb.repo.watch.set").map((l) => l.params)).toEqual([{ repo_grant_id: "g-1", level: "L2", ttl_s: 3600 }]);
    expect(screen.queryByText("Your Companion asks to read", { exact: false })).toBeNull();
    r.fk.always("wb.repo.watch.list", { grants: [], asks: [] });
    r.fk.event("wb.repo.watch", { repo_grant_id: "g-1", level: "off", reason: "expired" });
    await r.flush();
    expect(r.sent("wb.repo.watch.list")).toHaveLength(2);
  });
});

describe("activity and the unlock sheet", () => {
  const typed: WbAuditRow = { at: "2026-01-01T10:42:00", event: "typed", actor: "phone", device_label: "Pixel 8", bytes: 12, while_locked: true };

  // The words, and the phone's label isolated as text wherever the row names it.
  it.each<[WbAuditRow, string, string[]]>([
    [typed, "10:42 Pixel 8 typed 12 characters, while this computer was locked", ["Pixel 8"]],
    [{ at: "2026-01-01T09:05:00", event: "pair", actor: "laptop" }, "09:05 You paired a phone", []],
    [{ at: "2026-01-01T09:05:00", event: "answered", actor: "hook", approved_elsewhere: true }, "09:05 The agent answered a prompt, and it ran without your answer", []],
    [{ at: "2025-12-30T09:05:00", event: "attach", actor: "phone" }, "30 December 2025 09:05 Your phone connected", []],
    [{ at: "2026-01-01T09:05:00", event: "detach", actor: "system", device_label: "Pixel 8" }, "09:05 Pixel 8 disconnected", ["Pixel 8"]],
    [{ at: "2026-01-01T09:05:00", event: "revoke", actor: "laptop", device_label: "Pixel 8" }, "09:05 You removed Pixel 8", ["Pixel 8"]],
    [{ at: "2026-01-01T09:05:00", event: "typed", actor: "companion_release" }, "09:05 Your Companion typed in a session", []],
    [
      { at: "2026-01-01T09:05:00", event: "pair", actor: "phone", device_label: "\u202eהטלפון <b>1</b>" },
      "09:05 \u202eהטלפון <b>1</b> paired \u202eהטלפון <b>1</b>",
      ["\u202eהטלפון <b>1</b>", "\u202eהטלפון <b>1</b>"],
    ],
    [{ at: "2026-01-01T09:05:00", event: "typed", actor: "laptop", device_label: "Pixel 8", bytes: 1 }, "09:05 You typed 1 character", []],
  ])("%o in words", (row, text, isolated) => {
    const now = Date.parse("2026-01-01T12:00:00");
    expect(auditText(row, now)).toBe(text);
    const { container } = render(<AuditLine row={row} now={now} />);
    expect(container.textContent).toBe(text);
    expect([...container.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(isolated);
    expect(container.querySelector("b")).toBeNull();
  });

  it("the activity is read 50 rows at a time in a windowed list", async () => {
    const rows = Array.from({ length: 50 }, (_, i) => ({ ...typed, at: `2026-01-01T10:${String(59 - i).padStart(2, "0")}:00` }));
    world({});
    r.fk.answer("wb.audit.tail", { rows, more: true });
    render(<PhoneRoom window="rooms" />);
    await r.flush();
    await r.flush();
    const list = screen.getByRole("list", { name: "Activity" });
    expect(within(list).getAllByRole("listitem").length).toBeGreaterThan(0);
    r.fk.answer("wb.audit.tail", { rows: [{ ...typed, at: "2026-01-01T09:00:00" }], more: false });
    fireEvent.click(screen.getByRole("button", { name: "Show earlier" }));
    await r.flush();
    expect(r.sent("wb.audit.tail").map((l) => l.params)).toEqual([{ limit: 50 }, { limit: 50, before: "2026-01-01T10:10:00" }]);
    expect(screen.queryByRole("button", { name: "Show earlier" })).toBeNull();
  });

  it("the newest page is read again when a phone comes or goes", async () => {
    await mount();
    expect(r.sent("wb.audit.tail")).toHaveLength(1);
    r.fk.event("wb.remote.attached", { device: device(), since: "2026-01-01T00:00:00Z" });
    r.fk.event("wb.remote.detached", { device_id: "dev-1", reason: "lock" });
    await r.flush();
    expect(r.sent("wb.audit.tail").map((l) => l.params)).toEqual([{ limit: 50 }, { limit: 50 }, { limit: 50 }]);
    // The phones' last connection is read again too.
    expect(r.sent("wb.devices.list")).toHaveLength(3);
  });

  it("follows what the phones see", async () => {
    await mount({ state: { paired: 1 } });
    r.fk.event("wb.presence", { awake: false, locked: true, active_recently: false, version: "1.0.0", link: "closed" });
    await r.flush();
    expect(screen.getByText("Your phone sees this computer as asleep, locked.")).toBeTruthy();
    expect(screen.getByText("Your phones can't reach it right now.")).toBeTruthy();
  });

  it("the sheet after an unlock stays until Done", async () => {
    await mount();
    expect(screen.queryByRole("dialog")).toBeNull();
    r.fk.always("wb.unlocksheet.get", { items: [typed], since: "2026-01-01T10:30:00" });
    r.fk.event("wb.unlocksheet", { count: 1, since: "2026-01-01T10:30:00" });
    await r.flush();
    const sheet = screen.getByRole("dialog", { name: "While your screen was locked" });
    expect(sheet.textContent).toContain("Pixel 8 typed 12 characters, while this computer was locked");
    fireEvent.keyDown(sheet, { key: "Escape" });
    fireEvent.click(sheet.parentElement!);
    expect(screen.getByRole("dialog")).toBeTruthy();
    r.fk.answer("wb.unlocksheet.dismiss", {});
    fireEvent.click(within(sheet).getByRole("button", { name: "Done" }));
    await r.flush();
    expect(r.sent("wb.unlocksheet.dismiss")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("browser tasks", () => {
  const task = (over: Record<string, unknown> = {}) => ({
    task_id: "t-1",
    state: "running",
    goal: "Find a train to Leeds",
    allow: ["trains.example", "tickets.example"],
    origin: "laptop",
    since: "2026-01-01T00:00:00Z",
    viewers: 0,
    ...over,
  });

  it.each<[Record<string, unknown>, string | null, string]>([
    [{ state: "card", card_id: "c", card_digest: "d".repeat(64), expires_at: "2026-01-01T00:10:00Z" }, null, "Waiting for your approval"],
    [{ state: "running" }, null, "Working"],
    [{ state: "checkpoint", card_id: "c", card_digest: "d".repeat(64), expires_at: "2026-01-01T00:10:00Z" }, null, "Waiting at a step"],
    [{ state: "running" }, "handover", "Your phone is asked for a code"],
    [{ state: "taken_over" }, "takeover", "Your phone is driving"],
    [{ state: "ended", ended_reason: "stopped_phone" }, null, "Ended: stopped on your phone"],
  ])("%o reads in words", async (over, extra, text) => {
    await mount({ tasks: [task(over)] });
    if (extra === "handover")
      r.fk.event("watch.handover", { task_id: "t-1", state: "open", mask: { mask_id: "m", kind: "otp", x: 0, y: 0, w: 1, h: 1 } });
    if (extra === "takeover") r.fk.event("watch.takeover", { task_id: "t-1", takeover_id: "k", state: "granted" });
    await r.flush();
    const row = within(screen.getByRole("region", { name: "Browser tasks" })).getByRole("listitem");
    expect(within(row).getByRole("status").textContent).toBe(text);
    expect(within(row).queryByRole("button", { name: "Stop this task" }) === null).toBe(over["state"] === "ended");
  });

  it("follows the task, its viewers and captions, and stops it from here", async () => {
    await mount({ tasks: [task()] });
    expect(screen.getByText("Find a train to Leeds")).toBeTruthy();
    expect(screen.getByText("trains.example")).toBeTruthy();
    r.fk.event("watch.task", { task: task({ viewers: 1 }) });
    r.fk.event("watch.captions", { task_id: "t-1", seq: 2, text: "Picked the 9:10 train" });
    r.fk.event("watch.captions", { task_id: "t-1", seq: 1, text: "Opened the timetable" });
    r.fk.event("watch.captions", { task_id: "t-1", seq: 1, text: "Opened the timetable" });
    await r.flush();
    expect(screen.getByText("Watched on 1 phone")).toBeTruthy();
    const caps = screen.getByRole("list", { name: "What your Companion did" });
    expect(within(caps).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Opened the timetable", "Picked the 9:10 train"]);
    r.fk.answer("watch.stop", { task: task({ state: "ended", ended_reason: "stopped_laptop" }) });
    fireEvent.click(screen.getByRole("button", { name: "Stop this task" }));
    await r.flush();
    expect(r.sent("watch.stop").map((l) => l.params)).toEqual([{ task_id: "t-1", reason: "laptop" }]);
    expect(screen.getByText("Ended: stopped on this computer")).toBeTruthy();
  });

  it("is not shown without the feature", async () => {
    r.done();
    r = rig("rooms", ["workbench"]);
    store.resetForTests();
    await mount();
    expect(screen.queryByRole("region", { name: "Browser tasks" })).toBeNull();
    expect(r.sent("watch.task.list")).toHaveLength(0);
  });
});

describe("link down", () => {
  it("refuses at once, disarms every hold, and reads everything again when the link is back", async () => {
    await mount({ state: { enabled: true }, devices: [device()] });
    const armedBefore = r.arms().length;
    expect(armedBefore).toBeGreaterThan(0);
    act(() => r.fk.emit("node:link", "down"));
    await r.flush();
    for (const b of screen.getAllByRole("button")) {
      if (b.closest("[role=dialog]")) continue;
      expect(b.hasAttribute("disabled"), b.textContent ?? "").toBe(true);
    }
    for (const a of r.arms()) expect(r.disarms()).toContainEqual(["rooms", a["method"], a["subject"]]);
    const sent = r.fk.lines.length;
    fireEvent.click(screen.getByRole("button", { name: "Turn off" }));
    await r.flush();
    expect(r.fk.lines.length).toBe(sent);
    act(() => r.fk.emit("node:link", "up"));
    await r.flush();
    for (const m of ["wb.state", "wb.devices.list", "wb.sessions.list", "wb.audit.tail", "watch.task.list"])
      expect(r.sent(m), m).toHaveLength(2);
    expect(r.arms().length).toBeGreaterThan(armedBefore);
  });
});
