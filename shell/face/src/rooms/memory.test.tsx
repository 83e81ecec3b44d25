import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { rig, type Rig } from "../../test/handsRig";
import * as store from "../memory/store";
import Memory from "./memory";

let r: Rig;

const PAGE = {
  page_id: "entities/ann",
  title: "Ann",
  version: 7,
  held_back: 3,
  lines: [
    { kind: "head", text: "Work", editable: false },
    { kind: "line", line_id: "L00000001", text: "likes tea", editable: true },
    { kind: "line", line_id: "L00000002", text: "<b>plays</b> chess ✅", closed: true, editable: true },
    { kind: "line", line_id: "L00000003", text: "twice", editable: false },
  ],
};

function answerPages(page: unknown = PAGE, status = 200): void {
  r.fk.always("api.call", (p: Record<string, unknown>) => {
    if (p["route_id"] === "wiki.pages")
      return { status: 200, body: { pages: [{ page_id: "entities/ann", title: "Ann", kind: "person" }], count: 1 } };
    return { status, body: { page } };
  });
  r.fk.always("wiki.ops.status", { ops: [], phone_can_apply: "yes", secure: true });
}

async function openAnn(features = ["rooms", "memory_edit"]) {
  r = rig("rooms", features);
  store.resetForTests();
  answerPages();
  render(<Memory window="rooms" />);
  await r.flush();
  fireEvent.click(screen.getByRole("button", { name: /Ann/ }));
  await r.flush();
}

const lineOf = (id: string) => document.querySelector(`[data-line="${id}"]`) as HTMLElement;
const press = async (name: string, ms = 800) => {
  const b = screen.getByRole("button", { name });
  fireEvent.pointerDown(b);
  await r.wait(ms);
  fireEvent.pointerUp(b);
  await r.flush();
};

afterEach(() => r.done());

describe("Memory room", () => {
  beforeEach(async () => openAnn());

  it("draws headings and lines as text, strikes closed ones and counts what the phone holds back", () => {
    expect(screen.getByRole("heading", { name: "Work" })).toBeTruthy();
    const closed = lineOf("L00000002");
    expect(closed.querySelector("s")?.textContent).toBe("<b>plays</b> chess ✅");
    expect(closed.querySelector("b")).toBeNull();
    expect(screen.getByText("3 more lines are only on your phone")).toBeTruthy();
    // A line that is not editable offers nothing; a closed one offers no "Done".
    expect(within(lineOf("L00000003")).queryByRole("button")).toBeNull();
    expect(within(closed).queryByRole("button", { name: "Done" })).toBeNull();
  });

  it("gathers edits into one batch on the page's version, armed with its first op, sent by a hold", async () => {
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Done" }));
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Keep" }));
    fireEvent.click(screen.getByRole("button", { name: "Add a line" }));
    await r.flush();
    const box = screen.getByRole("textbox", { name: "New line" });
    expect(document.activeElement).toBe(box);
    fireEvent.input(box, { target: { value: "reads <i>poems</i>" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    const ops = store.batch.value.map((b) => b.op);
    expect(ops.map((o) => [o.kind, o.line_id, o.text, o.base_version, o.page_id])).toEqual([
      ["close", "L00000001", undefined, 7, "entities/ann"],
      ["protect", "L00000001", undefined, 7, "entities/ann"],
      ["append", undefined, "reads <i>poems</i>", 7, "entities/ann"],
    ]);
    for (const o of ops) expect(o.op_id).toMatch(/^[0-9a-f]{32}$/);
    const armed = r.arms().filter((a) => a["method"] === "wiki.ops.send");
    expect(armed.at(-1)).toMatchObject({ subject: ops[0]!.op_id, window: "rooms" });
    r.fk.always("wiki.ops.send", { ops: ops.map((o) => ({ op_id: o.op_id, state: "sent" })) });
    // A page script's click sends nothing.
    fireEvent.click(screen.getByRole("button", { name: "Hold to save" }));
    await r.wait(1000);
    expect(r.sent("wiki.ops.send")).toHaveLength(0);
    await press("Hold to save");
    const p = r.sent("wiki.ops.send")[0]?.params as { ops: unknown[]; gesture: { kind: string } };
    expect(p.ops).toEqual(ops);
    expect(p.gesture.kind).toBe("hold");
    expect(screen.queryByRole("button", { name: "Hold to save" })).toBeNull();
    expect(screen.getAllByText("Sent")).toHaveLength(3);
  });

  it("takes at most 50 changes in one batch", () => {
    for (let i = 0; i < 50; i++) expect(store.stage("append", `l${i}`, undefined, `l${i}`)).toBeNull();
    expect(store.stage("append", "one more", undefined, "one more")).toBe(
      "Save these changes first: at most 50 go at a time.",
    );
    expect(store.batch.value).toHaveLength(50);
  });

  it("a Forget goes alone, by a hold without the shortcut, and its button is disarmed when it goes", async () => {
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Keep" }));
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Forget" }));
    await r.flush();
    const f = store.forgetting.value!.op;
    const armed = r.arms().filter((a) => a["subject"] === f.op_id);
    expect(armed.length).toBeGreaterThan(0);
    // Focus would offer the shortcut on a button that takes it; this one never does.
    const b = screen.getByRole("button", { name: "Hold to forget" });
    await act(() => b.focus());
    await r.flush();
    expect(r.arms().filter((a) => a["subject"] === f.op_id).every((a) => a["shortcut"] === false)).toBe(true);
    fireEvent.keyDown(b, { key: "Enter", ctrlKey: true });
    await r.wait(500);
    expect(r.sent("wiki.ops.send")).toHaveLength(0);
    r.fk.always("wiki.ops.send", { ops: [{ op_id: f.op_id, state: "queued" }] });
    await press("Hold to forget");
    expect((r.sent("wiki.ops.send")[0]?.params as { ops: unknown[] }).ops).toEqual([f]);
    // The batch gathered before stays for its own hold.
    expect(store.batch.value.map((x) => x.op.kind)).toEqual(["protect"]);
    expect(screen.getByText("Waiting for the encrypted link")).toBeTruthy();
    const before = r.disarms().length;
    cleanup();
    expect(r.disarms().length).toBeGreaterThan(before);
  });

  it.each([
    [{ state: "waiting" }, "Waiting for your phone"],
    [{ state: "landed" }, "Saved"],
    [{ state: "rejected", reject: "target_changed" }, "Not saved: the line changed"],
    [{ state: "rejected", reject: "stale_base" }, "Not saved: the page changed meanwhile"],
    [{ state: "rejected", reject: "not_on_droplet" }, "Not saved: not on your Companion"],
    [{ state: "rejected", reject: "page_gone" }, "Not saved: the page is gone"],
    [{ state: "rejected", reject: "declined" }, "Not saved: declined on your phone"],
  ])("an op's result %j reads %j", async (res, words) => {
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Keep" }));
    const id = store.batch.value[0]!.op.op_id;
    r.fk.always("wiki.ops.send", { ops: [{ op_id: id, state: "sent" }] });
    await press("Hold to save");
    r.fk.event("wiki.op_result", { op_id: id, ...res });
    await r.flush();
    expect(screen.getByText(words)).toBeTruthy();
    const again = screen.queryByRole("button", { name: "Read the page again" });
    expect(again !== null).toBe((res as { reject?: string }).reject === "stale_base");
  });

  it.each([
    ["gesture_required", undefined, "Hold the button until the ring fills; a click approves nothing."],
    ["insecure_link", undefined, "This room needs the encrypted link to your Companion, and it isn't up."],
    ["phone_update_needed", undefined, "Your phone needs an app update for this."],
    ["api_error", { status: "503" }, "Your Companion answered 503."],
  ])("a batch refused for %s reads the rooms' sentence and stays to be sent again", async (reason, args, words) => {
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Keep" }));
    r.fk.fail("wiki.ops.send", args ? { reason, args } : { reason });
    await press("Hold to save");
    expect(r.sent("wiki.ops.send")).toHaveLength(1);
    expect(screen.getByText(words)).toBeTruthy();
    expect(store.batch.value.map((x) => x.op.kind)).toEqual(["protect"]);
  });

  it("says when the phone can't apply edits, and reads the ops' states again when the link comes back", async () => {
    fireEvent.click(within(lineOf("L00000001")).getByRole("button", { name: "Keep" }));
    const id = store.batch.value[0]!.op.op_id;
    r.fk.always("wiki.ops.send", { ops: [{ op_id: id, state: "queued" }] });
    await press("Hold to save");
    r.fk.always("wiki.ops.status", {
      ops: [{ op_id: id, kind: "protect", page_id: "entities/ann", state: "landed", queued_at: "2026-01-01T00:00:00Z" }],
      phone_can_apply: "no",
      secure: true,
    });
    r.fk.emit("node:link", "down");
    await r.flush();
    r.fk.emit("node:link", "up");
    await r.flush();
    expect(r.sent("wiki.ops.status").at(-1)?.params).toEqual({ op_ids: [id] });
    expect(screen.getByText("Saved")).toBeTruthy();
    expect(screen.getByText("Your phone needs an app update before Memory edits can land.")).toBeTruthy();
  });
});

describe("Memory room refused", () => {
  it.each([
    ["offline", "Quivlets Node can't reach the cloud right now. Nothing was sent."],
    ["insecure_link", "This room needs the encrypted link to your Companion, and it isn't up."],
  ])("a list read refused for %s reads the rooms' sentence", async (reason, words) => {
    r = rig("rooms", ["rooms", "memory_edit"]);
    store.resetForTests();
    r.fk.fail("api.call", { reason });
    r.fk.always("wiki.ops.status", { ops: [], phone_can_apply: "yes", secure: true });
    render(<Memory window="rooms" />);
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe(words);
  });
});

describe("Memory room without edits", () => {
  it("shows pages read-only when this computer may not edit them", async () => {
    await openAnn(["rooms"]);
    expect(screen.queryByRole("button", { name: "Edit" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Add a line" })).toBeNull();
    expect(screen.getByText("Edits to your Memory can't be made from this computer.")).toBeTruthy();
  });
});
