// xterm draws what it is written in its next animation frame. In the web view that frame comes up
// to a whole frame later, and the pixels only after it; a page change made at once is painted at the
// view's next update without waiting for a frame. So a typed key's echo is drawn at once: it is the
// one glyph a person waits on, and it is small. xterm has no public call that draws now; its own
// render debouncer does exactly that work, reached here through the fields of the version the face
// pins (package-lock.json; drawNow.test.ts runs the real one). Where they are missing the echo
// waits for the frame, as any other output does.
import type { Terminal } from "@xterm/xterm";

interface Debouncer {
  _animationFrame?: number;
  _innerRefresh?: () => void;
}

interface Inside {
  _core?: { _renderService?: { _renderDebouncer?: Debouncer } };
}

/** Draws the rows xterm has waiting for its next frame now; false when nothing was waiting or it cannot. */
export function drawNow(term: Terminal): boolean {
  const d = (term as unknown as Inside)._core?._renderService?._renderDebouncer;
  if (!d || typeof d._innerRefresh !== "function" || d._animationFrame === undefined) return false;
  // The frame it asked for is given back, so the rows are not drawn a second time for nothing.
  const view = term.element?.ownerDocument.defaultView ?? window;
  view.cancelAnimationFrame(d._animationFrame);
  d._innerRefresh();
  return true;
}
