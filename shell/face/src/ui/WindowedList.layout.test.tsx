// The list against a fake layout: rows whose real heights differ from the guess, a view of 500 px
// with padding, a scroll offset clamped as a browser clamps it and its scroll event delivered a frame
// later, and a size watcher the test fires. What a person sees is judged by the rows' boxes.
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WindowedList, type WindowedListProps } from "./WindowedList";

interface Item {
  key: string;
  mine?: boolean;
  mark?: boolean;
}

const VIEW = 500;
const PAD = 8;
const GUESS = 64;
// 68 to 108 px, as a thread's bubbles are; a few markers are short.
const tall = (k: string) => (k.startsWith("d") ? 30 : 68 + ((hash(k) * 7) % 41));
const short = (k: string) => 30 + (hash(k) % 21);
function hash(k: string): number {
  let h = 0;
  for (const c of k) h = (h * 31 + c.charCodeAt(0)) % 9973;
  return h;
}

let heightOf: (k: string) => number = tall;
const grown = new Map<string, number>();
const rowHeight = (k: string) => grown.get(k) ?? heightOf(k);
// The size watchers' reports, naming the elements whose size changed, or none.
const watchers: ((changed?: Element[]) => void)[] = [];
// How often each row's height was read.
const reads = new Map<string, number>();
const restore: (() => void)[] = [];

function fakeProto<K extends keyof HTMLElement>(name: K, get: (this: HTMLElement) => unknown, fn = false) {
  const was = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name) ?? Object.getOwnPropertyDescriptor(Element.prototype, name);
  Object.defineProperty(HTMLElement.prototype, name, fn ? { configurable: true, value: get } : { configurable: true, get });
  restore.push(() => {
    if (was) Object.defineProperty(HTMLElement.prototype, name, was);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  });
}

// The height the fake layout gives a child of the list: a row's own, a spacer's style.
function childHeight(el: Element): number {
  const k = (el as HTMLElement).dataset["row"];
  if (k !== undefined) return rowHeight(k);
  const h = parseFloat((el as HTMLElement).style.height);
  return Number.isFinite(h) ? h : 0;
}

beforeEach(() => {
  heightOf = tall;
  grown.clear();
  watchers.length = 0;
  reads.clear();
  fakeProto("offsetHeight", function () {
    const k = this.dataset["row"];
    if (k !== undefined) reads.set(k, (reads.get(k) ?? 0) + 1);
    return k === undefined ? 0 : rowHeight(k);
  });
  fakeProto(
    "getBoundingClientRect",
    function () {
      const list = this.parentElement;
      if (this.dataset["row"] === undefined || !list) return rect(0, VIEW);
      let y = PAD - list.scrollTop;
      for (const c of Array.from(list.children)) {
        if (c === this) break;
        y += childHeight(c);
      }
      return rect(y, childHeight(this));
    },
    true,
  );
  const RO = class {
    cb: (entries?: { target: Element }[]) => void;
    constructor(cb: (entries?: { target: Element }[]) => void) {
      this.cb = cb;
      watchers.push((changed) => this.cb(changed?.map((target) => ({ target }))));
    }
    observe() {}
    unobserve() {}
    disconnect() {}
  };
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = RO;
  restore.push(() => delete (globalThis as unknown as { ResizeObserver?: unknown }).ResizeObserver);
});

afterEach(() => {
  cleanup();
  while (restore.length) restore.pop()?.();
});

function rect(top: number, height: number): DOMRect {
  return { top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
}

const rows = (from: number, to: number): Item[] => Array.from({ length: to - from }, (_, i) => ({ key: `r${from + i}` }));

function mount(first: Item[], extra: Partial<WindowedListProps<Item>> = {}) {
  let items = first;
  const props = (): WindowedListProps<Item> => ({
    items,
    keyOf: (it) => it.key,
    render: (it) => <p>{it.key}</p>,
    label: "Messages with Bo",
    estimate: GUESS,
    mine: (it) => it.mine === true,
    marker: (it) => it.mark === true,
    jump: { label: "Jump to the newest", count: (n) => `${n} new` },
    ...extra,
  });
  const view = render(<WindowedList {...props()} />);
  const list = view.getByRole("list");
  // The browser's side of the list: its view, its content's height and a clamped offset whose
  // change is reported by a scroll event in the next frame.
  let top = 0;
  let due = false;
  // The offsets the list wrote itself (the wheel's are the person's).
  let writes = 0;
  let person = false;
  const content = () => 2 * PAD + Array.from(list.children).reduce((s, c) => s + childHeight(c), 0);
  Object.defineProperty(list, "clientHeight", { configurable: true, get: () => VIEW });
  Object.defineProperty(list, "scrollHeight", { configurable: true, get: content });
  Object.defineProperty(list, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (v: number) => {
      const next = Math.max(0, Math.min(v, content() - VIEW));
      if (!person) writes++;
      if (next !== top) due = true;
      top = next;
    },
  });
  // The first layout: what the list drew at once is measured by the browser from here on.
  act(() => view.rerender(<WindowedList {...props()} />));
  const frame = () =>
    act(() => {
      for (let i = 0; i < 4 && due; i++) {
        due = false;
        fireEvent.scroll(list);
      }
    });
  const wheel = (dy: number) => {
    act(() => {
      person = true;
      list.scrollTop = top + dy;
      person = false;
    });
    frame();
  };
  const set = (next: Item[], more: Partial<WindowedListProps<Item>> = {}, then: () => unknown = frame) => {
    items = next;
    Object.assign(extra, more);
    act(() => view.rerender(<WindowedList {...props()} />));
    then();
  };
  const box = (key: string) => {
    const el = Array.from(list.querySelectorAll<HTMLElement>("[data-row]")).find((e) => e.dataset["row"] === key);
    return el ? el.getBoundingClientRect() : null;
  };
  // Whole in view: drawn, its top and bottom inside the list's 500 px.
  const whole = (key: string) => {
    const b = box(key);
    return b !== null && b.top >= 0 && b.bottom <= VIEW;
  };
  const jump = () => view.queryByRole("button", { name: /Jump to the newest/ });
  // A row's size changes; the browser reports it after the frame's scroll event.
  const grow = (key: string, h: number) => {
    grown.set(key, h);
    frame();
    act(() => watchers.forEach((w) => w()));
    frame();
  };
  frame();
  return { list, frame, wheel, set, whole, box, jump, grow, items: () => items, writes: () => writes };
}

describe("Windowed list against a real layout", () => {
  it.each([
    ["100 rows taller than the guess", 100, tall],
    ["10,000 rows taller than the guess", 10_000, tall],
    ["10,000 rows shorter than the guess", 10_000, short],
  ])("%s: opens at the end, stays there once measured, follows what arrives", (_name, n, h) => {
    heightOf = h;
    const l = mount(rows(0, n));
    expect(l.whole(`r${n - 1}`)).toBe(true);
    // The scroll events of its own jumps do not stop the following.
    l.frame();
    expect(l.whole(`r${n - 1}`)).toBe(true);
    for (let i = n; i < n + 3; i++) {
      l.set(rows(0, i + 1));
      expect(l.whole(`r${i}`)).toBe(true);
      expect(l.jump()).toBeNull();
    }
  });

  it("stays at the end when a row grows after it was drawn (a photo, a font)", () => {
    const l = mount(rows(0, 200));
    l.grow("r199", 320);
    expect(l.whole("r199")).toBe(true);
    l.grow("r198", 260);
    expect(l.whole("r199")).toBe(true);
    // A new row grows between the list's jump to it and that jump's scroll event: the event is the
    // list's own, not the person's leaving the end.
    l.set([...l.items(), { key: "photo" }], {}, () => l.grow("photo", 400));
    expect(l.whole("photo")).toBe(true);
    l.set([...l.items(), { key: "after" }]);
    expect(l.whole("after")).toBe(true);
  });

  it.each([
    ["at the end", 0],
    ["read from far up", -20_000],
    ["read from a little up", -300],
  ])("the person's own send comes into view, %s", (_name, dy) => {
    const l = mount(rows(0, 2_000));
    if (dy) l.wheel(dy);
    l.set([...l.items(), { key: "d:today", mark: true }, { key: "mine1", mine: true }]);
    expect(l.whole("mine1")).toBe(true);
    expect(l.jump()).toBeNull();
    // And the rows after it are followed again.
    l.set([...l.items(), { key: "r-answer" }]);
    expect(l.whole("r-answer")).toBe(true);
  });

  it("away from the end, arrivals are counted on the button, which goes to the newest", () => {
    const l = mount(rows(0, 2_000));
    l.wheel(-5_000);
    // The row being read: the first whole in view.
    const reading = Array.from(l.list.querySelectorAll<HTMLElement>("[data-row]"))
      .map((e) => e.dataset["row"] ?? "")
      .find((k) => l.whole(k));
    const was = reading === undefined ? null : l.box(reading);
    expect(was).not.toBeNull();
    expect(l.jump()).toBeNull();
    l.set([...l.items(), { key: "d:today", mark: true }, { key: "a1" }]);
    l.set([...l.items(), { key: "a2" }]);
    // The view did not move, the button counts the two messages (not the day's line).
    expect(l.whole("a2")).toBe(false);
    expect(l.box(reading ?? "")?.top).toBe(was?.top);
    expect(l.jump()?.textContent).toBe("Jump to the newest 2 new");
    act(() => l.jump()?.click());
    l.frame();
    expect(l.whole("a2")).toBe(true);
    expect(l.jump()).toBeNull();
    // At the end again, it follows.
    l.set([...l.items(), { key: "a3" }]);
    expect(l.whole("a3")).toBe(true);
  });

  it("scrolled back to the end by hand, the count goes and the following comes back", () => {
    const l = mount(rows(0, 500));
    l.wheel(-2_000);
    l.set([...l.items(), { key: "a1" }]);
    expect(l.jump()).not.toBeNull();
    l.wheel(1_000_000);
    expect(l.jump()).toBeNull();
    l.set([...l.items(), { key: "a2" }]);
    expect(l.whole("a2")).toBe(true);
  });

  it.each([
    // The first unread and all after it fit: the newest shows, and the line with it.
    ["three unread", 3, true],
    // They do not: the first unread at the top, under its line.
    ["forty unread", 40, false],
  ])("opens with %s under the line over the first unread", (_name, unread, newestShown) => {
    const n = 1_000;
    const items: Item[] = [...rows(0, n - unread), { key: "new", mark: true }, ...rows(n - unread, n)];
    const l = mount(items, { target: { key: "new", seq: 0, at: "start" } });
    expect(l.whole("new")).toBe(true);
    expect(l.whole(`r${n - unread}`)).toBe(true);
    expect(l.whole(`r${n - 1}`)).toBe(newestShown);
    const line = l.box("new");
    if (!newestShown) expect(line?.top).toBeLessThan(40);
    // A message arriving while the unread are read does not push them away.
    l.set([...l.items(), { key: "a1" }]);
    if (!newestShown) {
      expect(l.whole("new")).toBe(true);
      expect(l.jump()?.textContent).toBe("Jump to the newest 1 new");
    } else {
      // The end was in view: what arrives is followed, past the fold too.
      for (let i = 2; i <= 8; i++) l.set([...l.items(), { key: `a${i}` }]);
      expect(l.whole("a8")).toBe(true);
      expect(l.jump()).toBeNull();
    }
  });

  it("a search hit far back opens in the middle of the view, and again when asked again", () => {
    const l = mount(rows(0, 10_000), { target: { key: "r500", seq: 1, at: "center" } });
    expect(l.whole("r500")).toBe(true);
    const b = l.box("r500");
    expect(Math.abs((b?.top ?? 0) + (b?.height ?? 0) / 2 - VIEW / 2)).toBeLessThan(2);
    l.wheel(3_000);
    expect(l.whole("r500")).toBe(false);
    l.set(l.items(), { target: { key: "r500", seq: 2, at: "center" } });
    expect(l.whole("r500")).toBe(true);
  });

  it("counts only items in its set size; a day's line is a row, not one of them", () => {
    const items: Item[] = [{ key: "d1", mark: true }, ...rows(0, 3), { key: "d2", mark: true }, ...rows(3, 5)];
    const l = mount(items);
    const listed = Array.from(l.list.querySelectorAll("[role=listitem]"));
    expect(listed.map((e) => [e.getAttribute("aria-posinset"), e.getAttribute("aria-setsize")])).toEqual(
      [1, 2, 3, 4, 5].map((i) => [String(i), "5"]),
    );
    expect(l.list.querySelectorAll("[data-row]").length).toBe(7);
  });
});

describe("What a scroll costs", () => {
  // Each row's drawings, by key: a row drawn again shows as a second count.
  const draws = new Map<string, number>();
  function Row({ k }: { k: string }) {
    draws.set(k, (draws.get(k) ?? 0) + 1);
    return <p>{k}</p>;
  }
  const counted = { render: (it: Item) => <Row k={it.key} /> };
  const drawnKeys = (list: HTMLElement) => Array.from(list.querySelectorAll<HTMLElement>("[data-row]")).map((e) => e.dataset["row"] ?? "");
  beforeEach(() => draws.clear());

  it("an older page put before draws none of the rows already drawn, and the row being read stays put", () => {
    const l = mount(rows(0, 2_000), counted);
    l.wheel(-400);
    const before = drawnKeys(l.list);
    const reading = before.find((k) => l.whole(k)) ?? "";
    const was = l.box(reading)?.top;
    draws.clear();
    l.set([...rows(-50, 0), ...l.items()]);
    expect(l.box(reading)?.top).toBe(was);
    expect(before.filter((k) => draws.has(k))).toEqual([]);
  });

  it("rows measured above the view during a scroll write no offset: each step moves the view by the step", () => {
    const l = mount(rows(0, 2_000), counted);
    l.wheel(-20_000);
    const first = () => drawnKeys(l.list).find((k) => l.whole(k)) ?? "";
    const wrote = l.writes();
    for (let step = 0; step < 30; step++) {
      const reading = first();
      const was = l.box(reading)?.top ?? NaN;
      const entering = new Set(drawnKeys(l.list));
      l.wheel(-60);
      // Rows came in above, drawn at their own heights, not the guess.
      if (step === 0) expect(drawnKeys(l.list).some((k) => !entering.has(k))).toBe(true);
      expect(l.box(reading)?.top).toBe(was + 60);
    }
    // A row above the view grows after it was drawn (a photo came in): the row read stays put.
    const reading = first();
    const was = l.box(reading)?.top;
    const above = drawnKeys(l.list).find((k) => (l.box(k)?.bottom ?? 0) < 0) ?? "";
    expect(above).not.toBe("");
    l.grow(above, 400);
    expect(l.box(reading)?.top).toBe(was);
    expect(l.writes()).toBe(wrote);
  });

  it("a wheel step draws only the rows that come into the window", () => {
    const l = mount(rows(0, 2_000), counted);
    for (let step = 0; step < 20; step++) {
      const before = new Set(drawnKeys(l.list));
      draws.clear();
      l.wheel(-120);
      const entered = drawnKeys(l.list).filter((k) => !before.has(k));
      expect([...draws.keys()].sort()).toEqual(entered.sort());
    }
  });

  it("a scroll takes rows out of the page as steadily as it brings them in, and stops once they are gone", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const l = mount(rows(0, 2_000), counted);
      const drawnNow = () => new Set(drawnKeys(l.list));
      const nextFrame = () => {
        act(() => void vi.advanceTimersByTime(16));
        l.frame();
      };
      let most = 0;
      for (let step = 0; step < 60; step++) {
        const before = drawnNow();
        l.wheel(-120);
        nextFrame();
        const after = drawnNow();
        most = Math.max(most, [...before].filter((k) => !after.has(k)).length);
      }
      // Taking a row out costs WebKit many times putting one in: never a screen of them in one frame.
      expect(most).toBeGreaterThan(0);
      expect(most).toBeLessThanOrEqual(2);
      // The wheel stopped: the rows left beyond those kept around the view go in the next frames,
      // then nothing more is asked of the frames.
      for (let i = 0; i < 20 && vi.getTimerCount() > 0; i++) nextFrame();
      expect(vi.getTimerCount()).toBe(0);
      const inView = drawnKeys(l.list).filter((k) => l.whole(k)).length;
      expect(drawnKeys(l.list).length).toBeLessThanOrEqual(inView + 2 + 4 * 8);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a wheel step reads the heights of only the rows it puts in the page, or whose item changed", () => {
    const l = mount(rows(0, 2_000), counted);
    l.wheel(-3_000);
    for (let step = 0; step < 10; step++) {
      const before = new Set(drawnKeys(l.list));
      reads.clear();
      l.wheel(-120);
      const entered = drawnKeys(l.list).filter((k) => !before.has(k));
      expect(entered.length).toBeGreaterThan(0);
      expect([...reads.keys()].sort()).toEqual(entered.sort());
    }
    // A row drawn anew for a changed item is read again at its new height, without its watcher.
    const drawnNow = drawnKeys(l.list);
    const changed = drawnNow.find((k) => l.whole(k)) ?? "";
    const next = drawnNow[drawnNow.indexOf(changed) + 1] ?? "";
    reads.clear();
    grown.set(changed, 300);
    l.set(l.items().map((it) => (it.key === changed ? { ...it } : it)));
    expect([...reads.keys()]).toEqual([changed]);
    // The rows after it are drawn below its new height.
    expect((l.box(next)?.top ?? 0) - (l.box(changed)?.top ?? 0)).toBe(300);
  });

  it("rows that left the window lately are kept: scrolled back to, none is drawn again, however far the scroll went", () => {
    const drawnBy = new Map<string, number>();
    const l = mount(rows(0, 3_000), { render: (it: Item) => (drawnBy.set(it.key, (drawnBy.get(it.key) ?? 0) + 1), <p>{it.key}</p>) });
    // Far more rows go by than are kept.
    for (let step = 0; step < 80; step++) l.wheel(-600);
    expect(drawnBy.size).toBeGreaterThan(400);
    const before = new Set(drawnKeys(l.list));
    const was = new Map(drawnBy);
    for (let step = 0; step < 8; step++) l.wheel(600);
    const back = drawnKeys(l.list).filter((k) => !before.has(k) && was.has(k));
    expect(back.length).toBeGreaterThan(0);
    expect(back.filter((k) => drawnBy.get(k) !== was.get(k))).toEqual([]);
  });

  it("a row the size watcher names is read again, and only it; the view's own change of size has every row read", () => {
    const l = mount(rows(0, 2_000), counted);
    l.wheel(-3_000);
    const drawnNow = drawnKeys(l.list);
    const row = drawnNow.find((k) => l.whole(k)) ?? "";
    const next = drawnNow[drawnNow.indexOf(row) + 1] ?? "";
    const el = l.list.querySelector(`[data-row="${row}"]`) as Element;
    reads.clear();
    grown.set(row, 300);
    act(() => watchers.forEach((w) => w([el])));
    l.frame();
    expect([...reads.keys()]).toEqual([row]);
    expect((l.box(next)?.top ?? 0) - (l.box(row)?.top ?? 0)).toBe(300);
    reads.clear();
    act(() => watchers.forEach((w) => w([l.list])));
    expect([...reads.keys()].sort()).toEqual(drawnKeys(l.list).sort());
  });

  it("asks for the next older page while two screens of rows are still above the view", () => {
    const older = vi.fn();
    const l = mount(rows(0, 300), { onOlder: older });
    const top = () => l.list.scrollTop;
    while (top() >= 2 * VIEW + 200) l.wheel(-200);
    expect(older).not.toHaveBeenCalled();
    l.wheel(-400);
    expect(top()).toBeGreaterThan(0);
    expect(older).toHaveBeenCalledTimes(1);
  });

  it("a jump far back draws the rows in view at once and those around them over the next frames", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const l = mount(rows(0, 10_000), counted);
      draws.clear();
      l.wheel(-300_000);
      const inView = drawnKeys(l.list).filter((k) => l.whole(k));
      expect(inView.length).toBeGreaterThan(3);
      const first = draws.size;
      for (let i = 0; i < 6; i++) {
        act(() => void vi.advanceTimersByTime(16));
        l.frame();
      }
      // The rows kept around the view (eight each side) came in the frames after, a few at a time,
      // and the view did not move while they did.
      expect(draws.size - first).toBeGreaterThanOrEqual(8);
      expect(drawnKeys(l.list).filter((k) => l.whole(k))).toEqual(inView);
      // Nothing more is asked of the frames once they are all in.
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
