import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { WindowedList } from "./WindowedList";

const ROW = 40;
const rows = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `r${from + i}`);
const keyOf = (s: string) => s;

function mount(items: string[], extra: Partial<Parameters<typeof WindowedList<string>>[0]> = {}) {
  const view = render(
    <WindowedList items={items} keyOf={keyOf} render={(s) => <p>{s}</p>} label="History" estimate={ROW} {...extra} />,
  );
  const list = view.getByRole("list");
  const shown = () => Array.from(list.querySelectorAll("[data-row]")).map((e) => (e as HTMLElement).dataset["row"]);
  const scrollTo = (top: number) =>
    act(() => {
      list.scrollTop = top;
      fireEvent.scroll(list);
    });
  const again = (next: string[]) => view.rerender(<WindowedList items={next} keyOf={keyOf} render={(s) => <p>{s}</p>} label="History" estimate={ROW} {...extra} />);
  return { view, list, shown, scrollTo, again };
}

describe("Windowed list", () => {
  afterEach(cleanup);

  it.each([
    ["following the end", true, "r9999"],
    ["from the top", false, "r0"],
  ])("10,000 rows %s keep at most 100 in the DOM", (_name, follow, edge) => {
    const { shown } = mount(rows(0, 10_000), { follow });
    const keys = shown();
    expect(keys.length).toBeGreaterThan(0);
    expect(keys.length).toBeLessThanOrEqual(100);
    expect(keys).toContain(edge);
  });

  it("shows the rows near the scroll position and only those", () => {
    const { shown, scrollTo } = mount(rows(0, 10_000), { follow: false });
    scrollTo(5000 * ROW);
    const keys = shown();
    expect(keys).toContain("r5000");
    expect(keys.length).toBeLessThanOrEqual(100);
    expect(keys).not.toContain("r0");
    expect(keys).not.toContain("r9999");
  });

  it("rows put before keep the shown row in place", () => {
    const { list, shown, scrollTo, again } = mount(rows(0, 10_000), { follow: true });
    // Where a row is drawn in the view: the space above the rows, the rows before it, the scroll.
    const place = (key: string) => {
      const [space] = Array.from(list.children) as HTMLElement[];
      return parseFloat(space?.style.height ?? "0") + shown().indexOf(key) * ROW - list.scrollTop;
    };
    scrollTo(5000 * ROW + 10);
    const before = place("r5000");
    act(() => again([...rows(-50, 0), ...rows(0, 10_000)]));
    // The same row stays at the same place in the view, and the new rows are there above it.
    expect(place("r5000")).toBe(before);
    expect(shown()).toContain("r5000");
    expect(shown().length).toBeLessThanOrEqual(100);
    scrollTo(0);
    expect(shown()).toContain("r-50");
  });

  it.each([
    ["at the end, it follows new rows", true, "r10004", null],
    ["away from the end, it stays put", false, "r5000", "r10004"],
  ])("rows put after: %s", (_name, atEnd, seen, unseen) => {
    const { shown, scrollTo, again } = mount(rows(0, 10_000), { follow: true });
    if (!atEnd) scrollTo(5000 * ROW);
    act(() => again(rows(0, 10_005)));
    expect(shown()).toContain(seen);
    if (unseen) expect(shown()).not.toContain(unseen);
  });

  // Where the browser ends the list is not where the guessed heights end it: rows not measured yet
  // came shorter, or the list's padding and the rows' margins lie outside the measured heights. At
  // that end the list keeps following, append after append.
  it.each([
    ["its rows shorter than guessed", -400],
    ["its padding and margins beyond the rows", 24],
  ])("at the end the browser gives, %s, it follows new rows", (_name, off) => {
    const { list, scrollTo, again } = mount(rows(0, 10_000), { follow: true });
    let laidOut = 10_000;
    Object.defineProperty(list, "clientHeight", { configurable: true, get: () => 500 });
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => laidOut * ROW + off });
    scrollTo(laidOut * ROW + off - 500);
    for (const n of [10_005, 10_010, 10_015]) {
      laidOut = n;
      act(() => again(rows(0, n)));
      // To the browser's end: the last row and the padding under it in view (a view stopped at the
      // rows' end would leave the last row cut by the padding above the first).
      expect(list.scrollTop).toBe(n * ROW + off - 500);
      // The browser's scroll to its end reaches the list's handler, as it would there.
      scrollTo(list.scrollTop);
    }
  });

  it("comes back to the end and follows again when the person sends", () => {
    const { list, shown, scrollTo, view } = mount(rows(0, 10_000), { follow: true, toEnd: 0 });
    scrollTo(5000 * ROW);
    expect(shown()).not.toContain("r9999");
    const again = (items: string[], toEnd: number) =>
      view.rerender(
        <WindowedList items={items} keyOf={keyOf} render={(s) => <p>{s}</p>} label="History" estimate={ROW} follow toEnd={toEnd} />,
      );
    act(() => again(rows(0, 10_000), 1));
    expect(shown()).toContain("r9999");
    expect(list.scrollTop).toBeGreaterThan(5000 * ROW);
    // Following again: the sent row comes into view too.
    act(() => again(rows(0, 10_001), 1));
    expect(shown()).toContain("r10000");
  });

  it("asks for older rows near the top, once per length", () => {
    const onOlder = vi.fn();
    const { scrollTo, again } = mount(rows(0, 200), { follow: true, onOlder });
    scrollTo(2000);
    expect(onOlder).not.toHaveBeenCalled();
    scrollTo(100);
    scrollTo(50);
    expect(onOlder).toHaveBeenCalledTimes(1);
    act(() => again(rows(-100, 200)));
    scrollTo(10);
    expect(onOlder).toHaveBeenCalledTimes(2);
  });
});
