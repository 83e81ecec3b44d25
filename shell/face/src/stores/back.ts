// Where "Back" in settings goes: the frame showing the view knows what was shown before it (the
// panel's place, the rooms window's room), so each frame puts its own way back here while it is on
// screen and the view, drawn inside it, only asks for it.
import type { WindowName } from "../client/route";

const backs = new Map<WindowName, () => void>();

/** The frame of `window` sets its way back; returns the removal. */
export function setBack(window: WindowName, fn: () => void): () => void {
  backs.set(window, fn);
  return () => {
    if (backs.get(window) === fn) backs.delete(window);
  };
}

/** Settings' "Back" in `window`: to what its frame showed before. */
export function back(window: WindowName): void {
  backs.get(window)?.();
}
