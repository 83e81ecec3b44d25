// Pictures named in answers, by ref: the daemon fetches and re-encodes them, the face turns the
// bytes into a blob address. Each address lives only while something on screen shows it; the last
// one to let go revokes it, so a long conversation never keeps every picture it ever drew.
import { signal, type ReadonlySignal, type Signal } from "@preact/signals";
import type { PictureGetResult } from "../contract.gen";
import { call, faceLog } from "../client/client";
import { logWord } from "../client/errors";
import * as node from "./node";

export type PictureSize = "thumb" | "card";

export type PictureState =
  | { readonly state: "loading" }
  | { readonly state: "ready"; readonly url: string; readonly width: number; readonly height: number }
  | { readonly state: "failed" };

interface Entry {
  users: number;
  value: Signal<PictureState>;
  // Counts fetches, so the answer to one that was let go never lands in a newer entry.
  generation: number;
}

const entries = new Map<string, Entry>();
let generations = 0;

const MIMES: ReadonlySet<string> = new Set(["image/jpeg", "image/png"]);

function keyOf(ref: string, size: PictureSize): string {
  return `${size}:${ref}`;
}

function toBlob(r: PictureGetResult): Blob | null {
  if (!MIMES.has(r.mime) || typeof r.data !== "string") return null;
  let bin: string;
  try {
    bin = atob(r.data);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: r.mime });
}

async function fetchInto(ref: string, size: PictureSize, e: Entry): Promise<void> {
  const gen = ++generations;
  e.generation = gen;
  e.value.value = { state: "loading" };
  if (!node.has("pictures")) {
    e.value.value = { state: "failed" };
    return;
  }
  try {
    const r = await call("picture.get", { ref, size });
    const live = entries.get(keyOf(ref, size));
    if (live !== e || e.generation !== gen) return;
    const blob = r.ref === ref ? toBlob(r) : null;
    if (!blob) {
      faceLog("picture.get: unusable answer");
      e.value.value = { state: "failed" };
      return;
    }
    e.value.value = { state: "ready", url: URL.createObjectURL(blob), width: r.width, height: r.height };
  } catch (err) {
    if (entries.get(keyOf(ref, size)) !== e || e.generation !== gen) return;
    faceLog(`picture.get refused: ${logWord(err)}`);
    e.value.value = { state: "failed" };
  }
}

/**
 * Holds the picture for one user on screen, fetching it the first time; hand back with release.
 * Two users of one ref and size share one fetch and one address.
 */
export function acquire(ref: string, size: PictureSize): ReadonlySignal<PictureState> {
  const key = keyOf(ref, size);
  let e = entries.get(key);
  if (!e) {
    e = { users: 0, value: signal<PictureState>({ state: "loading" }), generation: 0 };
    entries.set(key, e);
    void fetchInto(ref, size, e);
  }
  e.users += 1;
  return e.value;
}

/** Lets go of a picture; the last user's release revokes its address. */
export function release(ref: string, size: PictureSize): void {
  const key = keyOf(ref, size);
  const e = entries.get(key);
  if (!e) return;
  e.users -= 1;
  if (e.users > 0) return;
  entries.delete(key);
  e.generation = -1;
  const v = e.value.value;
  if (v.state === "ready") URL.revokeObjectURL(v.url);
}

/** The pictures held now (the tests read it). */
export function heldCount(): number {
  return entries.size;
}

/** On each rise of the link, pictures that failed while it was down are asked for again. */
export async function refresh(): Promise<void> {
  for (const [key, e] of entries) {
    if (e.value.value.state !== "failed") continue;
    const at = key.indexOf(":");
    void fetchInto(key.slice(at + 1), key.slice(0, at) as PictureSize, e);
  }
}

export function subscribe(): () => void {
  return () => {};
}

/** Revokes every address and forgets every picture: for tests. */
export function resetPicturesForTests(): void {
  for (const e of entries.values()) {
    const v = e.value.value;
    if (v.state === "ready") URL.revokeObjectURL(v.url);
  }
  entries.clear();
}
