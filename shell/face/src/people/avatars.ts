// People's and Spaces' photos: one avatar.get per photo version, kept in memory (at most 256) as
// data URLs.
import { signal } from "@preact/signals";
import { call } from "../client/client";
import { imageMime } from "./media";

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
      (r) => put(k, photoUrl(r.mime, r.data)),
      () => put(k, null),
    );
  }
  return null;
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/** A photo's data URL: only the picture types an image may take (JPEG, PNG, GIF, WebP), else none. */
export function photoUrl(mime: unknown, data: unknown): string | null {
  if (typeof mime !== "string" || typeof data !== "string" || data === "" || !imageMime(mime) || !BASE64.test(data)) return null;
  return `data:${mime.toLowerCase().split(";")[0]!.trim()};base64,${data}`;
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
