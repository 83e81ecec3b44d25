// A finished reply, drawn from its Markdown through the allow-list.
import { useLayoutEffect, useRef } from "preact/hooks";
import { renderMarkdown } from "./markdown";

export function Markdown({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    box.current?.replaceChildren(renderMarkdown(text));
  }, [text]);
  return <div ref={box} class="reply-md" />;
}
