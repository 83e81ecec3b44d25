// A session's transcript as read so far: items by id, a higher revision replacing its item, kept
// in `seq` order. The daemon's pages run forward from an item number on, so a read goes on from the
// last item held (that item again, so a revision made in place is not missed).
import type { WbTranscriptItem } from "../contract.gen";

export type { WbTranscriptItem };

export function mergeItems(have: readonly WbTranscriptItem[], got: readonly WbTranscriptItem[]): WbTranscriptItem[] {
  const byId = new Map<string, WbTranscriptItem>();
  for (const it of have) byId.set(it.id, it);
  let changed = false;
  for (const it of got) {
    if (!it || typeof it.id !== "string" || typeof it.seq !== "number") continue;
    const old = byId.get(it.id);
    if (old && old.rev >= it.rev) continue;
    byId.set(it.id, it);
    changed = true;
  }
  if (!changed) return have as WbTranscriptItem[];
  return [...byId.values()].sort((a, b) => a.seq - b.seq);
}

/** Where the next read starts. */
export function nextFrom(items: readonly WbTranscriptItem[]): number {
  let max = -1;
  for (const it of items) if (it.seq > max) max = it.seq;
  return max < 0 ? 0 : max;
}
