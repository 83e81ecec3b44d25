// The hold of the call window. The app watches no presses in this window, so no Bless target is
// armed here: the page itself measures the press (the ring fills in 800 ms and the gesture is sent
// while still held) or takes Ctrl+Enter on the focused button, and the daemon checks the gesture it
// is given. A click, Space or a plain Enter sends nothing.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Gesture } from "../../contract.gen";
import { HoldFace, holdNoteId } from "../../ui/HoldButton";

export const PAGE_HOLD_MS = 800;

export interface PageHoldProps {
  label: string;
  /** What a click or a plain key says instead. */
  hint: string;
  onGesture: (g: Gesture) => void | Promise<void>;
  disabled?: boolean;
}

export function PageHold({ label, hint, onGesture, disabled }: PageHoldProps) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const started = useRef(0);
  const sent = useRef(false);
  const [holding, setHolding] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [noteId] = useState(holdNoteId);

  function stop(): void {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setHolding(false);
  }

  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);

  async function give(g: Gesture): Promise<void> {
    setBusy(true);
    try {
      await onGesture(g);
    } finally {
      setBusy(false);
    }
  }

  function onPointerDown(e: PointerEvent): void {
    if (disabled || busy || timer.current !== null || (e.button ?? 0) !== 0) return;
    sent.current = false;
    setNote(null);
    started.current = Date.now();
    setHolding(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setHolding(false);
      sent.current = true;
      void give({ kind: "hold", held_ms: Math.max(PAGE_HOLD_MS, Math.round(Date.now() - started.current)) });
    }, PAGE_HOLD_MS);
  }

  function onKeyDown(e: KeyboardEvent): void {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    if (disabled || busy) return;
    if (e.key === "Enter" && e.ctrlKey && !e.repeat) {
      setNote(null);
      void give({ kind: "shortcut" });
      return;
    }
    setNote(hint);
  }

  function onClick(): void {
    // The click that ends a completed hold is no attempt of its own.
    if (sent.current) {
      sent.current = false;
      return;
    }
    if (!disabled) setNote(hint);
  }

  return (
    <HoldFace
      label={label}
      holding={holding}
      busy={busy}
      disabled={!!disabled}
      note={note}
      noteId={noteId}
      onPointerDown={onPointerDown}
      onRelease={stop}
      onKeyDown={onKeyDown}
      onClick={onClick}
    />
  );
}
