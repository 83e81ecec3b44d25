// A section's list in the phone room: its rows, or one dim line saying there are none.
import type { ComponentChild } from "preact";
import { t, type CopyKey } from "../copy/copy";

export function RowList<T>({ items, none, cls, row }: { items: readonly T[]; none: CopyKey; cls: string; row: (item: T) => ComponentChild }) {
  if (items.length === 0) return <p class="dim">{t(none)}</p>;
  return (
    <ul role="list" class={cls}>
      {items.map(row)}
    </ul>
  );
}
