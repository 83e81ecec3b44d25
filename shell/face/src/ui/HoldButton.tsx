// The one way the face starts an approving call (every witnessed method, and every method that
// carries the person's gesture). A click proves nothing, since a page script can make one: the call
// goes only after a real press held until the ring fills (800 ms, sent while still held, so the
// app's witness says held), or the approval shortcut on the focused button. The app's press book
// must know where the button is before the press, so a witnessed button is armed as a Bless target
// with its method, subject and box, and disarmed whenever it cannot be pressed.
//
// Nothing here runs while nobody touches it: no timers when idle. The book forgets a target after
// 70 s, so a press, a focus and the shortcut each arm the button again (and wait for it) first.
import { useComputed } from "@preact/signals";
import type { Ref } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { bridge, onApp } from "../client/bridge";
import { call, faceLog } from "../client/client";
import { errorText, logWord } from "../client/errors";
import { METHOD_INFO, WITNESSED, type Gesture, type MethodName, type Methods } from "../contract.gen";
import { t } from "../copy/copy";
import { pageWindow } from "../client/route";
import { LINK_BANNER_ID, linkDown } from "../stores/link";
import { blessMode, canvasShown, dropSlot, hasSlot, MAX_H, MAX_W, takeSlot, type BlessModeWord, type Slot } from "./bless";

export const HOLD_MS = 800;
// Only the canvas refreshes its shown targets: its rule refuses a target armed too long ago.
const CANVAS_REFRESH_MS = 30_000;

type WithoutGesture<P> = P extends { gesture: Gesture } ? Omit<P, "gesture"> : P;
export type HoldParams<M extends MethodName> = WithoutGesture<Methods[M]["params"]>;

export interface HoldButtonProps<M extends MethodName> {
  method: M;
  params: HoldParams<M>;
  label: string;
  /** The button's name for a screen reader where the label alone would not tell it from its
   *  neighbours (it begins with the label, so the words seen are the words heard). */
  name?: string;
  onDone?: (result: Methods[M]["result"]) => void;
  disabled?: boolean;
  class?: string;
  /** Offer the approval shortcut (Ctrl+Enter) as well as the hold; false: a held press only. */
  shortcut?: boolean;
  /** Called with the refusal when the call did not go through (its sentence shows here anyway). */
  onError?: (e: unknown) => void;
  /** The sentence shown for a refusal, where the view says it more plainly than the reason's own. */
  refusal?: (e: unknown) => string;
}

/** The Bless subject of a witnessed call: the fixed word, or the member its path names. */
export function subjectOf(method: MethodName, params: unknown): string {
  const w = WITNESSED[method];
  if (!w) return "";
  if (w.word) return w.word;
  let v: unknown = params;
  for (const part of w.path.split(".")) {
    if (v === null || typeof v !== "object") return "";
    v = (v as Record<string, unknown>)[part];
  }
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}


function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function hintFor(mode: BlessModeWord): string {
  if (mode === "shortcut") return t("hold.hint_shortcut");
  if (mode === "hold") return t("hold.hint_hold");
  return t("hold.hint");
}

let nextId = 0;

/** A page-unique id for a hold's note. */
export function holdNoteId(): string {
  nextId += 1;
  return `hold-${nextId}`;
}

interface Press {
  start: number;
  timer: ReturnType<typeof setTimeout> | null;
  armed: Promise<boolean>;
}

export function HoldButton<M extends MethodName>(props: HoldButtonProps<M>) {
  const { method } = props;
  const info = METHOD_INFO[method];
  const witnessed = info.witness;
  const window_ = pageWindow();
  const subject = witnessed ? subjectOf(method, props.params) : "";

  const el = useRef<HTMLButtonElement>(null);
  const press = useRef<Press | null>(null);
  const held = useRef(false);
  const focused = useRef(false);
  const live = useRef(true);
  const armedAs = useRef<string | null>(null);
  const paramsRef = useRef(props.params);
  paramsRef.current = props.params;
  const [id] = useState(holdNoteId);
  const [holding, setHolding] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  const off = useComputed(() => linkDown.value || blessMode.value === "none");
  const mode = blessMode.value;

  // The slot object is stable for the button's life; the book's record is keyed by subject.
  const slot = useRef<Slot>({ evict: () => disarm() }).current;

  const shortcutAllowed = props.shortcut !== false;

  function hint(): string {
    return shortcutAllowed ? hintFor(blessMode.value) : t("hold.hint_hold");
  }

  function shortcutOn(): boolean {
    const m = blessMode.value;
    return shortcutAllowed && focused.current && (m === "hold+shortcut" || m === "shortcut") && window_ !== "immersive";
  }

  // The box the book checks presses against, or null when the book would refuse it.
  function box(): { x: number; y: number; w: number; h: number } | null {
    const b = el.current;
    if (!b) return null;
    const r = b.getBoundingClientRect();
    const vw = globalThis.innerWidth || 0;
    const vh = globalThis.innerHeight || 0;
    if (!(r.width > 0 && r.height > 0) || r.width > MAX_W || r.height > MAX_H) return null;
    if (r.left < 0 || r.top < 0 || r.right > vw || r.bottom > vh) return null;
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  }

  function disarm(): void {
    dropSlot(slot);
    const was = armedAs.current;
    armedAs.current = null;
    if (was !== null) void bridge.DisarmBless(window_, method, was).catch(() => {});
  }

  // Arm (or re-arm) the target; `force` is a person's own act, which may take the oldest slot.
  async function arm(force: boolean): Promise<boolean> {
    if (!witnessed) return true;
    if (window_ === "immersive" && !canvasShown.value) {
      disarm();
      return false;
    }
    const b = subject ? box() : null;
    if (!b || off.value) {
      disarm();
      // A person pressed a button the book would not take (too large, partly out of the window).
      if (force && !off.value && live.current) setNote(t("hold.not_here"));
      return false;
    }
    if (armedAs.current !== null && armedAs.current !== subject) disarm();
    if (!takeSlot(slot, force)) return false;
    const spec = { window: window_, method, subject, x: b.x, y: b.y, w: b.w, h: b.h, shortcut: shortcutOn() };
    try {
      await bridge.ArmBless(JSON.stringify(spec));
    } catch (e) {
      dropSlot(slot);
      armedAs.current = null;
      faceLog("bless: " + messageOf(e));
      if (live.current) setNote(t("hold.not_here"));
      return false;
    }
    if (!live.current || !hasSlot(slot)) {
      // The button left (or lost its place) while the app was arming it: take the target back, or
      // the book would keep a place nobody shows.
      void bridge.DisarmBless(window_, method, subject).catch(() => {});
      return false;
    }
    armedAs.current = subject;
    return true;
  }

  // Arm on mount and whenever the box, the subject or the mode changes; disarm when it cannot be
  // pressed (unmounted, scrolled out, page or window hidden).
  useEffect(() => {
    if (!witnessed) return;
    live.current = true;
    const rearm = () => {
      if (armedAs.current !== null || hasSlot(slot) || !press.current) void arm(false);
    };
    void arm(false);
    const onVis = () => (document.visibilityState === "hidden" ? disarm() : void arm(false));
    document.addEventListener("visibilitychange", onVis);
    globalThis.addEventListener("resize", rearm);
    globalThis.addEventListener("scroll", rearm, true);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(rearm);
    if (ro && el.current) ro.observe(el.current);
    const hid = (d: unknown) => (d === "hidden" ? disarm() : d === "shown" ? void arm(false) : undefined);
    const stops = [
      window_ === "panel" ? onApp("node:panel", hid) : null,
      window_ === "rooms" ? onApp("node:rooms", hid) : null,
    ];
    const tick = window_ === "immersive" && canvasShown.value ? setInterval(() => void arm(false), CANVAS_REFRESH_MS) : null;
    return () => {
      document.removeEventListener("visibilitychange", onVis);
      globalThis.removeEventListener("resize", rearm);
      globalThis.removeEventListener("scroll", rearm, true);
      ro?.disconnect();
      for (const s of stops) s?.();
      if (tick !== null) clearInterval(tick);
      disarm();
    };
  }, [subject, witnessed, mode, off.value, window_ === "immersive" && canvasShown.value]);

  useEffect(
    () => () => {
      live.current = false;
      cancel();
    },
    [],
  );

  async function send(gesture: Gesture): Promise<void> {
    const base = paramsRef.current as Record<string, unknown>;
    const params = (info.gesture ? { ...base, gesture } : { ...base }) as Methods[M]["params"];
    setBusy(true);
    try {
      const result = await call(method, params);
      faceLog(`${method}: done`);
      if (live.current) setNote(null);
      props.onDone?.(result);
    } catch (e) {
      faceLog(`${method} refused: ${logWord(e)}`);
      if (live.current) setNote((props.refusal ?? errorText)(e));
      props.onError?.(e);
    } finally {
      if (live.current) setBusy(false);
    }
  }

  function cancel(): void {
    const p = press.current;
    press.current = null;
    if (p?.timer) clearTimeout(p.timer);
    if (live.current) setHolding(false);
  }

  function onPointerDown(e: PointerEvent): void {
    if (off.value || props.disabled || busy || press.current) return;
    if ((e.button ?? 0) !== 0) return;
    held.current = false;
    const m = blessMode.value;
    if (m === "shortcut") {
      setNote(hint());
      return;
    }
    setNote(null);
    const p: Press = { start: Date.now(), timer: null, armed: arm(true) };
    press.current = p;
    setHolding(true);
    p.timer = setTimeout(() => void filled(p), HOLD_MS);
  }

  async function filled(p: Press): Promise<void> {
    p.timer = null;
    const ok = await p.armed;
    if (press.current !== p) return;
    press.current = null;
    setHolding(false);
    if (!ok) return;
    held.current = true;
    await send({ kind: "hold", held_ms: Math.max(HOLD_MS, Math.round(Date.now() - p.start)) });
  }

  function onKeyDown(e: KeyboardEvent): void {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    held.current = false;
    if (off.value || props.disabled || busy) return;
    const m = blessMode.value;
    if (
      shortcutAllowed &&
      e.key === "Enter" &&
      (e.ctrlKey || e.metaKey) &&
      !e.repeat &&
      (m === "hold+shortcut" || m === "shortcut")
    ) {
      setNote(null);
      void (async () => {
        if (await arm(true)) await send({ kind: "shortcut" });
      })();
      return;
    }
    setNote(hint());
  }

  function onClick(): void {
    // The click that ends a completed hold is no attempt of its own.
    if (held.current) {
      held.current = false;
      return;
    }
    if (off.value || props.disabled) return;
    setNote(hint());
  }

  function onFocus(): void {
    focused.current = true;
    if (witnessed) void arm(false);
  }

  function onBlur(): void {
    focused.current = false;
    setNote((n) => (n === hint() ? null : n));
    if (witnessed && armedAs.current !== null) void arm(false);
  }

  const disabled = off.value || !!props.disabled;
  const shown = mode === "none" ? t("hold.elsewhere") : note;

  return (
    <HoldFace
      label={props.label}
      name={props.name}
      class={props.class}
      btnRef={el}
      holding={holding}
      busy={busy}
      disabled={disabled}
      note={shown}
      noteId={id}
      onPointerDown={onPointerDown}
      onRelease={cancel}
      onKeyDown={onKeyDown}
      onClick={onClick}
      onFocus={onFocus}
      onBlur={onBlur}
    />
  );
}

export interface HoldFaceProps {
  label: string;
  name?: string | undefined;
  class?: string | undefined;
  btnRef?: Ref<HTMLButtonElement>;
  /** The ring fills while true. */
  holding: boolean;
  busy: boolean;
  disabled: boolean;
  /** What the hold says under the button (a hint, a refusal), tied to the button for a screen reader. */
  note: string | null;
  noteId: string;
  onPointerDown: (e: PointerEvent) => void;
  /** The press ended or left the button before the ring filled. */
  onRelease: () => void;
  onKeyDown: (e: KeyboardEvent) => void;
  onClick: () => void;
  onFocus?: () => void;
  onBlur?: () => void;
}

function describedBy(...ids: Array<string | null>): string | undefined {
  const s = ids.filter((i) => i !== null).join(" ");
  return s === "" ? undefined : s;
}

/** The box a floating note must stay in: the window, narrowed by the nearest box that clips it. */
function boundsOf(note: HTMLElement): { left: number; top: number; right: number; bottom: number } {
  const b = { left: 0, top: 0, right: globalThis.innerWidth || 0, bottom: globalThis.innerHeight || 0 };
  for (let el = note.parentElement; el && el !== document.body; el = el.parentElement) {
    const o = getComputedStyle(el);
    if (o.overflowX === "visible" && o.overflowY === "visible") continue;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) continue;
    b.left = Math.max(b.left, r.left);
    b.top = Math.max(b.top, r.top);
    b.right = Math.min(b.right, r.right);
    b.bottom = Math.min(b.bottom, r.bottom);
    break;
  }
  return b;
}

/**
 * Keeps a floating note inside what shows it (the window, or the column that clips it): no wider than
 * that, moved in from a side edge, and above its button where there is no room below.
 */
export function keepInside(note: HTMLElement): void {
  note.style.transform = "";
  note.style.maxWidth = "";
  note.removeAttribute("data-above");
  const b = boundsOf(note);
  if (b.right - b.left <= 0 || b.bottom - b.top <= 0) return;
  const margin = 8;
  const room = Math.floor(b.right - b.left - 2 * margin);
  if (room > 0 && note.getBoundingClientRect().width > room) note.style.maxWidth = `${room}px`;
  let r = note.getBoundingClientRect();
  if (r.bottom > b.bottom - margin) {
    note.setAttribute("data-above", "");
    r = note.getBoundingClientRect();
    if (r.top < b.top + margin) {
      note.removeAttribute("data-above");
      r = note.getBoundingClientRect();
    }
  }
  const dx = r.right > b.right - margin ? b.right - margin - r.right : r.left < b.left + margin ? b.left + margin - r.left : 0;
  if (dx !== 0) note.style.transform = `translateX(${Math.round(Math.max(dx, b.left + margin - r.left))}px)`;
}

/** A hold's button with its ring, and its note; the caller measures the press. The note floats under
 * the button (never beside it), so showing it moves nothing. */
export function HoldFace(p: HoldFaceProps) {
  const noteEl = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    if (noteEl.current) keepInside(noteEl.current);
  }, [p.note]);
  return (
    <span class={"hold" + (p.class ? " " + p.class : "")}>
      <button
        ref={p.btnRef ?? null}
        type="button"
        class="hold-btn"
        aria-label={p.name}
        data-holding={p.holding ? "" : undefined}
        aria-busy={p.busy}
        aria-describedby={describedBy(p.note ? p.noteId : null, p.disabled && linkDown.value ? LINK_BANNER_ID : null)}
        disabled={p.disabled}
        onPointerDown={p.onPointerDown}
        onPointerUp={p.onRelease}
        onPointerCancel={p.onRelease}
        onPointerLeave={p.onRelease}
        onKeyDown={p.onKeyDown}
        onClick={p.onClick}
        onFocus={p.onFocus}
        onBlur={p.onBlur}
        onContextMenu={(e) => e.preventDefault()}
      >
        <svg class="hold-ring" viewBox="0 0 20 20" aria-hidden="true">
          <circle class="hold-track" cx="10" cy="10" r="8" />
          <circle class="hold-fill" cx="10" cy="10" r="8" />
        </svg>
        <span class="hold-label">{p.label}</span>
      </button>
      {p.note && (
        <span id={p.noteId} ref={noteEl} class="hold-note" role="status">
          {p.note}
        </span>
      )}
    </span>
  );
}
