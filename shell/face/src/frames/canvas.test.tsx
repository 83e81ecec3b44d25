import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { approval, card, DIGEST, rig, type Rig } from "../../test/handsRig";
import type { BlessModeWord } from "../client/bridge";
import * as canvas from "../stores/canvas";
import { Immersive } from "./Immersive";

let r: Rig;
let mode: BlessModeWord;
let stopCanvas: () => void;

beforeEach(() => {
  r = rig("immersive");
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
