// On the canvas an approval is a held press only, and the app's press rule there refuses a press
// that comes within its first second after the target was armed. So the canvas offers "Approve"
// only while the app says it takes a hold, and fills the ring only once that second has passed.
import { useEffect, useState } from "preact/hooks";
import { blessMode } from "../ui/bless";

/** The canvas rule's arrival guard. */
export const ARRIVAL_GUARD_MS = 1000;

export interface Gate {
  /** The approve button may be shown (and so armed). */
  readonly offer: boolean;
  /** It may be pressed: on the canvas only after the arrival guard. */
  readonly ready: boolean;
}

/** Off the canvas the hold button decides everything itself. */
export function useApproveGate(canvas: boolean): Gate {
  const offer = !canvas || blessMode.value === "hold";
  const [ready, setReady] = useState(!canvas);
  useEffect(() => {
    if (!canvas) return;
    setReady(false);
    if (!offer) return;
    // One shot, cleared when the approval leaves or the mode changes: nothing ticks while idle.
    const timer = setTimeout(() => setReady(true), ARRIVAL_GUARD_MS);
    return () => clearTimeout(timer);
  }, [canvas, offer]);
  return { offer, ready: !canvas || (offer && ready) };
}
