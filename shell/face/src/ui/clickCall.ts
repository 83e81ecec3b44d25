// What a control that makes one call on a click keeps: whether the call is out, and the note a
// refusal leaves beside the control. A control that unmounts while its call is out drops the answer.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ClickKind } from "../contract.gen";

/** How the person used the control: a click from the keyboard has no pointer behind it and a detail of 0. */
export function clickKind(e: MouseEvent): ClickKind {
  return e.detail === 0 ? "key" : "click";
}

export interface ClickCall {
  note: string | null;
  busy: boolean;
  /**
   * Runs `work` with the control busy. On success the note clears and `done` runs; on a refusal
   * `refused` logs it and gives the note to show.
   */
  run<R>(work: () => Promise<R>, refused: (e: unknown) => string, done?: (result: R) => void): Promise<void>;
}

export function useClickCall(): ClickCall {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  async function run<R>(work: () => Promise<R>, refused: (e: unknown) => string, done?: (result: R) => void): Promise<void> {
    setBusy(true);
    try {
      const r = await work();
      if (live.current) setNote(null);
      done?.(r);
    } catch (e) {
      const text = refused(e);
      if (live.current) setNote(text);
    } finally {
      if (live.current) setBusy(false);
    }
  }

  return { note, busy, run };
}
