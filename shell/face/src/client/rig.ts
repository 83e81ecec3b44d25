// The test build's rig. That build alone can have its pages load a script of the rig's own before
// the face, so a benchmark measures inside the real pages; the script sets window.quivRig to be
// handed what the face makes that the page's markup cannot show it (a session's xterm, whose writes
// it times). Elsewhere nothing sets it and an offer does nothing. What the rig does with an offer
// never reaches the face: a failing rig is the rig's own trouble.

/** What the rig's script may set; the face only ever calls `offer`. */
export interface Rig {
  offer?: (what: string, thing: unknown) => void;
}

declare global {
  interface Window {
    quivRig?: Rig;
  }
}

/** Hands `thing` to the rig, when one is listening. */
export function offerToRig(what: string, thing: unknown): void {
  const rig = typeof window === "undefined" ? undefined : window.quivRig;
  if (!rig || typeof rig.offer !== "function") return;
  try {
    rig.offer(what, thing);
  } catch {
    // The rig's fault is no reason for the face to stop.
  }
}
