import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { approval, card, DIGEST, rig, type Rig } from "../../test/handsRig";
import type { BlessModeWord } from "../client/bridge";
import { turnOf } from "../chat/testing";
import { resetComposerForTests } from "../chat/Composer";
import type { Turn } from "../contract.gen";
import * as canvas from "../stores/canvas";
import { resetChatForTests } from "../stores/chat";
import * as talkStore from "../stores/talk";
import { Immersive, loadCanvasParts } from "./Immersive";

let r: Rig;
let mode: BlessModeWord;
let stopCanvas: () => void;

// The reply and talk's chunk, loaded once, so that the view draws them at once.
beforeAll(() => loadCanvasParts());

beforeEach(() => {
  r = rig("immersive", ["hands", "speak", "talk.sarvam"]);
  mode = "hold";
  r.fk.bound("BlessMode", () => mode);
  canvas.canvasNotice.value = null;
  stopCanvas = canvas.subscribe();
});
afterEach(() => {
  stopCanvas();
  r.done();
});

const asked = () => r.fk.calls.filter((c) => c.method === "BlessMode").length;
const shown = (over = {}) => act(() => r.fk.emit("node:immersive", { state: "shown", entry: "key", ...over }));

// Three cards and a held prompt, raised one second apart (a card's life is 60 s).
async function four() {
  r.fk.event("hands.approval_request", { card: card({ card_id: "c-1", expires_at: "2026-01-01T00:01:00Z" }) });
  r.fk.event("wb.needs_you", { approval: approval({ pending_id: "p-1", since: "2026-01-01T00:00:01Z" }) });
  r.fk.event("hands.approval_request", { card: card({ card_id: "c-2", expires_at: "2026-01-01T00:01:02Z" }) });
  r.fk.event("hands.approval_request", { card: card({ card_id: "c-3", expires_at: "2026-01-01T00:01:03Z" }) });
  await r.flush();
}

describe("the canvas's approvals", () => {
  it("arms the two oldest with their real ids, hold only, and fills the ring after the first second", async () => {
    r.fk.always("hands.approve", { card_id: "c-1", state: "approved" });
    await four();
    render(<Immersive />);
    await shown();
    await r.flush();
    const targets = r.arms().map((a) => [a["window"], a["method"], a["subject"], a["shortcut"]]);
    expect(targets).toEqual([
      ["immersive", "hands.approve", "c-1", false],
      ["immersive", "wb.approve", "p-1", false],
    ]);
    expect(screen.getByText("More requests wait in the panel")).toBeTruthy();
    const [first] = screen.getAllByRole("button", { name: "Approve" });
    expect((first as HTMLButtonElement).disabled).toBe(true);
    await r.wait(999);
    expect((first as HTMLButtonElement).disabled).toBe(true);
    await r.wait(1);
    expect((first as HTMLButtonElement).disabled).toBe(false);
    fireEvent.pointerDown(first!);
    await r.wait(800);
    expect(r.sent("hands.approve").map((l) => l.params)).toEqual([{ card_id: "c-1", digest: DIGEST }]);
  });

  it.each<[BlessModeWord, boolean]>([
    ["hold", true],
    ["hold+shortcut", false],
    ["shortcut", false],
    ["none", false],
  ])("with the app's gesture %s it arms: %s", async (word, arms) => {
    mode = word;
    await four();
    render(<Immersive />);
    await shown();
    await r.flush();
    expect(r.arms().length > 0).toBe(arms);
    if (!arms) expect(screen.getAllByText("Approve this in the panel")).toHaveLength(2);
  });

  it.each([
    // Hidden, nothing ticks; still shown, only the card's own countdown does (no refresh of targets).
    ["the canvas hides", async () => shown({ state: "hidden" }), 0],
    ["the app then takes no gesture", async () => ((mode = "none"), shown()), 1],
  ])("disarms both when %s", async (_n, then, timers) => {
    await four();
    render(<Immersive />);
    await shown();
    await r.flush();
    expect(r.arms()).toHaveLength(2);
    await then();
    await r.flush();
    expect(r.disarms()).toEqual(
      expect.arrayContaining([
        ["immersive", "hands.approve", "c-1"],
        ["immersive", "wb.approve", "p-1"],
      ]),
    );
    expect(vi.getTimerCount()).toBe(timers);
  });

  it("asks the app's gesture on every notice and whenever an approval appears or leaves", async () => {
    render(<Immersive />);
    await shown();
    await r.flush();
    const base = asked();
    await act(() => r.fk.event("hands.approval_request", { card: card({ card_id: "c-1" }) }));
    await r.flush();
    expect(asked()).toBe(base + 1);
    await act(() => r.fk.event("hands.card_gone", { card_id: "c-1", reason: "approved" }));
    await r.flush();
    expect(asked()).toBe(base + 2);
    await shown({ idle: true });
    await r.flush();
    expect(asked()).toBe(base + 3);
  });

  it("arms nothing while hidden, and takes the next approval into a free place", async () => {
    await four();
    render(<Immersive />);
    await r.flush();
    expect(r.arms()).toEqual([]);
    await shown();
    await r.flush();
    await act(() => r.fk.event("hands.card_gone", { card_id: "c-1", reason: "killed" }));
    await r.flush();
    expect(r.arms().map((a) => a["subject"]).at(-1)).toBe("c-2");
  });

  it.each([
    ["guarded with the fingerprint", { guarded: true, touchid: true }, true, true],
    ["guarded without it", { guarded: true }, true, false],
    ["not guarded", {}, false, false],
  ])("%s", async (_n, over, guard, finger) => {
    render(<Immersive />);
    await shown(over);
    await r.flush();
    expect(screen.queryByText("Press any key to go on") !== null).toBe(guard);
    expect(screen.queryByRole("button", { name: "Use your fingerprint" }) !== null).toBe(finger);
  });

  it("Decline and Deny work as in the panel", async () => {
    r.fk.always("hands.decline", {});
    r.fk.always("wb.deny", {});
    await four();
    render(<Immersive />);
    await shown();
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await r.flush();
    expect(r.sent("hands.decline").map((l) => l.params)).toEqual([{ card_id: "c-1" }]);
    expect(r.sent("wb.deny").map((l) => l.params)).toEqual([{ pending_id: "p-1" }]);
  });
});

describe("the canvas's reply and talk", () => {
  afterEach(() => {
    resetChatForTests();
    resetComposerForTests();
    talkStore.resetTalkForTests();
  });

  const region = (name: string) => screen.getByRole("region", { name });
  const replyText = () => region("Your Companion's reply").querySelector(".canvas-reply-text")?.textContent ?? null;

  it("shows the reply that streams now, large, what the Companion does, then the finished reply with Read aloud", async () => {
    r.fk.always("chat.history", {
      turns: [turnOf("t2", { state: "streaming", reply_text: "Rain in " }), turnOf("t1")],
      more: false,
    });
    const stopTalk = talkStore.subscribe();
    render(<Immersive />);
    await shown();
    await r.flush();
    expect(replyText()).toBe("Rain in ");
    act(() => r.fk.event("stream.chunk", { turn_id: "t2", text: "<b>Pune</b>" }));
    expect(replyText()).toBe("Rain in <b>Pune</b>");
    expect(region("Your Companion's reply").querySelector("b")).toBeNull();
    act(() => r.fk.event("stream.progress", { turn_id: "t2", stage: "tool", tool_name: "web_search" }));
    act(() => r.fk.event("stream.tool", { turn_id: "t2", name: "web_search", status: "executing" }));
    await r.flush();
    const now = region("What your Companion is doing");
    expect(within(now).getByRole("status").textContent).toBe("Searching the web…");
    expect(now.querySelector(".tool-chip")).toBeTruthy();
    act(() => r.fk.event("stream.complete", { turn_id: "t2", text: "Rain in Pune.", state: "complete" }));
    await r.flush();
    expect(replyText()).toContain("Rain in Pune.");
    expect(screen.queryByRole("region", { name: "What your Companion is doing" })).toBeNull();
    expect(within(region("Your Companion's reply")).getByRole("button", { name: "Read aloud" })).toBeTruthy();
    act(() => r.fk.event("talk.state", { talk_id: "k1", state: "listening", mode: "sarvam" }));
    await r.flush();
    expect(screen.getByText("Listening…")).toBeTruthy();
    stopTalk();
  });

  // With no turn running, the newest finished reply with words; an empty conversation says what to do.
  it.each<[string, Turn[], string]>([
    ["the newest of two finished", [turnOf("t2", { reply_text: "**Second**" }), turnOf("t1", { reply_text: "First" })], "Second"],
    ["a newer one stopped before its first word", [turnOf("t2", { state: "aborted", reply_text: "" }), turnOf("t1", { reply_text: "First" })], "First"],
    [
      "the newest of two, the page oldest first as the daemon writes it",
      [turnOf("t1", { reply_text: "First" }), turnOf("t2", { reply_text: "Second", started_at: "2026-01-01T00:00:05Z" })],
      "Second",
    ],
    ["markup in the reply", [turnOf("t1", { reply_text: '<img src=x onerror="window.hacked=1">Hi' })], "Hi"],
  ])("no turn running, %s: the reply shows with Read aloud", async (_n, turns, text) => {
    r.fk.always("chat.history", { turns, more: false });
    render(<Immersive />);
    await shown();
    await r.flush();
    const reply = region("Your Companion's reply");
    expect(reply.querySelector(".reply-md")?.textContent?.trim()).toBe(text);
    expect(reply.querySelector("img")).toBeNull();
    expect(within(reply).getAllByRole("button", { name: "Read aloud" })).toHaveLength(1);
  });

  it("an empty conversation says where to start", async () => {
    render(<Immersive />);
    await shown();
    await r.flush();
    expect(region("Your Companion's reply").textContent).toBe("Your Companion's replies show here. Write below, or press Talk.");
  });

  it("Enter in the composer sends, and Talk opens the panel's talk view in its place", async () => {
    r.fk.always("chat.send", { turn_id: "t9", state: "queued" });
    render(<Immersive />);
    await shown();
    await r.flush();
    const talkRegion = region("Talk");
    const box = within(talkRegion).getByRole("textbox", { name: "Message your Companion" });
    fireEvent.input(box, { target: { value: "What now?" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("chat.send").map((l) => l.params["text"])).toEqual(["What now?"]);
    fireEvent.click(within(talkRegion).getByRole("button", { name: "Talk" }));
    await r.flush();
    expect(within(talkRegion).getByRole("button", { name: "Hold to talk" })).toBeTruthy();
    expect(within(talkRegion).queryByRole("textbox")).toBeNull();
  });

  // Escape leaves whatever has the focus, the talk view's own Escape included.
  it.each<[string, () => Element]>([
    ["the page", () => document.body],
    ["the composer", () => screen.getByRole("textbox", { name: "Message your Companion" })],
    ["Leave", () => screen.getByRole("button", { name: "Leave" })],
    [
      "the talk view",
      () => {
        fireEvent.click(within(region("Talk")).getByRole("button", { name: "Talk" }));
        return screen.getByRole("button", { name: "Hold to talk" });
      },
    ],
  ])("Escape on %s leaves the canvas", async (_n, focus) => {
    render(<Immersive />);
    await shown();
    await r.flush();
    const el = focus();
    (el as HTMLElement).focus?.();
    fireEvent.keyDown(el, { key: "Escape" });
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "CloseImmersive")).toHaveLength(1);
    // Any other key is the app's to read as a lift; the page leaves it alone.
    fireEvent.keyDown(document.body, { key: "a" });
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "CloseImmersive")).toHaveLength(1);
  });
});
