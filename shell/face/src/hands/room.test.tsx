import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { rig, type Rig } from "../../test/handsRig";
import HandsRoom from "../rooms/hands";
import { ROOMS } from "../rooms/registry";
import { reasonText } from "../client/errors";
import { status } from "../stores/status";

let r: Rig;

const grant = (over: Record<string, unknown> = {}) => ({
  grant_id: "g1",
  path: "/home/ann/Projects",
  mode: "read",
  repo: false,
  search: false,
  ...over,
});

const listOf = (grants: unknown[], permissions: unknown[] = []) => ({
  state: { paused: false, link_secure: true, hands_on: true },
  grants,
  permissions,
  cards: [],
});

async function mount(grants: unknown[] = [grant()], permissions: unknown[] = []) {
  r.fk.always("hands.list", listOf(grants, permissions));
  r.fk.always("hands.audit.tail", { rows: [], more: false });
  render(<HandsRoom window="rooms" />);
  await r.flush();
}

beforeEach(() => {
  r = rig("rooms");
  status.value = null;
});
afterEach(() => r.done());

describe("the hands room", () => {
  it("is the rooms window's room \"hands\"", () => {
    expect(ROOMS.find((d) => d.id === "hands")).toMatchObject({ windows: ["rooms"], title: "room.hands" });
  });

  it("lists the grants with their mode, search, index and project", async () => {
    await mount([
      grant(),
      grant({ grant_id: "g2", path: "/home/ann/<b>x</b>", mode: "read_write", search: true, repo: true, index: { state: "ready", files: 12 } }),
      grant({ grant_id: "g3", path: "/srv/a", search: true, index: { state: "building" } }),
    ]);
    expect(r.sent("hands.list")).toHaveLength(1);
    expect(screen.getByText("/home/ann/<b>x</b>")).toBeTruthy();
    expect(screen.getAllByText("Can read")).toHaveLength(2);
    expect(screen.getByText("Can read and change")).toBeTruthy();
    expect(screen.getByText("Indexed: 12 files")).toBeTruthy();
    expect(screen.getByText("Indexing…")).toBeTruthy();
    r.fk.event("hands.index", { grant_id: "g3", state: "stale" });
    await r.flush();
    expect(screen.getByText("The index is out of date")).toBeTruthy();
  });

  it.each([
    ["granted", "Folder shared", 2],
    ["cancelled", null, 1],
    ["refused:droplet_away", reasonText("droplet_away"), 1],
  ])("sharing a folder, %s", async (word, text, lists) => {
    r.fk.bound("GrantFolder", () => word);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Share a folder…" }));
    expect(screen.getByText("What may your Companion do there?")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Read and change"));
    fireEvent.click(screen.getAllByLabelText("Let it search").at(-1)!);
    fireEvent.click(screen.getAllByLabelText("Code project").at(-1)!);
    fireEvent.click(screen.getByRole("button", { name: "Choose the folder…" }));
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "GrantFolder").map((c) => c.args)).toEqual([["read_write", true, true]]);
    expect(r.sent("hands.list")).toHaveLength(lists);
    const notes = [...document.querySelectorAll(".share [role=status]")].map((n) => n.textContent);
    if (text === null) expect(notes).toEqual([]);
    else expect(notes).toEqual([text]);
  });

  it("Allow changes is a hold armed with the grant's id; a click sends nothing", async () => {
    r.fk.answer("hands.grant.update", { grant: grant({ mode: "read_write" }) });
    await mount();
    expect(r.arms()).toEqual([expect.objectContaining({ window: "rooms", method: "hands.grant.update", subject: "g1" })]);
    const b = screen.getByRole("button", { name: "Allow changes" });
    fireEvent.click(b);
    await r.wait(1000);
    expect(r.sent("hands.grant.update")).toHaveLength(0);
    fireEvent.pointerDown(b);
    await r.wait(800);
    await r.flush();
    expect(r.sent("hands.grant.update").map((l) => l.params)).toEqual([{ grant_id: "g1", mode: "read_write" }]);
    expect(screen.getByText("Can read and change")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Make read only" })).toBeTruthy();
  });

  it.each([
    ["Make read only", [grant({ mode: "read_write" })], "hands.grant.update", { grant_id: "g1", mode: "read" }],
    ["Let it search", [grant()], "hands.grant.update", { grant_id: "g1", search: true }],
    ["Code project", [grant({ repo: true })], "hands.grant.update", { grant_id: "g1", repo: false }],
    ["Stop sharing", [grant()], "hands.revoke", { grant_id: "g1" }],
  ])("%s goes without a hold", async (name, grants, method, params) => {
    r.fk.always("hands.grant.update", (p: Record<string, unknown>) => ({ grant: { ...grant(), ...p } }));
    r.fk.always("hands.revoke", { wiped_index: false });
    await mount(grants);
    const control = screen.queryByRole("button", { name }) ?? screen.getAllByLabelText(name)[0]!;
    fireEvent.click(control);
    await r.flush();
    expect(r.sent(method).map((l) => l.params)).toEqual([params]);
  });

  // The daemon's list names other platforms' privacy settings (and may name more): none is a row.
  const DAEMON_PERMISSIONS = [
    { permission: "screen_recording", state: "unknown" },
    { permission: "accessibility", state: "unknown" },
    { permission: "automation", state: "granted", checked_at: "2026-01-01T00:00:00Z" },
    { permission: "shortcuts", state: "denied" },
    { permission: "some_new_thing", state: "unknown" },
  ];
  it.each([
    ["ready", { browser: "ready" }, "Chromium is ready", true],
    ["none", { browser: "none" }, "No Chromium on this computer", false],
    ["absent, read as none", {}, "No Chromium on this computer", false],
  ])("what this computer decides, the browser %s", async (_n, hands, text, opens) => {
    status.value = { hands: { paused: false, grants: 0, pending_cards: 0, link_secure: true, ...hands } } as never;
    await mount([], DAEMON_PERMISSIONS);
    const rows = [...document.querySelectorAll(".permissions li")].map((li) => li.textContent);
    expect(rows).toEqual([
      `The Companion's browser${text}${opens ? "Open the Companion's browser" : ""}`,
      "Your desktop asks you each time a screen is shared.",
    ]);
    expect(screen.queryByText(/Unknown|Capturing|accessibility|Automating|shortcuts|some new thing/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Check again" })).toBeNull();
    expect(r.sent("hands.permission.check")).toHaveLength(0);
  });

  it("the action log reads 100 rows, then older ones before the last", async () => {
    const row = (at: string, over = {}) => ({ at, tool: "laptop_files_write", class: "write", outcome: "ok", origin: "laptop", approved_by: "laptop", tainted: false, ...over });
    r.fk.always("hands.list", listOf([]));
    r.fk.answer("hands.audit.tail", { rows: [row("2026-01-01T10:00:00Z"), row("2026-01-01T09:00:00Z", { while_locked: true, approved_by: "phone", outcome: "declined" })], more: true });
    r.fk.answer("hands.audit.tail", { rows: [row("2026-01-01T08:00:00Z")], more: false });
    render(<HandsRoom window="rooms" />);
    await r.flush();
    expect(r.sent("hands.audit.tail").map((l) => l.params)).toEqual([{ limit: 100 }]);
    expect(screen.getByText("while the screen was locked")).toBeTruthy();
    expect(screen.getByText("approved on your phone")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show older" }));
    await r.flush();
    expect(r.sent("hands.audit.tail").map((l) => l.params).at(-1)).toEqual({ limit: 100, before: "2026-01-01T09:00:00Z" });
    expect(document.querySelectorAll(".audit-row")).toHaveLength(3);
    expect(screen.queryByRole("button", { name: "Show older" })).toBeNull();
  });

  it.each([
    ["opened", null, "The Companion's browser is open."],
    ["no Chromium", "not_available_yet", "No Chromium on this computer"],
    ["paused", "hands_paused", "Your Companion's hands are paused."],
  ])("the Companion's browser: %s", async (_n, reason, text) => {
    if (reason) r.fk.fail("hands.browser.open", { reason });
    else r.fk.answer("hands.browser.open", { opened: true });
    await mount([]);
    fireEvent.click(screen.getByRole("button", { name: "Open the Companion's browser" }));
    await r.flush();
    expect(r.sent("hands.browser.open").map((l) => l.params)).toEqual([{}]);
    expect(screen.getByText(text)).toBeTruthy();
  });
});
