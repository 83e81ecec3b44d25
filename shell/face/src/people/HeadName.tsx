// A thread's name in its header: first, taking the width its buttons leave, cut with "…" only when it
// does not fit, and then whole in its tooltip (the heading's accessible name is always whole).
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { t } from "../copy/copy";
import { Icon } from "./icons";

/** Whether the box's text runs past its width (the layout's own answer, read after each paint). */
export function useCut(name: string): [{ current: HTMLHeadingElement | null }, boolean] {
  const el = useRef<HTMLHeadingElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    const check = () => setCut(node.scrollWidth > node.clientWidth + 1);
    check();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(check);
    ro.observe(node);
    return () => ro.disconnect();
  }, [name]);
  return [el, cut];
}

export function HeadName({ name, sub }: { name: string; sub?: ComponentChildren }) {
  const [el, cut] = useCut(name);
  return (
    <div class="pp-thread-title">
      <h3 class="pp-thread-name" ref={el} title={cut ? name : undefined}>
        <bdi>{name}</bdi>
      </h3>
      {sub && <span class="pp-quiet pp-thread-sub">{sub}</span>}
    </div>
  );
}

/** Mute or Pin in a header: an icon named for a screen reader by what it switches, its word (what a
 * press does now) in its tooltip. */
export function HeadToggle({ what, on, onClick }: { what: "mute" | "pin"; on: boolean; onClick: () => void }) {
  const name = what === "mute" ? t("people.mute") : t("people.pin");
  const undo = what === "mute" ? t("people.unmute") : t("people.unpin");
  return (
    <button type="button" class="btn quiet icon-btn" aria-label={name} title={on ? undo : name} aria-pressed={on} onClick={onClick}>
      <Icon name={what} />
    </button>
  );
}
