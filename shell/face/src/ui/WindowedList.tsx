// A long list (a chat history, a thread, a transcript, an audit trail) of which only the rows near
// the view are in the DOM. Heights are measured as rows are shown and estimated until then, so rows
// of any height work. Rows put before the first (older history) keep the row being read where it
// is; a list scrolled to its end stays at its end as rows arrive.
import type { ComponentChildren, VNode } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

export interface WindowedListProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T) => ComponentChildren;
  /** The accessible name of the list. */
  label: string;
  /** A first guess at a row's height, in pixels. */
  estimate?: number;
  /** Called when the view nears the first row: the place to load older rows. */
  onOlder?: () => void;
  /** Start at the end and follow new rows while there (a conversation); else start at the top. */
  follow?: boolean;
  /** A count that, each time it changes, brings the view to the end and follows again (the person
   *  sent something: it is to be in view). */
  toEnd?: number;
  class?: string;
}

// Rows kept beyond each edge of the view, and a hard ceiling on rows in the DOM whatever the view's
// height says.
const OVERSCAN = 8;
const MAX_ROWS = 90;
// When the view's height cannot be read (not laid out yet), plan for a tall window.
const FALLBACK_VIEW = 900;
const NEAR_TOP = 240;
const AT_END = 4;

interface Drawn<T> {
  item: T;
  at: number;
  el: VNode;
}

interface Anchor {
  key: string;
  /** The anchor row's top minus the scroll offset. */
  offset: number;
}

export function WindowedList<T>(props: WindowedListProps<T>) {
  const { items, keyOf, estimate = 56, follow = true } = props;
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [scrollTop, setScrollTop] = useState(0);
  const [measured, setMeasured] = useState(0);
  const anchor = useRef<Anchor | null>(null);
  const atEnd = useRef(follow);
  const olderAsked = useRef(-1);
  const first = useRef(true);
  const drawn = useRef<{ render: unknown; size: number; rows: Map<string, Drawn<T>> }>({
    render: null,
    size: -1,
    rows: new Map(),
  });

  const keys = useMemo(() => items.map(keyOf), [items, keyOf]);

  // Row tops, from the heights known so far; recomputed per render (linear, cheap at 10,000 rows).
  const tops = useMemo(() => {
    const out = new Float64Array(keys.length + 1);
    for (let i = 0; i < keys.length; i++) {
      out[i + 1] = (out[i] ?? 0) + (heights.current.get(keys[i] ?? "") ?? estimate);
    }
    return out;
    // `measured` changes when a height does.
  }, [keys, estimate, measured]);

  const total = tops[keys.length] ?? 0;
  const totalNow = useRef(total);
  totalNow.current = total;
  const view = box.current?.clientHeight || FALLBACK_VIEW;

  const firstShown = indexAt(tops, scrollTop);
  let start = Math.max(0, firstShown - OVERSCAN);
  let end = Math.min(keys.length, indexAt(tops, scrollTop + view) + 1 + OVERSCAN);
  if (end - start > MAX_ROWS) {
    start = Math.max(0, Math.min(start, firstShown - 2));
    end = Math.min(keys.length, start + MAX_ROWS);
  }

  // After every change of the rows: keep the anchored row in place, or stay at the end.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let changed = false;
    for (const row of Array.from(el.querySelectorAll<HTMLElement>("[data-row]"))) {
      const k = row.dataset["row"] ?? "";
      const h = row.offsetHeight;
      if (h > 0 && heights.current.get(k) !== h) {
        heights.current.set(k, h);
        changed = true;
      }
    }
    if (changed) {
      setMeasured((n) => n + 1);
      return;
    }
    let want: number | null = null;
    if (first.current) {
      first.current = false;
      if (follow) want = endOf(el);
    } else if (follow && atEnd.current) {
      want = endOf(el);
    } else if (anchor.current) {
      const i = keys.indexOf(anchor.current.key);
      if (i >= 0) want = (tops[i] ?? 0) - anchor.current.offset;
    }
    if (want !== null) {
      // Clamped to where the browser ends the list (its padding and the rows' margins lie outside
      // the measured heights), the same end the scroll handler judges "at the end" by.
      const top = Math.max(0, Math.min(want, endOf(el) - (el.clientHeight || 0)));
      if (Math.abs(el.scrollTop - top) >= 1) el.scrollTop = top;
      if (top !== scrollTop) setScrollTop(top);
    }
    note(el.scrollTop);
  }, [keys, tops]);

  // Where the list ends: the measured rows' end, or the browser's where that comes first (rows not
  // measured yet came shorter than guessed). The browser's end can also lie past the rows' (the
  // list's padding, the rows' margins), so a view scrolled there by hand is at the end too.
  function endOf(el: HTMLElement): number {
    return el.scrollHeight ? Math.min(total, el.scrollHeight) : total;
  }

  function note(top: number) {
    const i = indexAt(tops, top);
    const k = keys[i];
    anchor.current = k === undefined ? null : { key: k, offset: (tops[i] ?? 0) - top };
  }

  function onScroll(ev: Event) {
    const el = ev.currentTarget as HTMLDivElement;
    const top = el.scrollTop;
    // The end is where the browser puts it: rows not measured yet may be shorter or taller than
    // guessed, and a view that grew has had its offset pulled back to the real end.
    atEnd.current = top + (el.clientHeight || 0) >= endOf(el) - AT_END;
    note(top);
    setScrollTop(top);
    if (props.onOlder && top < NEAR_TOP && olderAsked.current !== keys.length) {
      olderAsked.current = keys.length;
      props.onOlder();
    }
  }

  // The person sent something: to the end, and follow again.
  const toEnd = useRef(props.toEnd);
  useEffect(() => {
    if (toEnd.current === props.toEnd) return;
    toEnd.current = props.toEnd;
    if (!follow) return;
    atEnd.current = true;
    stayAtEnd();
  }, [props.toEnd]);

  // A view that shrinks (something waits under the list now) keeps its end in view while it follows.
  useEffect(() => {
    const el = box.current;
    if (!el || !follow || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      if (atEnd.current) stayAtEnd();
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The browser's end where it has one (rows measured after this settle it again as they are
  // drawn); this may run from an observer set up at the first render, so the rows' end is the latest.
  function stayAtEnd(): void {
    const el = box.current;
    if (!el) return;
    const end = el.scrollHeight || totalNow.current;
    const top = Math.max(0, end - (el.clientHeight || 0));
    if (Math.abs(el.scrollTop - top) >= 1) el.scrollTop = top;
    note(el.scrollTop);
    setScrollTop(el.scrollTop);
  }

  // A scroll re-renders only this list: a row whose item, place and drawing are the same as last
  // time gives back the same element, which Preact leaves alone instead of diffing its whole tree.
  if (drawn.current.render !== props.render || drawn.current.size !== keys.length) {
    drawn.current = { render: props.render, size: keys.length, rows: new Map() };
  }
  const was = drawn.current.rows;
  const now = new Map<string, Drawn<T>>();
  const rows = [];
  for (let i = start; i < end; i++) {
    const item = items[i] as T;
    const k = keys[i] ?? "";
    let d = was.get(k);
    if (!d || d.item !== item || d.at !== i) {
      d = {
        item,
        at: i,
        el: (
          <div key={k} data-row={k} role="listitem" aria-setsize={keys.length} aria-posinset={i + 1}>
            {props.render(item)}
          </div>
        ),
      };
    }
    now.set(k, d);
    rows.push(d.el);
  }
  drawn.current.rows = now;

  return (
    <div
      ref={box}
      class={"wlist" + (props.class ? " " + props.class : "")}
      role="list"
      aria-label={props.label}
      tabIndex={0}
      onScroll={onScroll}
    >
      <div style={{ height: `${tops[start] ?? 0}px` }} aria-hidden="true" />
      {rows}
      <div style={{ height: `${total - (tops[end] ?? total)}px` }} aria-hidden="true" />
    </div>
  );
}

// The index of the row at a given offset: the last row whose top is at or above it.
function indexAt(tops: Float64Array, y: number): number {
  const n = tops.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if ((tops[mid] ?? 0) <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}
