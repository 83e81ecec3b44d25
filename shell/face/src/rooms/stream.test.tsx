import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { rig, type Rig } from "../../test/handsRig";
import { status } from "../stores/status";
import * as store from "../stream/store";
import Stream from "./stream";

let r: Rig;

function takesPosts(on: boolean): void {
  status.value = { droplet: { state: "connected", secure: true, stream_post: on } } as never;
}

const row = (id: string, summary: unknown = `thought ${id}`, timestamp: unknown = "2026-01-01T10:00:00.000Z") => ({
  dedupe_key: id,
  summary,
  timestamp,
});

beforeEach(() => {
  r = rig("rooms", ["rooms", "stream_post", "dm"]);
  store.resetForTests();
  takesPosts(true);
});
afterEach(() => {
  status.value = null;
  r.done();
});

async function open(exported: unknown = { events: [], key_ready: true }, st = 200) {
  r.fk.always("api.call", (p: Record<string, unknown>) => (p["route_id"] === "stream.export" ? { status: st, body: exported } : { status: 404 }));
  render(<Stream window="rooms" />);
  await r.flush();
}

describe("Stream room", () => {
  // Empty, the room says what the Stream is, and where posts come from when not from here.
  const ABOUT = "Your Stream is where your thoughts and moments go for your Companion to keep and remember.";
  const PHONE = "You post to it from the Quivlets app on your phone; your posts show here.";
  it.each([
    ["without the Companion's word", false, false, PHONE],
    ["with it", true, true, null],
  ])("empty, %s: what the Stream is, the box only with the word, and where posts come from", async (_n, on, box, from) => {
    takesPosts(on);
    await open();
    expect(screen.getByText(ABOUT)).toBeTruthy();
    expect(!!screen.queryByRole("textbox", { name: "Put a thought in your Stream" })).toBe(box);
    expect(!!screen.queryByText(PHONE)).toBe(from !== null);
    expect(screen.getByText("Nothing in your Stream yet.")).toBeTruthy();
  });

  it.each([
    ["queued", null, "Waiting for the encrypted link"],
    ["sent", null, "Sent"],
    ["sent", "kept", "Kept"],
    ["sent", "refused", "Not taken by your Stream"],
    ["queued", "dropped", "Dropped after a day"],
  ] as const)("a post answered %s then kept as %s reads %j", async (answered, kept, words) => {
    await open();
    r.fk.always("stream.post", { post_id: "reflect:laptop:node-a:1", state: answered });
    const box = screen.getByRole("textbox", { name: "Put a thought in your Stream" });
    fireEvent.input(box, { target: { value: "tea with <b>Bo</b>" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("stream.post")[0]?.params).toEqual({ text: "tea with <b>Bo</b>", via: "typed" });
    if (kept) r.fk.event("stream.kept", { post_id: "reflect:laptop:node-a:1", state: kept, kind: "reflect" });
    await r.flush();
    const mine = document.querySelector('[data-post="reflect:laptop:node-a:1"]') as HTMLElement;
    expect(within(mine).getByText(words)).toBeTruthy();
    // The typed markup is text, and the box is empty for the next thought.
    expect(mine.querySelector("b")).toBeNull();
    expect((box as HTMLTextAreaElement).value).toBe("");
  });

  it("a fate heard before the post's own answer stays; a mirrored message says where it came from", async () => {
    await open();
    r.fk.event("stream.kept", { post_id: "p1", state: "kept", kind: "reflect" });
    r.fk.event("stream.kept", { post_id: "dm:77", state: "kept", kind: "dm_mirror" });
    await r.flush();
    r.fk.always("stream.post", { post_id: "p1", state: "queued" });
    const box = screen.getByRole("textbox", { name: "Put a thought in your Stream" });
    fireEvent.input(box, { target: { value: "x" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(within(document.querySelector('[data-post="p1"]') as HTMLElement).getByText("Kept")).toBeTruthy();
    expect(screen.getByText("Copied from a message you sent")).toBeTruthy();
  });

  it("with the link down a post is refused at once and the text stays", async () => {
    await open();
    r.fk.emit("node:link", "down");
    await r.flush();
    const box = screen.getByRole("textbox", { name: "Put a thought in your Stream" });
    fireEvent.input(box, { target: { value: "keep me" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("stream.post")).toHaveLength(0);
    expect((box as HTMLTextAreaElement).value).toBe("keep me");
    expect(screen.getByRole("status").textContent).not.toBe("");
  });

  it("reads the export, leaves out rows without words or time, and reads on from the cursor", async () => {
    await open({
      events: [row("a", "<img src=x onerror=alert(1)>"), row("b", ""), row("c", "no time", 5), row("d", "\u202Eevil")],
      key_ready: true,
    });
    expect(r.sent("api.call")[0]?.params).toEqual({ route_id: "stream.export", query: { limit: "50" } });
    const list = screen.getByRole("list", { name: "Your Stream" });
    expect(list.textContent).toContain("<img src=x onerror=alert(1)>");
    expect(list.querySelector("img")).toBeNull();
    expect(list.querySelectorAll("bdi").length).toBe(2);
    expect(list.textContent).not.toContain("no time");
    r.fk.event("stream.appended", { newest_at: "2026-01-01T11:00:00.000Z", count: 1 });
    await r.flush();
    expect(r.sent("api.call")[1]?.params).toEqual({
      route_id: "stream.export",
      query: { limit: "50", after_ts: "2026-01-01T10:00:00.000Z", after_event_id: "d" },
    });
  });

  it.each([
    ["a post", "stream.post", "offline", "Quivlets Node can't reach the cloud right now. Nothing was sent."],
    ["the Stream's read", "api.call", "insecure_link", "This room needs the encrypted link to your Companion, and it isn't up."],
    ["a share", "dm.share", "gesture_required", "Hold the button until the ring fills; a click approves nothing."],
    ["a share", "dm.share", "api_error", "Your Companion answered 502."],
  ])("%s refused for %s reads the rooms' sentence", async (_what, method, reason, words) => {
    const args = reason === "api_error" ? { status: "502" } : undefined;
    if (method === "api.call") {
      r.fk.fail("api.call", args ? { reason, args } : { reason });
      render(<Stream window="rooms" />);
      await r.flush();
    } else await open({ events: [row("t1", "a good book")] });
    if (method === "stream.post") {
      r.fk.fail("stream.post", { reason });
      const box = screen.getByRole("textbox", { name: "Put a thought in your Stream" });
      fireEvent.input(box, { target: { value: "keep me" } });
      fireEvent.keyDown(box, { key: "Enter" });
      await r.flush();
      expect((box as HTMLTextAreaElement).value).toBe("keep me");
    }
    if (method === "dm.share") {
      r.fk.always("dm.threads.list", {
        threads: [{ thread_id: "9", scope: "dm", peer: { atom_id: "42", name: "Bo" }, unread: 0, muted: false }],
        more: false,
      });
      r.fk.fail("dm.share", args ? { reason, args } : { reason });
      fireEvent.click(screen.getByRole("button", { name: "Share with…" }));
      await r.flush();
      const hold = screen.getByRole("button", { name: "Hold to share with Bo" });
      fireEvent.pointerDown(hold);
      await r.wait(900);
      fireEvent.pointerUp(hold);
      await r.flush();
      expect(r.sent("dm.share")).toHaveLength(1);
    }
    expect(screen.getByText(words)).toBeTruthy();
  });

  it("a route's error status reads as the Companion's answer", async () => {
    await open({}, 503);
    expect(screen.getByText("Your Companion answered 503.")).toBeTruthy();
  });

  it("shares a thought with a person by a held press, and a click shares nothing", async () => {
    await open({ events: [row("t1", "a good book")] });
    r.fk.always("dm.threads.list", {
      threads: [{ thread_id: "9", scope: "dm", peer: { atom_id: "42", name: "Bo" }, unread: 0, muted: false }],
      more: false,
    });
    r.fk.always("dm.share", { thread_id: "9", client_id: "c", state: "sent" });
    fireEvent.click(screen.getByRole("button", { name: "Share with…" }));
    await r.flush();
    const hold = screen.getByRole("button", { name: "Hold to share with Bo" });
    fireEvent.click(hold);
    await r.wait(1000);
    // Nor does the approval shortcut: a share goes only from a real hold.
    fireEvent.focus(hold);
    fireEvent.keyDown(hold, { key: "Enter", ctrlKey: true });
    await r.flush();
    expect(r.sent("dm.share")).toHaveLength(0);
    expect(screen.getByText("Hold to confirm")).toBeTruthy();
    fireEvent.pointerDown(hold);
    await r.wait(800);
    fireEvent.pointerUp(hold);
    await r.flush();
    const p = r.sent("dm.share")[0]?.params as Record<string, unknown>;
    expect(p).toMatchObject({ peer_id: "42", text: "a good book", thought_id: "t1", gesture: { kind: "hold" } });
    expect((p["gesture"] as { held_ms: number }).held_ms).toBeGreaterThanOrEqual(800);
    // Not a witnessed call: nothing is armed in the app's press book for it.
    expect(r.arms()).toEqual([]);
    await act(async () => {});
    expect(screen.getByText("Shared with Bo")).toBeTruthy();
  });
});
