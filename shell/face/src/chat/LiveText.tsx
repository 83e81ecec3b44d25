// A text that grows while a reply streams: one text node, written the moment its signal changes
// (not at the next render), so a chunk is on the page when its event has been handled. A chunk is
// added on its own; any other change of the text replaces it. A list that was scrolled to its end
// stays there as the reply grows (once a frame, and only while it grows).
import { useLayoutEffect, useRef } from "preact/hooks";
import type { ChatTurn } from "../stores/chat";

const AT_END = 8;

export function LiveText({ turn, class: cls }: { turn: ChatTurn; class?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let shown = turn.reply.peek();
    const node = document.createTextNode(shown);
    el.replaceChildren(node);
    let frame: number | null = null;
    let follow = false;
    const scroller = () => el.closest<HTMLElement>(".wlist");
    const stick = () => {
      frame = null;
      const s = scroller();
      if (follow && s) s.scrollTop = s.scrollHeight;
      follow = false;
    };
    const off = turn.reply.subscribe((v) => {
      if (v === shown) return;
      const s = scroller();
      if (s && frame === null && typeof requestAnimationFrame === "function") {
        follow = s.scrollHeight - s.scrollTop - s.clientHeight <= AT_END;
        if (follow) frame = requestAnimationFrame(stick);
      }
      const tail = turn.tail;
      if (tail.at === shown.length && v.length === tail.at + tail.text.length) node.appendData(tail.text);
      else node.data = v;
      shown = v;
    });
    return () => {
      off();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [turn]);
  return <div ref={box} class={cls} aria-live="polite" />;
}
