import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import { reasonText } from "../client/errors";
import type { Feature, Methods } from "../contract.gen";
import { Frame, readyOnce } from "../main";
import { loadCanvasParts } from "./Immersive";
import { ROOMS, setRoomsForTests, type RoomDef } from "../rooms/registry";
import { startStores } from "../stores/index";
import { resetBless } from "../ui/bless";
import { resetCallsForTests } from "../stores/calls";
import { resetKeySheetForTests } from "../account/KeyBanner";
import { resetComposerForTests } from "../chat/Composer";
import { resetLinkForTests } from "../stores/link";
import { parseRoute, setPageWindow, type Route, type WindowName } from "../client/route";

type Status = Methods["status.get"]["result"];

function statusOf(over: {
  auth?: Status["auth"];
  droplet?: Partial<Status["droplet"]>;
  hands?: Partial<NonNullable<Status["hands"]>>;
  queued?: number;
  drafts?: number;
}): Status {
  return {
    contract: "0.2.3",
    daemon_version: "0.1.0",
    build: "test",
    network: "online",
    auth: over.auth ?? { state: "signed_in", atom: { id: "7", name: "Asha" } },
    droplet: { state: "connected", secure: true, ...over.droplet },
    presence: { panel_visible: true, asleep: false, declared: "active" },
    talk: { state: "idle", mode: "sarvam" },
    speak: { state: "idle", read_aloud: false },
    drafts_pending: over.drafts ?? 0,
    queued: over.queued ?? 0,
    hands: { paused: false, grants: 2, pending_cards: 0, link_secure: true, ...over.hands },
  } as Status;
}

let fk: FakeKit;
let stops: Array<() => void> = [];

interface Boot {
  status?: Status;
  features?: Feature[];
  link?: string;
}

function boot(route: Route, b: Boot = {}) {
  const s = b.status ?? statusOf({});
  fk.always("status.get", s);
  fk.always("node.info", {
    contract: "0.2.3",
    daemon: { version: "0.1.0", build: "test", platform: "linux" },
    features: b.features ?? ["chat", "hands"],
    status: s,
  });
  fk.always("hands.list", {
    state: {
      paused: s.hands?.paused ?? false,
      link_secure: true,
      hands_on: true,
      ...(s.hands?.pause_reason ? { pause_reason: s.hands.pause_reason } : {}),
    },
    grants: [],
    permissions: [],
    cards: [],
  });
  fk.always("chat.history", { turns: [], more: false });
  setPageWindow(route.window);
  fk.always("drafts.list", { drafts: [] });
  stops.push(startStores(), startClient());
  fk.emit("node:link", b.link ?? "up");
  return render(<Frame route={route} onReady={readyOnce()} />);
}

const rooms: Route = { window: "rooms", room: "" };
const panel: Route = { window: "panel", room: "" };
const bound = (name: string) => fk.calls.filter((c) => c.method === name).map((c) => c.args);

const handsRoom: RoomDef = {
  id: "hands",
  windows: ["rooms"],
  title: "room.hands",
  load: async () => ({ default: () => <p>The hands room</p> }),
};
const testRooms: RoomDef[] = [
  ROOMS[0] as RoomDef,
  handsRoom,
  { id: "workbench", windows: ["rooms"], title: "room.workbench", load: async () => ({ default: () => <p>wb</p> }) },
  { id: "phone", windows: ["rooms"], title: "room.phone", load: async () => ({ default: () => <p>phone</p> }) },
  { id: "settings", windows: ["panel"], title: "room.settings", load: async () => ({ default: () => <p>s</p> }) },
];

beforeAll(async () => {
  // The home chunk, loaded once, so that later loads resolve without waiting on the file system.
  await import("../rooms/home");
  await loadCanvasParts();
});

beforeEach(() => {
  fk = installFakeKit();
  resetBless();
});

afterEach(() => {
  cleanup();
  for (const s of stops) s();
  stops = [];
  resetClientForTests();
  setRoomsForTests(null);
  resetCallsForTests();
  resetKeySheetForTests();
  resetComposerForTests();
  resetLinkForTests();
  fk.uninstall();
  vi.useRealTimers();
});

describe("Frames", () => {
  it.each<[string, WindowName, string]>([
    ["", "panel", ""],
    ["#/", "panel", ""],
    ["#/rooms", "rooms", ""],
    ["#/rooms/", "rooms", ""],
    ["#/rooms/hands", "rooms", "hands"],
    ["#/rooms/Hands", "rooms", ""],
    ["#/rooms/9lives", "rooms", ""],
    ["#/rooms/../etc", "rooms", ""],
    ["#/call", "call", ""],
    ["#/call?ended=hangup&r=1", "call", ""],
    ["#/immersive", "immersive", ""],
    ["#/nowhere", "panel", ""],
    ["#<img src=x>", "panel", ""],
  ])("route %j is the %s window (room %j)", (hash, window, room) => {
    expect(parseRoute(hash)).toEqual({ window, room });
  });

  it.each<[WindowName, () => HTMLElement]>([
    ["panel", () => screen.getByRole("heading", { name: "Companion" })],
    ["rooms", () => screen.getByRole("navigation", { name: "Rooms" })],
    ["call", () => screen.getByText("No call right now")],
    ["immersive", () => screen.getByRole("button", { name: "Leave" })],
  ])("the %s window shows its frame and says ready once painted", async (window, landmark) => {
    boot({ window, room: "" });
    expect(landmark()).toBeTruthy();
    await waitFor(() => expect(fk.logs).toContain("ready"));
    expect(fk.logs.filter((l) => l === "ready")).toHaveLength(1);
  });

  it("lists only the rooms the node advertises, This computer first", async () => {
    setRoomsForTests(testRooms);
    boot(rooms, { features: ["hands"] });
    const nav = screen.getByRole("navigation", { name: "Rooms" });
    const names = within(nav)
      .getAllByRole("button")
      .map((b) => b.textContent);
    expect(names).toEqual(["This computer", "Hands", "Phone"]);
    expect(within(nav).getByRole("button", { name: "This computer" }).getAttribute("aria-current")).toBe("page");
  });

  // Signed out, the hands act for nobody and only this computer's own views open: the sidebar lists
  // This computer and Settings, and no line about the hands shows, paused or not.
  it.each<[WindowName, boolean]>([
    ["rooms", false],
    ["rooms", true],
    ["panel", true],
  ])("signed out, the %s window (hands paused: %s) offers no hands and lists only what opens", async (window, paused) => {
    setRoomsForTests([...testRooms.slice(0, 4), { ...testRooms[4]!, windows: ["panel", "rooms"] }]);
    boot(window === "rooms" ? rooms : panel, {
      status: statusOf({ auth: { state: "signed_out" }, hands: { paused, pause_reason: "stop_button" } }),
      features: ["hands"],
    });
    await waitFor(() => expect(screen.getByRole("heading", { name: "Sign in to Quivlets" })).toBeTruthy());
    if (window === "rooms") {
      const nav = screen.getByRole("navigation", { name: "Rooms" });
      expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual(["This computer", "Settings"]);
    }
    for (const line of ["Resume hands", "Hands paused", "Your Companion doesn't offer hands to this computer"])
      expect(document.body.textContent).not.toContain(line);
  });

  it.each([
    ["hands", "Hands", "needs_companion", "This room needs your own Companion connected to this computer."],
    ["workbench", "Workbench", "not_found", "This computer doesn't carry this room."],
    ["phone", "Phone", "key_locked", "Your account key is locked on this computer. Unlock it to read and send messages."],
    ["hands", "Hands", "insecure_link", "This room needs the encrypted link to your Companion, and it isn't up."],
  ])("a room.open refusal of %s (%s, %s) shows its sentence in the room's place and opens nothing", async (id, title, reason, words) => {
    setRoomsForTests(testRooms);
    boot(rooms, { features: ["chat", "hands", "workbench"] });
    // Another room is on screen first.
    const before = id === "phone" ? "workbench" : "phone";
    const beforeView = before === "phone" ? "phone" : "wb";
    act(() => fk.emit("node:rooms-go", before));
    expect(await screen.findByText(beforeView)).toBeTruthy();
    fk.fail("room.open", { reason });
    const nav = screen.getByRole("navigation", { name: "Rooms" });
    fireEvent.click(within(nav).getByRole("button", { name: title }));
    const main = await screen.findByRole("main");
    await waitFor(() => expect(within(main).getByRole("status").textContent).toBe(words));
    expect(within(main).getByRole("heading", { name: title })).toBeTruthy();
    // The sentence stands instead of the room: the earlier room's view is gone, and no row keeps a line of its own.
    expect(screen.queryByText(beforeView)).toBeNull();
    expect(within(nav).queryByRole("status")).toBeNull();
    expect(within(nav).getByRole("button", { name: title }).getAttribute("aria-current")).toBe("page");
    expect(bound("OpenRooms")).toEqual([]);
    // The earlier room chosen again comes back once the app says so.
    fk.answer("room.open", { window_id: "rooms", room: before });
    fireEvent.click(within(nav).getByRole("button", { name: before === "phone" ? "Phone" : "Workbench" }));
    await waitFor(() => expect(bound("OpenRooms")).toEqual([[before]]));
    act(() => fk.emit("node:rooms-go", before));
    expect(await screen.findByText(beforeView)).toBeTruthy();
    expect(screen.queryByText(words)).toBeNull();
  });

  it("opens a room through the app and shows it when the app says so", async () => {
    setRoomsForTests(testRooms);
    fk.answer("room.open", { window_id: "rooms", room: "hands" });
    boot(rooms);
    fireEvent.click(screen.getByRole("button", { name: "Hands" }));
    await waitFor(() => expect(bound("OpenRooms")).toEqual([["hands"]]));
    expect(fk.lines.find((l) => l.method === "room.open")?.params).toEqual({ room: "hands" });
    // The room changes on the app's word, not before.
    expect(screen.queryByText("The hands room")).toBeNull();
    act(() => fk.emit("node:rooms-go", "hands"));
    expect(await screen.findByText("The hands room")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Hands" }).getAttribute("aria-current")).toBe("page");
    // The navigation that follows the window's own room.open opens nothing more.
    act(() => fk.event("room.navigate", { room: "hands", source: "shell" }));
    expect(bound("OpenRooms")).toEqual([["hands"]]);
    // An id the face does not carry shows home.
    act(() => fk.emit("node:rooms-go", "nosuchroom"));
    expect(await screen.findByRole("heading", { name: "This computer" })).toBeTruthy();
  });

  it("home in the sidebar opens the rooms window without room.open", async () => {
    boot(rooms);
    fireEvent.click(screen.getByRole("button", { name: "This computer" }));
    await waitFor(() => expect(bound("OpenRooms")).toEqual([[""]]));
    expect(fk.lines.filter((l) => l.method === "room.open")).toEqual([]);
  });

  it.each([
    ["a listed room", "hands", [["hands"]]],
    ["a room the face does not carry", "sky", []],
  ])("room.navigate to %s", async (_name, room, want) => {
    setRoomsForTests(testRooms);
    boot(rooms);
    act(() => fk.event("room.navigate", { room, source: "tray" }));
    await act(async () => {});
    expect(bound("OpenRooms")).toEqual(want);
  });

  it.each([
    ["down", "Quivlets on this computer is not answering. Trying again…"],
    [
      "fatal:version_mismatch",
      "This app and the Quivlets service on this computer do not match. Update Quivlets, then open it again.",
    ],
    ["fatal:not_signed_in", reasonText("not_signed_in")],
    ["fatal:brand_new_reason", "Quivlets on this computer stopped talking to this app."],
    ["up", null],
  ])("link %s: the banner says %j", async (word, text) => {
    boot(panel, { status: statusOf({ hands: { paused: true } }) });
    const resume = await screen.findByRole("button", { name: "Resume hands" });
    act(() => fk.emit("node:link", word));
    const alert = screen.queryByRole("alert");
    expect(alert?.textContent ?? null).toBe(text);
    // Hold buttons are off under the banner.
    expect((resume as HTMLButtonElement).disabled).toBe(text !== null);
  });

  it.each<WindowName>(["panel", "rooms", "call", "immersive"])("the %s window shows the banner", (window) => {
    boot({ window, room: "" }, { link: "down" });
    expect(screen.getByRole("alert").textContent).toBe("Quivlets on this computer is not answering. Trying again…");
  });

  it.each<[string, Status, string]>([
    ["connected", statusOf({}), "Companion connected"],
    ["connecting", statusOf({ droplet: { state: "connecting" } }), "Reaching your Companion…"],
    ["resolving", statusOf({ droplet: { state: "resolving" } }), "Reaching your Companion…"],
    ["away", statusOf({ droplet: { state: "away" } }), "Your Companion is away"],
    ["asleep", statusOf({ droplet: { state: "asleep" } }), "Your Companion is asleep"],
    ["none", statusOf({ droplet: { state: "none" } }), "No Companion yet"],
    ["signed out", statusOf({ auth: { state: "signed_out" } }), "Signed out"],
    ["queued", statusOf({ queued: 2 }), "2 waiting to send"],
  ])("status line when %s", async (_name, s, text) => {
    boot(panel, { status: s });
    const line = screen.getByRole("status", { name: "Status" });
    await waitFor(() => expect(line.textContent).toContain(text));
  });

  // The panel's head: one status row (what it says and its buttons, in order) and one line of chips
  // under it (each chip's name, in order), per state.
  const KEY_NONE = { state: "none", store: "none" } as unknown as NonNullable<Status["key"]>;
  it.each<[string, Boot & { call?: boolean }, string[], string[]]>([
    ["signed out", { status: statusOf({ auth: { state: "signed_out" } }), features: ["chat", "hands", "keys"] }, ["Signed out"], []],
    ["link down", { link: "down" }, ["Offline"], []],
    [
      "paused",
      { status: statusOf({ hands: { paused: true, pause_reason: "stop_button" } }) },
      ["Resume hands", "Companion connected"],
      ["You pressed Stop everything. Open the hands room"],
    ],
    ["hands on", {}, ["Companion connected"], ["Hands on. Open the hands room", "Stop everything"]],
    [
      "key missing",
      { status: { ...statusOf({}), key: KEY_NONE }, features: ["chat", "hands", "keys"] },
      ["Companion connected"],
      ["Hands on. Open the hands room", "Stop everything", "No account key here. Open the account key"],
    ],
    ["in a call", { call: true }, ["Companion connected", "On a call with Asha", "Show"], ["Hands on. Open the hands room", "Stop everything"]],
  ])("panel head when %s", async (_name, b, row, chips) => {
    boot(panel, b);
    if (b.call) {
      fk.event("call.state", {
        call_id: "c-1",
        state: "active",
        role: "caller",
        peer: { atom_id: "42", name: "Asha" },
        media: "audio",
        since: "2026-01-01T00:00:00Z",
      });
    }
    const head = screen.getByRole("banner");
    const status = within(head).getByRole("status", { name: "Status" });
    const rowOf = () => {
      const line = status.closest(".panel-status") as HTMLElement;
      const out: string[] = [];
      // Texts and buttons in the order a person reads them, the frame's own tools left out.
      const walk = (el: Element) => {
        if (el.matches(".panel-tools")) return;
        if (el.matches("button")) out.push(el.getAttribute("aria-label") ?? el.textContent ?? "");
        else if (el.matches("p")) out.push(el.textContent ?? "");
        else for (const c of el.children) walk(c);
      };
      walk(line);
      return out;
    };
    const chipsOf = () =>
      within(within(head).getByRole("group", { name: "What's going on" }))
        .queryAllByRole("button")
        .map((c) => c.getAttribute("aria-label") ?? c.textContent);
    await waitFor(() => expect(rowOf()).toEqual(row));
    await waitFor(() => expect(chipsOf()).toEqual(chips));
    // Nothing else stacks in the head: its two rows and the hidden title.
    expect([...head.children].map((c) => c.tagName + "." + c.className)).toEqual([
      "H1.visually-hidden",
      "DIV.panel-status",
      "DIV.panel-chips",
    ]);
  });

  // The link down says so once: the banner is the one sentence, the status row the link's word, and
  // every control that needs the service is off with the banner as its reason.
  const DOWN = "Quivlets on this computer is not answering. Trying again…";
  const OFF = "Quivlets on this computer is switched off. Turn on “Open at login” in Settings to start it.";
  it.each<[string, Status, string, string, string[]]>([
    ["hands on, away, a send in flight", statusOf({ droplet: { state: "away" }, queued: 2 }), "enabled", DOWN, ["Stop everything", "New chat", "Send", "Talk"]],
    ["paused", statusOf({ hands: { paused: true } }), "enabled", DOWN, ["Resume hands", "New chat", "Send", "Talk"]],
    ["switched off at login", statusOf({}), "not_registered", OFF, ["Stop everything", "New chat", "Send", "Talk"]],
  ])("panel with the link down, %s", async (_name, s, login, banner, off) => {
    fk.bound("LoginState", () => login);
    boot(panel, { status: s, features: ["chat", "hands", "talk.sarvam"] });
    const box = await screen.findByRole("textbox", { name: "Message your Companion" });
    await screen.findByRole("button", { name: off[0] as string });
    fireEvent.input(box, { target: { value: "Hello" } });
    // A send the daemon never answers: the link's fall fails it, and the banner alone says why.
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await act(async () => {});
    act(() => fk.emit("node:link", "down"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(banner));
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(screen.getByRole("status", { name: "Status" }).textContent).toBe("Offline");
    const text = document.body.textContent ?? "";
    for (const gone of ["not answering right now", "Your Companion is away", "waiting to send"]) expect(text).not.toContain(gone);
    for (const name of off) {
      const b = screen.getByRole("button", { name }) as HTMLButtonElement;
      expect([name, b.disabled, b.getAttribute("aria-describedby")?.split(" ")]).toEqual([name, true, expect.arrayContaining(["link-banner"])]);
    }
    expect(screen.getByRole("textbox", { name: "Message your Companion" }).getAttribute("aria-describedby")).toBe("link-banner");
    // Up again, the row says the Companion's state and nothing stays off for the link.
    act(() => fk.emit("node:link", "up"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getByRole("button", { name: "New chat" }).getAttribute("aria-describedby")).toBeNull();
  });

  it("panel chips open their room or the key's sheet, which closes on its own", async () => {
    boot(panel, { status: { ...statusOf({}), key: KEY_NONE }, features: ["chat", "hands", "keys"] });
    await screen.findByRole("textbox", { name: "Message your Companion" });
    fireEvent.click(await screen.findByRole("button", { name: "Hands on. Open the hands room" }));
    expect(bound("OpenRooms")).toEqual([["hands"]]);
    fireEvent.click(screen.getByRole("button", { name: "No account key here. Open the account key" }));
    const sheet = await screen.findByRole("dialog", { name: "Account key" });
    // Over the conversation, which stays under it.
    expect(screen.getByRole("main").contains(sheet)).toBe(true);
    expect(screen.getByRole("textbox", { name: "Message your Companion" })).toBeTruthy();
    fireEvent.click(within(sheet).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog", { name: "Account key" })).toBeNull();
  });

  it("puts Resume hands first in the panel's tab order while paused", async () => {
    boot(panel, { status: statusOf({ hands: { paused: true } }) });
    await screen.findByRole("button", { name: "Resume hands" });
    const first = document.querySelector<HTMLElement>("button:not([disabled]), [href], [tabindex]:not([tabindex='-1'])");
    expect(first?.textContent).toBe("Resume hands");
  });

  it("shows markup in daemon text as text", async () => {
    const name = '<img src=x onerror="window.hacked=1">';
    boot(rooms, { status: statusOf({ auth: { state: "signed_in", atom: { id: "7", name } } }) });
    expect(await screen.findByText(`Signed in as ${name}`)).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });

  it("home says who, what and which version", async () => {
    boot(rooms, { status: statusOf({ drafts: 3 }) });
    const home = await screen.findByRole("region", { name: "This computer" });
    for (const text of ["Signed in as Asha", "Companion connected", "The link to your Companion is encrypted", "Hands on", "3 drafts waiting", "Version 0.1.0", "Test build"]) {
      expect(await within(home).findByText(text)).toBeTruthy();
    }
  });

  it.each([
    ["granted", "grant: granted", "Folder shared"],
    ["cancelled", "grant: cancelled", null],
    ["refused:droplet_away", "grant: refused:droplet_away", reasonText("droplet_away")],
  ])("sharing a folder that ends %s", async (word, line, note) => {
    fk.bound("GrantFolder", () => word);
    boot(rooms);
    fireEvent.click(await screen.findByRole("button", { name: "Share a folder with your Companion…" }));
    await waitFor(() => expect(fk.logs).toContain(line));
    expect(bound("GrantFolder")).toEqual([["read", false, false]]);
    if (note) expect(await screen.findByText(note)).toBeTruthy();
  });

  it("panel: opens the rooms, pins, snaps back, hides on Escape and says where it is", async () => {
    boot(panel);
    // The Companion's room is built, so the panel's slot shows the conversation.
    await screen.findByRole("textbox", { name: "Message your Companion" });
    expect(bound("PanelPlace")).toEqual([["companion"]]);
    fireEvent.click(screen.getByRole("button", { name: "Open your rooms" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep the panel open" }));
    expect(screen.queryByRole("button", { name: "Put the panel back under the tray icon" })).toBeNull();
    act(() => fk.emit("node:panel-frame", { pinned: true, detached: true }));
    expect(screen.getByRole("button", { name: "Keep the panel open" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Put the panel back under the tray icon" }));
    fireEvent.keyDown(document, { key: "Escape" });
    await act(async () => {});
    expect(bound("OpenRooms")).toEqual([[""]]);
    expect(bound("PanelPin")).toEqual([[true]]);
    expect(bound("PanelSnap")).toEqual([[]]);
    expect(bound("HidePanel")).toEqual([[]]);
  });

  it("panel: follows the tray menu and the app's reasons to built views only", async () => {
    setRoomsForTests(testRooms);
    boot(panel);
    await screen.findByRole("heading", { name: "This computer" });
    act(() => fk.emit("node:menu", "settings"));
    expect(await screen.findByText("s")).toBeTruthy();
    expect(bound("PanelPlace")).toEqual([["home"], ["settings"]]);
    setRoomsForTests(null);
  });

  it.each([
    ["leaves", null, "canvas: leave"],
    ["says why it could not leave", "bridge: no canvas in this build", "canvas: leave: bridge: no canvas in this build"],
  ])("canvas %s", async (_name, error, line) => {
    if (error) fk.bound("CloseImmersive", () => Promise.reject(new Error(error)));
    boot({ window: "immersive", room: "" });
    fireEvent.click(screen.getByRole("button", { name: "Leave" }));
    await waitFor(() => expect(fk.logs).toContain(line));
    expect(bound("CloseImmersive")).toEqual([[]]);
  });

  it("canvas logs each showing and asks again which gesture it takes", async () => {
    boot({ window: "immersive", room: "" });
    const asked = bound("BlessMode").length;
    act(() => fk.emit("node:immersive", JSON.stringify({ state: "shown", entry: "key" })));
    await waitFor(() => expect(fk.logs).toContain('canvas: shown {"state":"shown","entry":"key"}'));
    act(() => fk.emit("node:immersive", { state: "hidden" }));
    await act(async () => {});
    expect(bound("BlessMode").length).toBe(asked + 2);
    expect(fk.logs.filter((l) => l.startsWith("canvas: shown"))).toHaveLength(1);
  });

  it("canvas takes the state the app sent before the view mounted", async () => {
    // The app answers the page's Attach at once; its notice can come before the first render.
    setPageWindow("immersive");
    stops.push(startStores(), startClient());
    fk.emit("node:immersive", { state: "shown", entry: "menu" });
    render(<Frame route={{ window: "immersive", room: "" }} onReady={readyOnce()} />);
    await waitFor(() => expect(fk.logs).toContain('canvas: shown {"state":"shown","entry":"menu"}'));
  });

  it.each<WindowName>(["panel", "rooms", "call", "immersive"])("the %s window leaves no timer when idle", async (window) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    boot({ window, room: "" }, { status: statusOf({ hands: { paused: true } }) });
    for (let i = 0; i < 5; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(200)));
    expect(fk.logs).toContain("ready");
    expect(fk.unanswered()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
