import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import { FaceError } from "../client/errors";
import type { MethodName } from "../contract.gen";
import { setPageWindow } from "../client/route";
import { canvasShown, refreshBlessMode, resetBless } from "./bless";
import { HoldButton, keepInside, type HoldParams } from "./HoldButton";

let fk: FakeKit;
let stop: () => void;
let box = { left: 10, top: 10, width: 120, height: 32 };

function rect(): DOMRect {
  const { left, top, width, height } = box;
  return { left, top, width, height, x: left, y: top, right: left + width, bottom: top + height, toJSON: () => ({}) };
}

const bound = (name: string) => fk.calls.filter((c) => c.method === name || c.method === `main.Bridge.${name}`);
const arms = () => bound("ArmBless").map((c) => JSON.parse(String(c.args[0])) as Record<string, unknown>);
const disarms = () => bound("DisarmBless").map((c) => c.args);
const sent = (method: string) => fk.lines.filter((l) => l.method === method);
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const OPS = { ops: [{ op_id: "op-7", op: "forget" }] } as unknown as HoldParams<"wiki.ops.send">;

async function mount<M extends MethodName>(method: M, params: HoldParams<M>, label = "Go") {
  const view = render(<HoldButton method={method} params={params} label={label} />);
  await flush();
  return { view, button: screen.getByRole("button", { name: label }) };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  box = { left: 10, top: 10, width: 120, height: 32 };
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(rect);
  fk = installFakeKit();
  stop = startClient();
  fk.emit("node:link", "up");
  resetBless();
  setPageWindow("panel");
});

afterEach(() => {
  cleanup();
  stop();
  resetClientForTests();
  fk.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("Hold button", () => {
  it.each([
    ["hands.resume", {}, "resume"],
    ["wiki.ops.send", OPS, "op-7"],
  ] as const)("%s is armed with the subject %j and its box", async (method, params, subject) => {
    await mount(method, params as HoldParams<typeof method>);
    expect(arms()).toEqual([{ window: "panel", method, subject, x: 10, y: 10, w: 120, h: 32, shortcut: false }]);
  });

  it("offers the shortcut only while focused", async () => {
    const { button } = await mount("hands.resume", {});
    await act(() => button.focus());
    await flush();
    expect(arms().at(-1)?.["shortcut"]).toBe(true);
    await act(() => button.blur());
    await flush();
    expect(arms().at(-1)?.["shortcut"]).toBe(false);
  });

  it("sends once when the press is held for 800 ms, while still held, without a witness", async () => {
    fk.always("hands.resume", { paused: false });
    const { button } = await mount("hands.resume", {});
    fireEvent.pointerDown(button);
    await wait(799);
    expect(sent("hands.resume")).toHaveLength(0);
    await wait(1);
    expect(sent("hands.resume")).toHaveLength(1);
    fireEvent.pointerUp(button);
    fireEvent.click(button);
    await wait(2000);
    expect(sent("hands.resume")).toEqual([expect.objectContaining({ method: "hands.resume", params: {} })]);
    expect(JSON.stringify(fk.lines)).not.toMatch(/witness/i);
    // The press armed the button again before the hold began.
    expect(arms().length).toBeGreaterThanOrEqual(2);
    expect(screen.queryByText("Hold to confirm, or press Ctrl+Enter")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each(["pointerUp", "pointerLeave", "pointerCancel"] as const)("%s before the ring fills cancels", async (how) => {
    const { button } = await mount("hands.resume", {});
    fireEvent.pointerDown(button);
    await wait(500);
    fireEvent[how](button);
    await wait(2000);
    expect(sent("hands.resume")).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["a click", (b: HTMLElement) => fireEvent.click(b)],
    ["Space", (b: HTMLElement) => fireEvent.keyDown(b, { key: " " })],
    ["Enter", (b: HTMLElement) => fireEvent.keyDown(b, { key: "Enter" })],
    ["a short press", (b: HTMLElement) => (fireEvent.pointerDown(b), fireEvent.pointerUp(b), fireEvent.click(b))],
  ])("%s sends nothing and says how to confirm", async (_name, act_) => {
    const { button } = await mount("hands.resume", {});
    act_(button);
    await wait(2000);
    expect(sent("hands.resume")).toHaveLength(0);
    expect(screen.getByText("Hold to confirm, or press Ctrl+Enter")).toBeTruthy();
  });

  it.each([
    ["Ctrl+Enter", { ctrlKey: true }],
    ["Super+Enter", { metaKey: true }],
  ])("%s on the focused button arms it for the shortcut and sends", async (_name, mods) => {
    const { button } = await mount("hands.resume", {});
    await act(() => button.focus());
    fireEvent.keyDown(button, { key: "Enter", ...mods });
    await flush();
    expect(arms().at(-1)).toMatchObject({ method: "hands.resume", subject: "resume", shortcut: true });
    expect(sent("hands.resume")).toHaveLength(1);
  });

  it.each([
    ["a hold", "wiki.ops.send", (b: HTMLElement) => fireEvent.pointerDown(b), { kind: "hold", held_ms: 800 }],
    ["Ctrl+Enter", "wiki.ops.send", (b: HTMLElement) => fireEvent.keyDown(b, { key: "Enter", ctrlKey: true }), { kind: "shortcut" }],
    ["a hold", "drafts.bless", (b: HTMLElement) => fireEvent.pointerDown(b), { kind: "hold", held_ms: 800 }],
  ] as const)("%s on %s writes the gesture", async (_name, method, go, gesture) => {
    const params = method === "drafts.bless" ? { draft_id: "d1", body: "hi" } : OPS;
    const { button } = await mount(method, params as HoldParams<typeof method>);
    go(button);
    await wait(800);
    expect(sent(method)).toHaveLength(1);
    expect(sent(method)[0]?.params["gesture"]).toEqual(gesture);
    expect(Object.keys(sent(method)[0]?.params ?? {})).not.toContain("witness");
    // A gesture-only method has no Bless target.
    if (method === "drafts.bless") expect(arms()).toEqual([]);
  });

  it.each([
    ["unmounted", (v: { unmount: () => void }) => v.unmount()],
    ["the panel hidden", () => fk.emit("node:panel", "hidden")],
    [
      "the page hidden",
      () => {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("disarms when %s", async (_name, how) => {
    const { view } = await mount("hands.resume", {});
    how(view);
    await flush();
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    expect(disarms()).toEqual([["panel", "hands.resume", "resume"]]);
  });

  it("arms at most eight per page", async () => {
    render(
      <div>
        {Array.from({ length: 9 }, (_, i) => (
          <HoldButton key={i} method="wiki.ops.send" params={{ ops: [{ op_id: `op-${i}` }] } as never} label={`Send ${i}`} />
        ))}
      </div>,
    );
    await flush();
    const subjects = arms().map((a) => a["subject"]);
    expect(subjects).toHaveLength(8);
    expect(subjects).not.toContain("op-8");
    // A press on the ninth takes the place of the one armed longest ago.
    fireEvent.pointerDown(screen.getByRole("button", { name: "Send 8" }));
    await flush();
    expect(arms().at(-1)?.["subject"]).toBe("op-8");
    expect(disarms()).toEqual([["panel", "wiki.ops.send", "op-0"]]);
    fireEvent.pointerUp(screen.getByRole("button", { name: "Send 8" }));
  });

  it.each([
    ["wider than 480 px", { left: 10, top: 10, width: 481, height: 32 }],
    ["taller than 160 px", { left: 10, top: 10, width: 120, height: 161 }],
    ["partly off the left", { left: -4, top: 10, width: 120, height: 32 }],
    ["partly below the window", { left: 10, top: 760, width: 120, height: 32 }],
  ])("is not armed when %s, and a press there sends nothing", async (_name, b) => {
    box = b;
    const { button } = await mount("hands.resume", {});
    fireEvent.pointerDown(button);
    await wait(1000);
    expect(arms()).toEqual([]);
    expect(sent("hands.resume")).toHaveLength(0);
    expect(screen.getByText("This can't be approved here")).toBeTruthy();
  });

  it("is disabled where the app takes no gesture, and says where to approve", async () => {
    fk.bound("BlessMode", () => "none");
    await act(async () => void (await refreshBlessMode()));
    const { button } = await mount("hands.resume", {});
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("You can approve this in the panel or the rooms window")).toBeTruthy();
    expect(arms()).toEqual([]);
  });

  it("is disabled while the link is down", async () => {
    fk.emit("node:link", "down");
    const { button } = await mount("hands.resume", {});
    expect((button as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["a refusal shows its sentence", true, "Hold the button until the ring fills.", "hands.resume refused: gesture_required"],
    ["success logs it", false, null, "hands.resume: done"],
  ])("%s", async (_name, refuse, sentence, line) => {
    if (refuse) fk.fail("hands.resume", { reason: "gesture_required" });
    else fk.answer("hands.resume", { paused: false });
    const { button } = await mount("hands.resume", {});
    fireEvent.pointerDown(button);
    await wait(800);
    await flush();
    if (sentence) expect(screen.getByText(sentence)).toBeTruthy();
    expect(fk.logs).toContain(line);
  });

  it("tells its caller about a refusal, after showing its sentence", async () => {
    fk.fail("drafts.bless", { reason: "gesture_required" });
    const seen: string[] = [];
    render(
      <HoldButton
        method="drafts.bless"
        params={{ draft_id: "d1", body: "hi" }}
        label="Send"
        onError={(e) => seen.push(e instanceof FaceError ? String(e.reason) : "other")}
      />,
    );
    await flush();
    fireEvent.pointerDown(screen.getByRole("button", { name: "Send" }));
    await wait(800);
    await flush();
    expect(seen).toEqual(["gesture_required"]);
    expect(screen.getByText("Hold the button until the ring fills.")).toBeTruthy();
  });

  it("says so when the app refuses the target", async () => {
    fk.bound("ArmBless", () => Promise.reject(new Error("bridge: not a place a Bless can be given")));
    await mount("hands.resume", {});
    expect(screen.getByText("This can't be approved here")).toBeTruthy();
    expect(fk.logs).toContain("bless: bridge: not a place a Bless can be given");
  });

  it("on the canvas: armed only while shown, hold only, refreshed every 30 s", async () => {
    setPageWindow("immersive");
    fk.bound("BlessMode", () => "hold");
    await act(async () => void (await refreshBlessMode()));
    const card = { card_id: "c-1", digest: "a".repeat(64) };
    const { button } = await mount("hands.approve", card);
    expect(arms()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);

    await act(() => void (canvasShown.value = true));
    await flush();
    expect(arms()).toEqual([{ window: "immersive", method: "hands.approve", subject: "c-1", x: 10, y: 10, w: 120, h: 32, shortcut: false }]);
    await act(() => button.focus());
    fireEvent.keyDown(button, { key: "Enter", ctrlKey: true });
    await flush();
    expect(sent("hands.approve")).toHaveLength(0);
    expect(screen.getByText("Hold to confirm")).toBeTruthy();
    expect(arms().every((a) => a["shortcut"] === false)).toBe(true);

    const before = arms().length;
    await wait(30_000);
    expect(arms().length).toBe(before + 1);

    await act(() => void (canvasShown.value = false));
    await flush();
    expect(disarms().at(-1)).toEqual(["immersive", "hands.approve", "c-1"]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("a hold's hint", () => {
  it("a tap's hint floats under the button, which stays the one armed at its box: a hold where the tap landed goes", async () => {
    fk.always("hands.resume", { paused: false });
    const { button } = await mount("hands.resume", {});
    const before = arms().at(-1);
    fireEvent.click(button);
    await flush();
    const note = screen.getByRole("status");
    expect(note.textContent).toBe("Hold to confirm, or press Ctrl+Enter");
    // The note is the hold's own floating line after the button, never a sibling in the row.
    expect(note.parentElement?.classList.contains("hold")).toBe(true);
    expect(note.previousElementSibling).toBe(button);
    expect(screen.getByRole("button", { name: "Go" })).toBe(button);
    expect(arms().at(-1)).toMatchObject({ x: before?.["x"], y: before?.["y"], w: before?.["w"], h: before?.["h"] });
    fireEvent.pointerDown(button);
    await wait(800);
    expect(sent("hands.resume")).toHaveLength(1);
  });

  // The window is 1040 × 700; the note's box is faked where its button would put it.
  it.each<[string, { left: number; top: number; width: number; height: number }, string, boolean]>([
    ["inside the window", { left: 100, top: 100, width: 240, height: 24 }, "", false],
    ["past the right edge", { left: 900, top: 100, width: 240, height: 24 }, "translateX(-108px)", false],
    ["past the bottom", { left: 100, top: 690, width: 240, height: 24 }, "", true],
    ["wider than the window from its start", { left: 300, top: 100, width: 1100, height: 24 }, "translateX(-292px)", false],
  ])("a note %s is kept inside the window", (_n, r, shift, above) => {
    vi.stubGlobal("innerWidth", 1040);
    vi.stubGlobal("innerHeight", 700);
    box = r;
    const note = document.createElement("span");
    document.body.append(note);
    keepInside(note);
    expect(note.style.transform).toBe(shift);
    expect(note.hasAttribute("data-above")).toBe(above);
    note.remove();
    vi.unstubAllGlobals();
  });

  it("a note in a column that clips it stays inside the column: as narrow as it, above a button at its foot", () => {
    vi.stubGlobal("innerWidth", 1040);
    vi.stubGlobal("innerHeight", 700);
    const column = document.createElement("aside");
    column.style.overflowY = "auto";
    const note = document.createElement("span");
    column.append(note);
    document.body.append(column);
    const boxes = new Map<Element, { left: number; top: number; width: number; height: number }>([
      [column, { left: 0, top: 0, width: 232, height: 700 }],
      [note, { left: 109, top: 670, width: 250, height: 24 }],
    ]);
    vi.mocked(HTMLElement.prototype.getBoundingClientRect).mockImplementation(function (this: HTMLElement) {
      box = boxes.get(this) ?? { left: 0, top: 0, width: 0, height: 0 };
      return rect();
    });
    keepInside(note);
    expect(note.style.maxWidth).toBe("216px");
    expect(note.hasAttribute("data-above")).toBe(true);
    expect(note.style.transform).toBe("translateX(-101px)");
    column.remove();
    vi.unstubAllGlobals();
  });
});
