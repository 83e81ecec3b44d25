// The real xterm the face pins: what a typed key's echo relies on to be drawn before the next frame.
import { Terminal } from "@xterm/xterm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { drawNow } from "./drawNow";

// jsdom has no canvas; xterm asks for one as it loads and measures with it, and falls back without.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
});

describe("drawing a terminal's rows now", () => {
  let frames: FrameRequestCallback[];
  let cancelled: number[];
  beforeEach(() => {
    frames = [];
    cancelled = [];
    // No frame ever comes by itself: only what is drawn now is on the page.
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => void cancelled.push(id));
    // Nor media queries, which xterm reads the pixel ratio with.
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: false, media: q, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }));
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    document.body.replaceChildren();
  });

  function open(): { term: Terminal; rows: () => string } {
    const host = document.createElement("div");
    document.body.append(host);
    const term = new Terminal({ cols: 40, rows: 5 });
    term.open(host);
    const rows = () => host.querySelector(".xterm-rows")?.textContent ?? "";
    return { term, rows };
  }

  it("puts what was written on the page at once and gives back the frame xterm asked for", async () => {
    const { term, rows } = open();
    // What opening drew, and anything it asked a frame for, is out of the way first.
    frames.splice(0).forEach((cb) => cb(0));
    await new Promise<void>((done) => term.write("echo-x", done));
    expect(rows()).not.toContain("echo-x");
    expect(frames.length).toBeGreaterThan(0);
    expect(drawNow(term)).toBe(true);
    expect(rows()).toContain("echo-x");
    expect(cancelled.length).toBe(1);
    // Nothing waits to be drawn any more: a second call does nothing.
    expect(drawNow(term)).toBe(false);
    term.dispose();
  });

  it("does nothing for a terminal that has nothing waiting or is not xterm inside", () => {
    const { term } = open();
    frames.splice(0).forEach((cb) => cb(0));
    expect(drawNow(term)).toBe(false);
    expect(drawNow({} as Terminal)).toBe(false);
    term.dispose();
  });
});
