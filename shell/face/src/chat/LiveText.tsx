// A text that grows while a reply streams: one text node, written the moment its signal changes
// (not at the next render), so a chunk is on the page when its event has been handled. A chunk is
// added on its own; any other change of the text replaces it.
import { useLayoutEffect, useRef } from "preact/hooks";
import type { ChatTurn } from "../stores/chat";

export function LiveText({ turn, class: cls }: { turn: ChatTurn; class?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let shown = turn.reply.peek();
    const node = document.createTextNode(shown);
    el.replaceChildren(node);
    return turn.reply.subscribe((v) => {
      const tail = turn.tail;
      if (tail.at === shown.length && v.length === tail.at + tail.text.length) node.appendData(tail.text);
      else if (v !== shown) node.data = v;
      shown = v;
    });
  }, [turn]);
  return <div ref={box} class={cls} aria-live="polite" />;
}
