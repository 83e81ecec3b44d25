// A long list (a chat history, a thread, a transcript, an audit trail) of which only the rows near
// the view are in the DOM. Heights are measured as rows are shown (and again whenever a row or the
// view changes size: a font or a photo that arrives later) and estimated until then, so rows of any
// height work. Rows put before the first (older history) keep the row being read where it is; a
// list at its end stays at its end as rows arrive, and goes there again each time measuring moves
// the end, until it holds.
//
// What moves above the row being read (a row measured at other than its guess, an older page) is
// taken up by the space drawn above the rows, not by scrolling: in WebKit a scroll offset written
// while the wheel's smooth step is under way stops that step. The space then stands for more or
// less than the rows it replaces (the lift); the offset is written only when the lift must go:
// near the first row, when the space cannot shrink further, or when an older page came in while
// the view is near the top.
import type { ComponentChildren, VNode } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

export interface WindowedListProps<T> {
  items: readonly T[];
  /** A row's key; the index is the row's place in items, for rows that may be equal. */
  keyOf: (item: T, index: number) => string;
  render: (item: T) => ComponentChildren;
  /** The accessible name of the list. */
  label: string;
  /** A first guess at a row's height, in pixels. */
  estimate?: number;
  /** Called when the view nears the first row: the place to load older rows. */
  onOlder?: () => void;
  /** Start at the end and follow new rows while there (a conversation); else start at the top. */
  follow?: boolean;
  /**
   * A row to show instead of the end: `start` puts it at the top of the view (the first unread),
   * unless everything from it to the end fits, then the end shows; `center` puts it in the middle (a
   * search hit). Each new `seq` shows it again; it holds until the person scrolls.
   */
  target?: { key: string; seq: number; at: "start" | "center" } | null;
  /** The person's own rows: one arriving at the end brings the end into view wherever the view was. */
  mine?: (item: T) => boolean;
  /** Rows that are not items (a day's line): drawn in the list, not counted in its set size. */
  marker?: (item: T) => boolean;
  /**
   * The words of the button that shows while rows arrived after the view (n of them, markers and
   * the person's own not counted); without it there is no button.
   */
  jump?: { label: string; count: (n: number) => string };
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
// The next older page is asked for while this many screens of rows are still above the view, so it
// is in before the person reaches the top.
const OLDER_SCREENS = 2;
// Rows drawn before that one frame takes out of the page beyond those kept around the view: WebKit
// takes a row out at many times the cost of putting one in, and a range that let a screen of rows go
// at once would drop that frame.
const DROP_PER_FRAME = 1;
// Rows not drawn before that one frame may draw beyond the view: a page that brings many at once
// (a thread's opening, a jump) has its rows off screen added over the next frames.
const NEW_PER_FRAME = 6;
// Rows drawn before and kept for when they come back, the ones in the range included.
const KEPT_ROWS = 3 * MAX_ROWS;
const AT_END = 4;
// Room kept above a row shown at the top of the view.
const START_GAP = 8;

interface Drawn<T> {
  key: string;
  item: T;
  pos: number;
  size: number;
  /** What `render` gave for the item: kept while the item is the same object, so a row whose
   *  message did not change is not drawn again when rows are put before it or the set grows. */
  content: ComponentChildren;
  el: VNode;
  /** The last drawing that had the row in its range. */
  at: number;
}

interface Anchor {
  key: string;
  /** Where the key was among the items when it was taken: looked at first. */
  at: number;
  /** The anchor row's top when it was taken: a change of it is what moved above the row. */
  top: number;
}

type Target = NonNullable<WindowedListProps<unknown>["target"]>;

export function WindowedList<T>(props: WindowedListProps<T>) {
  const { items, keyOf, estimate = 56, follow = true, marker } = props;
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [scrollTop, setScrollTop] = useState(() => (follow ? Number.MAX_SAFE_INTEGER : 0));
  const [measured, setMeasured] = useState(0);
  const [fresh, setFresh] = useState(0);
  const anchor = useRef<Anchor | null>(null);
  // How far the rows are drawn below where their heights put them (negative: above); see the top.
  const lift = useRef(0);
  const firstKey = useRef<string | undefined>(undefined);
  const atEnd = useRef(follow);
  // The row the view is held at until the person scrolls, and the target last taken up.
  const held = useRef<Target | null>(null);
  const taken = useRef("");
  // Where this list last scrolled itself: the scroll event that follows says nothing of the person.
  const written = useRef<number | null>(null);
  const lastKey = useRef<string | undefined>(undefined);
  const viewHeight = useRef(0);
  const observer = useRef<ResizeObserver | null>(null);
  // The rows read (and watched) so far, and those whose content this drawing drew anew.
  const observed = useRef(new Set<HTMLElement>());
  const redrawn = useRef(new Set<string>());
  // The rows' elements put in the page since the last reading (one ref for every row, so a row's
  // element is not given a function of its own), and how many rows this drawing put there.
  const mounted = useRef<HTMLElement[]>([]);
  const [onRow] = useState(() => (row: HTMLDivElement | null) => {
    if (row) mounted.current.push(row);
  });
  const inPage = useRef(0);
  const drawings = useRef(0);
  const olderAsked = useRef(-1);
  const drawn = useRef<{ render: unknown; rows: Map<string, Drawn<T>> }>({ render: null, rows: new Map() });
  // Set while rows near the view were left for the next frame; the rows drawn anew in this frame
  // (a frame's layout passes share them; a scroll or the next frame starts afresh).
  const [, setMore] = useState(0);
  const spent = useRef(0);
  // The rows taken out in this frame, and whether a frame was asked for that starts it afresh (a
  // scroll before that frame does not: the scroll and that frame share one budget).
  const dropped = useRef(0);
  const due = useRef(false);
  // The first and last rows drawn last time.
  const shownRange = useRef<{ first: string; last: string; from: number; to: number } | null>(null);
  // The spaces above and below the rows, and a count of heights taken in without drawing anew.
  const above = useRef<HTMLDivElement>(null);
  const below = useRef<HTMLDivElement>(null);
  const settled = useRef(0);

  const keys = useMemo(() => items.map((it, i) => keyOf(it, i)), [items, keyOf]);
  // Each row's place among the items (markers take the place of the item after them).
  const places = useMemo(() => {
    const out = new Int32Array(items.length + 1);
    for (let i = 0; i < items.length; i++) out[i + 1] = (out[i] ?? 0) + (marker?.(items[i] as T) ? 0 : 1);
    return out;
  }, [items, marker]);
  const setSize = places[items.length] ?? 0;

  const target = props.target ?? null;
  const targetId = target ? `${target.key}|${target.seq}` : "";
  if (target && targetId !== taken.current) {
    taken.current = targetId;
    held.current = target;
  }

  // Row tops, from the heights known so far; recomputed per render (linear, cheap at 10,000 rows).
  const tops = useMemo(
    () => topsOf(keys, heights.current, estimate),
    // `measured` (or `settled`) changes when a height does.
    [keys, estimate, measured, settled.current],
  );
  // The tops the view's offset is read against until the next drawing (set anew where settled).
  const topsNow = useRef(tops);
  topsNow.current = tops;

  const total = tops[keys.length] ?? 0;
  const view = box.current?.clientHeight || FALLBACK_VIEW;
  // Rows put before the one being read (an older page) or measured above it move it down by the
  // shift; the lift takes it up, so the row stays where it is drawn and the range is taken where it
  // is held: the page is laid out once, and nothing is scrolled.
  const anchored = !held.current && !(follow && atEnd.current) && anchor.current !== null;
  let lifted = anchored ? lift.current - anchorShift(anchor.current, keys, tops) : 0;
  // A view taken to the very top (Home, the scroll bar) shows the first rows, whatever the lift.
  const atTop = anchored && scrollTop <= 0 && lifted !== 0;
  if (atTop) lifted = 0;
  const top = Math.max(0, Math.min(scrollTop - lifted, total - view));

  const firstShown = indexAt(tops, top);
  const lastShown = indexAt(tops, top + view);
  let start = Math.max(0, firstShown - OVERSCAN);
  let end = Math.min(keys.length, lastShown + 1 + OVERSCAN);
  if (end - start > MAX_ROWS) {
    start = Math.max(0, Math.min(start, firstShown - 2));
    end = Math.min(keys.length, start + MAX_ROWS);
  }
  // Rows drawn last time just past the new range stay drawn: a scroll's layout passes move the range
  // back and forth by a row or two, and a row taken out of the page and put back is built anew.
  // Those further out go a few a frame, so a scroll takes rows out as steadily as it brings them in;
  // a range that jumped away (or a scroll far faster than that) lets them all go at once.
  const prev = shownRange.current;
  let trimming = false;
  if (prev) {
    const pf = indexOf(keys, prev.first, prev.from);
    const pl = indexOf(keys, prev.last, prev.to);
    if (pf >= 0 && pl >= pf && pf <= end && pl + 1 >= start && Math.max(end, pl + 1) - Math.min(start, pf) <= MAX_ROWS + 2 * OVERSCAN) {
      const [s0, e0] = [start, end];
      const drop = Math.max(0, DROP_PER_FRAME - dropped.current);
      const up = Math.min(drop, Math.max(0, start - OVERSCAN - pf));
      const down = Math.min(drop - up, Math.max(0, pl + 1 - end - OVERSCAN));
      start = Math.min(start, pf + up);
      end = Math.max(end, pl + 1 - down);
      dropped.current += up + down;
      trimming = start < s0 - OVERSCAN || end > e0 + OVERSCAN;
    }
  }
  // The rows in view are drawn now; those kept beyond its edges that were never drawn are added a
  // few a frame, nearest first, so one frame never draws a whole page that is not yet seen.
  const redrawAll = drawn.current.render !== props.render;
  if (redrawAll) drawn.current = { render: props.render, rows: new Map() };
  const was = drawn.current.rows;
  const ready = (i: number) => was.get(keys[i] ?? "")?.item === items[i];
  let budget = Math.max(0, NEW_PER_FRAME - spent.current);
  let left = false;
  let lo = Math.max(start, Math.min(firstShown, end));
  let hi = Math.min(end, Math.max(lastShown + 1, lo));
  for (let step = 0; lo > start || hi < end; step++) {
    const up = step % 2 === 0 ? lo > start : hi >= end;
    const i = up ? lo - 1 : hi;
    if (!ready(i)) {
      if (budget === 0) {
        left = true;
        break;
      }
      budget--;
      spent.current++;
    }
    if (up) lo--;
    else hi++;
  }
  start = lo;
  end = hi;
  shownRange.current = end > start ? { first: keys[start] ?? "", last: keys[end - 1] ?? "", from: start, to: end - 1 } : null;
  // The lift goes (the offset is written once) where keeping it would show: the space above cannot
  // stand for less than nothing; near the first row the view would reach the list's top before or
  // after the rows'; an older page that came in near the top is to be reachable at once.
  if (lifted !== 0) {
    const room = Math.min(scrollTop, scrollTop - lifted);
    const older = keys[0] !== firstKey.current && room < OLDER_SCREENS * view;
    if ((tops[start] ?? 0) + lifted < 0 || room < view || older) lifted = 0;
  }
  // The spaces above and below the drawn rows, as this drawing puts them.
  const aboveH = `${(tops[start] ?? 0) + lifted}px`;
  const belowH = `${total - (tops[end] ?? total)}px`;

  // Reads the view's height and the rows' that may have changed: those this drawing put in the page
  // or drew anew, those the watcher says changed size, or every row; true when one changed. A row is
  // watched from its first reading, so a row kept as it was is not read again on every scroll step:
  // a change of its size after that is the watcher's to report. The rows put in the page are known
  // from their ref, so a scroll step does not walk the rows it kept.
  function measure(el: HTMLElement, which: "drawn" | "all" | readonly Element[]): boolean {
    let changed = false;
    const ro = observer.current;
    const seen = observed.current;
    const anew = redrawn.current;
    const read = (row: HTMLElement, k: string) => {
      const h = row.offsetHeight;
      if (h > 0 && heights.current.get(k) !== h) {
        heights.current.set(k, h);
        changed = true;
      }
    };
    if (Array.isArray(which)) {
      for (const row of which as readonly HTMLElement[]) {
        const k = row.parentElement === el ? row.getAttribute("data-row") : null;
        if (k !== null) read(row, k);
      }
    } else {
      const all = which === "all";
      if (all || anew.size > 0) {
        for (let c = el.firstElementChild; c; c = c.nextElementSibling) {
          const row = c as HTMLElement;
          const k = row.getAttribute("data-row");
          if (k === null) continue;
          const known = seen.has(row);
          if (!known) {
            seen.add(row);
            ro?.observe(row);
          }
          if (all || !known || anew.has(k)) read(row, k);
        }
      } else {
        for (const row of mounted.current) {
          if (seen.has(row) || !row.isConnected) continue;
          seen.add(row);
          ro?.observe(row);
          read(row, row.getAttribute("data-row") ?? "");
        }
      }
      mounted.current.length = 0;
      anew.clear();
      // Rows gone from the page are let go.
      if (seen.size > inPage.current) {
        for (const row of seen) {
          if (!row.isConnected) {
            ro?.unobserve(row);
            seen.delete(row);
          }
        }
      }
    }
    if (el.clientHeight !== viewHeight.current) {
      viewHeight.current = el.clientHeight;
      changed = true;
    }
    return changed;
  }

  // A row that changes size after it was drawn (a photo, a font, a folded text opened), or a view
  // that does (the composer grew, the window did), is measured again.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    // The rows it names are read again; the view's own change of size (or a report that names
    // none) has every row read.
    const ro = new ResizeObserver((entries?: readonly ResizeObserverEntry[]) => {
      const list = box.current;
      if (!list) return;
      const some = entries?.length && !entries.some((e) => e.target === list) ? entries.map((e) => e.target) : null;
      if (measure(list, some ?? "all")) setMeasured((n) => n + 1);
    });
    ro.observe(el);
    observer.current = ro;
    return () => {
      ro.disconnect();
      observer.current = null;
      observed.current.clear();
    };
  }, []);

  // After every drawing (a scroll's too: the rows it brought in are measured before they are seen):
  // take in what arrived, then keep the held row, the end, or the anchored row in place.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    arrived();
    // The spaces are the drawing's, also where the last frame set them directly.
    if (above.current && above.current.style.height !== aboveH) above.current.style.height = aboveH;
    if (below.current && below.current.style.height !== belowH) below.current.style.height = belowH;
    if (measure(el, "drawn")) {
      if (!settle(el)) setMeasured((n) => n + 1);
      return;
    }
    const max = maxTop(el);
    let want: number | null = null;
    const h = held.current;
    const hi = h ? keys.indexOf(h.key) : -1;
    if (h && hi >= 0) {
      // Where the browser put the row when it is drawn (the list's padding and the rows' margins
      // lie outside the measured heights), else where the heights say.
      let rowTop = (tops[hi] ?? 0) + lifted;
      let rowH = (tops[hi + 1] ?? rowTop) - rowTop;
      const row = rowEl(el, h.key);
      if (row && row.offsetHeight > 0) {
        rowTop = row.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
        rowH = row.offsetHeight;
      }
      const seen = el.clientHeight || view;
      // At the start, unless all from it to the end fits: then the clamp shows the end.
      want = h.at === "center" ? rowTop + rowH / 2 - seen / 2 : rowTop - START_GAP;
      atEnd.current = want >= max - AT_END;
    } else if (follow && atEnd.current) {
      want = max;
    } else if (anchor.current) {
      // The row being read was drawn where it was unless the lift went: then the view follows it,
      // by as much, from wherever the person's scroll is now.
      const moved = atTop ? 0 : anchorShift(anchor.current, keys, tops) + lifted - lift.current;
      if (Math.abs(moved) >= 1) want = el.scrollTop + moved;
    }
    lift.current = lifted;
    firstKey.current = keys[0];
    if (want !== null) {
      const at = Math.max(0, Math.min(want, max));
      if (Math.abs(el.scrollTop - at) >= 1) {
        el.scrollTop = at;
        written.current = el.scrollTop;
      }
      if (el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
    }
    if (atEnd.current && fresh > 0) setFresh(0);
    note(el.scrollTop);
  });

  // Heights measured while the person scrolls, nothing held and the end not followed: where the rows
  // drawn still cover the view and the lift takes up what moved above, only the spaces change. They
  // are set here, not drawn anew: a second drawing and layout pass per frame in which rows enter.
  function settle(el: HTMLElement): boolean {
    if (!anchored || atTop || held.current || (follow && atEnd.current) || scrollTop <= 0) return false;
    if (keys[0] !== firstKey.current || !above.current || !below.current) return false;
    const next = topsOf(keys, heights.current, estimate);
    const all = next[keys.length] ?? 0;
    const now = lift.current - anchorShift(anchor.current, keys, next);
    const room = Math.min(scrollTop, scrollTop - now);
    if ((next[start] ?? 0) + now < 0 || room < view) return false;
    const at = Math.max(0, Math.min(scrollTop - now, all - view));
    if (end <= start || indexAt(next, at) < start || indexAt(next, at + view) >= end) return false;
    above.current.style.height = `${(next[start] ?? 0) + now}px`;
    below.current.style.height = `${all - (next[end] ?? all)}px`;
    settled.current++;
    lift.current = now;
    topsNow.current = next;
    note(el.scrollTop);
    return true;
  }

  // Rows put after the last one: the person's own brings the end into view; others, while the
  // view is away from the end, are counted for the button that goes there.
  function arrived() {
    const last = keys[keys.length - 1];
    if (last === lastKey.current) return;
    const from = lastKey.current === undefined ? -1 : keys.lastIndexOf(lastKey.current);
    lastKey.current = last;
    if (from < 0) return;
    // A row held at the start whose rest fitted has shown the end: from now on the end is followed.
    if (held.current?.at === "start" && atEnd.current) held.current = null;
    let own = false;
    let n = 0;
    for (let i = from + 1; i < items.length; i++) {
      const item = items[i] as T;
      if (marker?.(item)) continue;
      if (props.mine?.(item)) own = true;
      else n++;
    }
    if (own) {
      held.current = null;
      atEnd.current = true;
    } else if (n > 0 && !(follow && atEnd.current)) setFresh((f) => f + n);
  }

  // The furthest the view scrolls: where the browser ends the list (the measured rows, the list's
  // padding and the rows' margins), or the rows' end where the browser has no layout.
  function maxTop(el: HTMLElement): number {
    const seen = el.clientHeight || 0;
    return Math.max(0, (el.scrollHeight || total + lift.current) - seen);
  }

  // Takes the row at a scroll offset as the one being read.
  function note(at: number) {
    const i = indexAt(topsNow.current, at - lift.current);
    const k = keys[i];
    anchor.current = k === undefined ? null : { key: k, at: i, top: topsNow.current[i] ?? 0 };
  }

  function onScroll(ev: Event) {
    const el = ev.currentTarget as HTMLDivElement;
    const at = el.scrollTop;
    spent.current = 0;
    if (!due.current) dropped.current = 0;
    const own = written.current !== null && Math.abs(at - written.current) < 1;
    written.current = null;
    // The list's own scroll (to its end, to a held row) is not the person's: judged against an end
    // that measuring has moved since, it would stop the following.
    if (!own) {
      held.current = null;
      atEnd.current = at >= maxTop(el) - AT_END;
      if (atEnd.current && fresh > 0) setFresh(0);
    }
    note(at);
    setScrollTop(at);
    const above = Math.min(at, at - lift.current);
    if (props.onOlder && above < OLDER_SCREENS * (el.clientHeight || FALLBACK_VIEW) && olderAsked.current !== keys.length) {
      olderAsked.current = keys.length;
      props.onOlder();
    }
  }

  function toEnd(focus = true) {
    held.current = null;
    atEnd.current = true;
    setFresh(0);
    setMeasured((n) => n + 1);
    if (focus) box.current?.focus();
  }

  // Rows left beyond the view's edges are drawn (or taken out) in the next frame, until none is left.
  useEffect(() => {
    if (!left && !trimming) return;
    const next = typeof requestAnimationFrame === "function" ? requestAnimationFrame : (f: () => void) => setTimeout(f, 16);
    const stop = typeof cancelAnimationFrame === "function" ? cancelAnimationFrame : clearTimeout;
    due.current = true;
    const id = next(() => {
      due.current = false;
      spent.current = dropped.current = 0;
      setMore((n) => n + 1);
    }) as number;
    return () => {
      due.current = false;
      stop(id);
    };
  });

  // The person sent something: to the end, and follow again (the focus stays where they typed).
  const sent = useRef(props.toEnd);
  useEffect(() => {
    if (sent.current === props.toEnd) return;
    sent.current = props.toEnd;
    if (follow) toEnd(false);
  }, [props.toEnd]);

  // A scroll re-renders only this list: a row whose item, place and drawing are the same as last
  // time gives back the same element, which Preact leaves alone instead of diffing its whole tree;
  // one whose place in the set moved (older rows put before it) keeps its drawn content and gets
  // only its place anew.
  const drawing = ++drawings.current;
  const rows = [];
  for (let i = start; i < end; i++) {
    const item = items[i] as T;
    const k = keys[i] ?? "";
    const pos = places[i] ?? 0;
    let d = was.get(k);
    if (!d || d.item !== item || d.pos !== pos || d.size !== setSize) {
      let content = d?.content;
      if (!d || d.item !== item) {
        content = props.render(item);
        // A row drawn anew in its element is read again; one put in the page, from its ref.
        if (d || redrawAll) redrawn.current.add(k);
      }
      d = {
        key: k,
        item,
        pos,
        size: setSize,
        content,
        el: marker?.(item) ? (
          <div key={k} data-row={k} ref={onRow}>
            {content}
          </div>
        ) : (
          <div key={k} data-row={k} ref={onRow} role="listitem" aria-setsize={setSize} aria-posinset={pos + 1}>
            {content}
          </div>
        ),
        at: 0,
      };
      was.set(k, d);
    }
    d.at = drawing;
    rows.push(d.el);
  }
  // Rows that left the range are kept a while, those that left it last the longest: a layout pass
  // that moves the range and the next that moves it back (heights measured, a page put before) draws
  // nothing anew. Past KEPT_ROWS those out of the range longest go, a page of them at once, so a
  // drawing does not go through all it keeps.
  if (was.size > KEPT_ROWS) {
    const out = [...was.values()].filter((d) => d.at !== drawing).sort((p, q) => p.at - q.at);
    for (let i = 0; i < out.length && was.size > KEPT_ROWS - MAX_ROWS; i++) was.delete((out[i] as Drawn<T>).key);
  }
  inPage.current = rows.length;

  const list = (
    <div
      ref={box}
      class={"wlist" + (props.class ? " " + props.class : "")}
      role="list"
      aria-label={props.label}
      tabIndex={0}
      onScroll={onScroll}
    >
      <div ref={above} style={{ height: aboveH }} aria-hidden="true" />
      {rows}
      <div ref={below} style={{ height: belowH }} aria-hidden="true" />
    </div>
  );
  if (!props.jump) return list;
  return (
    <>
      {list}
      <div class="wlist-jump-at">
        {fresh > 0 && (
          <button type="button" class="wlist-jump" onClick={() => toEnd()}>
            {props.jump.label}{" "}
            <span class="wlist-jump-n">{props.jump.count(fresh)}</span>
          </button>
        )}
      </div>
    </>
  );
}

// A drawn row by its key: one of the list's own children (not a row's content that happens to be a
// list too).
function rowEl(list: HTMLElement, key: string): HTMLElement | null {
  for (let c = list.firstElementChild; c; c = c.nextElementSibling) {
    if (c.getAttribute("data-row") === key) return c as HTMLElement;
  }
  return null;
}

// Row tops from the heights known so far, the guess for the rest.
function topsOf(keys: readonly string[], heights: Map<string, number>, estimate: number): Float64Array {
  const out = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) out[i + 1] = (out[i] ?? 0) + (heights.get(keys[i] ?? "") ?? estimate);
  return out;
}

// A key's place among the keys, looked for first where it was last: a scroll leaves it there, rows
// put before or after move it.
function indexOf(keys: readonly string[], key: string, hint: number): number {
  return keys[hint] === key ? hint : keys.indexOf(key);
}

// How far the heights moved the anchor row since it was taken (rows measured or put above it).
function anchorShift(a: Anchor | null, keys: readonly string[], tops: Float64Array): number {
  if (!a) return 0;
  const i = indexOf(keys, a.key, a.at);
  return i >= 0 ? (tops[i] ?? 0) - a.top : 0;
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
