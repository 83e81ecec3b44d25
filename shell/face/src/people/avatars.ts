// People's and Spaces' photos: one avatar.get per photo version, kept in memory (at most 256) as
// data URLs.
import { signal } from "@preact/signals";
import { call } from "../client/client";

export const AVATARS_KEPT = 256;

const cache = new Map<string, string | null>();
const asked = new Set<string>();
/** Counts the photos come in, so the views that show one draw again. */
export const avatarsSeen = signal(0);

function keyOf(who: "atom" | "space", id: string, v: string | number): string {
  return `${who}:${id}:${v}`;
}

/** The photo as a data URL, or null (none yet: it is asked for once). */
export function avatar(who: "atom" | "space", id: string, v: string | number | undefined): string | null {
  void avatarsSeen.value;
  if (v === undefined || v === "") return null;
  const k = keyOf(who, id, v);
  if (cache.has(k)) {
    const u = cache.get(k) ?? null;
    // Most recently used last, so the oldest goes first.
    cache.delete(k);
    cache.set(k, u);
    return u;
  }
  if (!asked.has(k)) {
    asked.add(k);
    call("avatar.get", { who, id }).then(
      (r) => {
        const ok = r.mime === "image/jpeg" || r.mime === "image/png";
        put(k, ok ? `data:${r.mime};base64,${r.data}` : null);
      },
      () => put(k, null),
    );
  }
  return null;
}

function put(k: string, u: string | null): void {
  asked.delete(k);
  cache.set(k, u);
  while (cache.size > AVATARS_KEPT) {
    const first = cache.keys().next().value;
    if (first === undefined) break;
    cache.delete(first);
  }
  avatarsSeen.value += 1;
}

export function resetAvatarsForTests(): void {
  cache.clear();
  asked.clear();
}
