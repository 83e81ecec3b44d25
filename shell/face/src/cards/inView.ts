// Whether an element has come near the view once: pictures are fetched only then. Once seen it
// stays seen, so scrolling back and forth never fetches twice. Without IntersectionObserver (an
// old engine) everything counts as seen at once.
import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";

export function useInView(el: RefObject<Element>, enabled = true): boolean {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (!enabled || seen || !el.current) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        io.disconnect();
        setSeen(true);
      },
      // A little ahead of the view, so a picture is there by the time the card is.
      { rootMargin: "200px 0px" },
    );
    io.observe(el.current);
    return () => io.disconnect();
  }, [enabled, seen]);
  return enabled && seen;
}
