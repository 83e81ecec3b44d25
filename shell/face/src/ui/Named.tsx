// A sentence that names something the person or a phone chose (a phone's label, a folder): the name
// goes in as text, isolated from the sentence's direction, so a right-to-left or odd label cannot
// reorder the words around it.
import type { ComponentChildren } from "preact";
import { t, type CopyArgs, type CopyKey } from "../copy/copy";

/** A private-use character no copy text holds: it marks where the name goes. */
export const NAME_MARK = "\uE000";

/** A sentence with NAME_MARK where the name goes, as text with the name isolated in each place. */
export function isolated(sentence: string, name: string): ComponentChildren[] {
  const parts = sentence.split(NAME_MARK);
  const out: ComponentChildren[] = [];
  parts.forEach((p, i) => {
    if (i > 0) out.push(<bdi key={`n${i}`}>{name}</bdi>);
    if (p) out.push(p);
  });
  return out;
}

export function named(key: CopyKey, name: string, args: CopyArgs = {}, slot = "label"): ComponentChildren[] {
  return isolated(t(key, { ...args, [slot]: NAME_MARK }), name);
}

/** The words of `key` with `name` in its "{name}" place, as one span (a button that spaces its parts
 * apart keeps them together). */
export function Named({ k, name }: { k: CopyKey; name: string }) {
  return <span>{named(k, name, {}, "name")}</span>;
}
