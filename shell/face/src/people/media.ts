// Media in messages: received media opened and read into a Blob (two reads in flight per media, three
// media opening at once), and files attached for sending, uploaded a chunk at a time. Bytes are in
// the page only as the Blob a row shows; its object URL is revoked and the daemon's copy closed when
// the row leaves.
import { signal } from "@preact/signals";
import { call, on } from "../client/client";
import { FaceError } from "../client/errors";
import type { MediaKind, MediaReadResult, MediaRef } from "../contract.gen";

export const MAX_FILES = 10;
export const MAX_BYTES = 100 * 1024 * 1024;
export const OPEN_AT_ONCE = 3;
const READS_IN_FLIGHT = 2;

const IMAGE_MIMES = new Set(["image/jpeg", "image/png", "image/gif", "image/webp"]);
const VIDEO_MIMES = new Set(["video/mp4", "video/webm"]);

function bareMime(mime: string): string {
  return mime.toLowerCase().split(";")[0]?.trim() ?? "";
}

/** Whether bytes of this type may be put in an image. */
export function imageMime(mime: string): boolean {
  return IMAGE_MIMES.has(bareMime(mime));
}

/**
 * How a media is drawn: only these picture and film types ever reach an image or a player. A
 * picture from an older phone's link has no type until the daemon has read it ("application/
 * octet-stream"): it is drawn as a picture once opened, and only if its bytes are of a picture type.
 */
export function drawAs(m: Pick<MediaRef, "kind" | "mime">): "image" | "video" | "voice" | "file" {
  const mime = bareMime(m.mime);
  const unknown = mime === "" || mime === "application/octet-stream";
  if ((m.kind === "image" || m.kind === "gif") && (IMAGE_MIMES.has(mime) || unknown)) return "image";
  if (m.kind === "video" && VIDEO_MIMES.has(mime)) return "video";
  if (m.kind === "voice" && mime.startsWith("audio/")) return "voice";
  return "file";
}

// The page runtime's own base64 codec where it has one (WebKitGTK 2.46 and later): a 5 MiB picture's
// chunks are decoded natively instead of a byte at a time in script.
interface NativeBase64 {
  fromBase64?: (s: string) => Uint8Array;
}
interface NativeBase64Bytes {
  toBase64?: () => string;
}
const native64 = Uint8Array as unknown as NativeBase64;

function b64ToBytes(s: string): Uint8Array {
  if (typeof native64.fromBase64 === "function") return native64.fromBase64(s);
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// How many bytes a base64 text holds, read from its length alone (the plain form: no white space, the
// padding kept); a text of another form gives a count its decoding will not match.
function b64Length(s: string): number {
  const pad = s.endsWith("==") ? 2 : s.endsWith("=") ? 1 : 0;
  return s.length % 4 === 0 ? (s.length / 4) * 3 - pad : -1;
}

export function bytesToB64(b: Uint8Array): string {
  const own = (b as unknown as NativeBase64Bytes).toBase64;
  if (typeof own === "function") return own.call(b);
  let s = "";
  const step = 0x8000;
  for (let i = 0; i < b.length; i += step) s += String.fromCharCode(...b.subarray(i, i + step));
  return btoa(s);
}

// Media waiting for "ready" after media.open answered "fetching".
const readyWaits = new Map<string, Array<(ok: boolean) => void>>();
let stateHooked: (() => void) | null = null;

function hookState(): void {
  if (stateHooked) return;
  stateHooked = on("media.state", (d) => {
    if (d.state === "ready" || d.state === "failed") {
      const ws = readyWaits.get(d.media_id);
      readyWaits.delete(d.media_id);
      for (const w of ws ?? []) w(d.state === "ready");
    }
    if (d.state === "uploading" || d.state === "uploaded" || d.state === "failed") uploadState(d.media_id, d.state);
  });
}

/** For tests: the media.state listener again on the next use. */
export function resetMediaForTests(): void {
  stateHooked?.();
  stateHooked = null;
  readyWaits.clear();
  active = 0;
  queue.length = 0;
  attached.value = [];
}

let active = 0;
const queue: Array<() => void> = [];

async function slot<T>(fn: () => Promise<T>): Promise<T> {
  if (active >= OPEN_AT_ONCE) await new Promise<void>((res) => queue.push(res));
  active += 1;
  try {
    return await fn();
  } finally {
    active -= 1;
    queue.shift()?.();
  }
}

export interface Opened {
  blob: Blob;
  close: () => void;
}

/**
 * Opens a media and reads all of it into a Blob of its type. `alive` is asked between reads: a row
 * that left stops the reading. The daemon's copy is closed by `close`.
 */
export function openMedia(ref: MediaRef, alive: () => boolean = () => true): Promise<Opened> {
  hookState();
  return slot(async () => {
    const closeIt = () => void call("media.close", { media_id: ref.media_id }).catch(() => {});
    const waitReady = new Promise<boolean>((res) => {
      const ws = readyWaits.get(ref.media_id) ?? [];
      ws.push(res);
      readyWaits.set(ref.media_id, ws);
    });
    let opened;
    try {
      opened = await call("media.open", { media_id: ref.media_id });
    } catch (e) {
      readyWaits.delete(ref.media_id);
      throw e;
    }
    if (opened.state === "fetching") {
      if (!(await waitReady)) {
        closeIt();
        throw new FaceError("problem", "people: the media could not be fetched", { reason: "not_found" });
      }
    } else {
      readyWaits.delete(ref.media_id);
    }
    const chunk = opened.chunk_size;
    const read = (offset: number) => {
      if (!alive()) {
        closeIt();
        throw new FaceError("protocol", "people: the row left");
      }
      const asked = call("media.read", { media_id: ref.media_id, offset, length: chunk });
      // Awaited in its turn; a reading given up before then leaves no unhandled rejection.
      asked.catch(() => {});
      return asked;
    };
    // Where a media's size is known, so are its chunks' places: two reads are kept in flight, so
    // that the daemon and the link serve one chunk while the page decodes the one before. A size
    // unknown (an older phone's link) gives one read at a time, each asked from the end of the last.
    const size = opened.media && !opened.media.size_unknown ? opened.media.size : 0;
    const inFlight = size > 0 ? READS_IN_FLIGHT : 1;
    const pending: Array<{ at: number; asked: Promise<MediaReadResult> }> = [];
    let next = 0;
    const askAhead = () => {
      while (pending.length < inFlight && (pending.length === 0 || next < size)) {
        pending.push({ at: next, asked: read(next) });
        next += chunk;
      }
    };
    // The reads asked from a place that turned out wrong are answered and left unread.
    const restartAt = (at: number) => {
      pending.length = 0;
      next = at;
    };
    const parts: Uint8Array[] = [];
    let offset = 0;
    askAhead();
    for (;;) {
      const head = pending.shift()!;
      const r = await head.asked;
      // The next reads go out before this chunk is decoded. A chunk shorter than asked, not the
      // last, moves the places of those asked after it: they are asked again from its end, told by
      // its length (the daemon's plain form).
      const told = b64Length(r.data);
      const more = !r.eof && told > 0;
      if (more && told !== chunk) restartAt(head.at + told);
      if (more) askAhead();
      const bytes = b64ToBytes(r.data);
      parts.push(bytes);
      offset += bytes.length;
      if (r.eof || bytes.length === 0) break;
      if (bytes.length !== told || !more) {
        // A text the length misread (not the daemon's plain form): the reads asked ahead are dropped.
        restartAt(offset);
        askAhead();
      }
    }
    // The daemon names the type it found in the bytes; the message's own may be unknown.
    const mime = opened.media?.mime || ref.mime;
    return { blob: new Blob(parts as BlobPart[], { type: mime }), close: closeIt };
  });
}

// ---- attaching and uploading

export interface Attached {
  readonly key: string;
  readonly name: string;
  readonly size: number;
  /** Bytes sent so far. */
  readonly sent: number;
  readonly state: "uploading" | "uploaded" | "failed";
  readonly media_id?: string;
  /** A chosen picture itself, for its thumbnail while it waits to be sent (never read into a string). */
  readonly picture?: Blob;
}

/** The files attached to the message being written, in order. */
export const attached = signal<readonly Attached[]>([]);

function patch(key: string, fn: (a: Attached) => Attached): void {
  attached.value = attached.value.map((a) => (a.key === key ? fn(a) : a));
}

function uploadState(media_id: string, state: "uploading" | "uploaded" | "failed"): void {
  if (!attached.value.some((a) => a.media_id === media_id)) return;
  attached.value = attached.value.map((a) => (a.media_id === media_id ? { ...a, state } : a));
}

export function kindOfFile(f: { type: string }): MediaKind {
  const mime = f.type.toLowerCase();
  if (mime === "image/gif") return "gif";
  if (IMAGE_MIMES.has(mime)) return "image";
  if (VIDEO_MIMES.has(mime)) return "video";
  if (mime.startsWith("audio/")) return "voice";
  return "file";
}

/** Whether these files may be added to what is attached: at most ten, each at most 100 MB. */
export function canAttach(files: ReadonlyArray<{ size: number }>): boolean {
  if (attached.value.length + files.length > MAX_FILES) return false;
  return files.every((f) => f.size > 0 && f.size <= MAX_BYTES);
}

let seq = 0;

function bytesOf(b: Blob): Promise<Uint8Array> {
  if (typeof b.arrayBuffer === "function") return b.arrayBuffer().then((a) => new Uint8Array(a));
  // Older page runtimes have Blobs without arrayBuffer().
  return new Promise((res, rej) => {
    const r = new FileReader();
    r.onload = () => res(new Uint8Array(r.result as ArrayBuffer));
    r.onerror = () => rej(r.error);
    r.readAsArrayBuffer(b);
  });
}

/** Uploads one file (or a recorded voice note as a Blob), one chunk in flight. */
export async function upload(f: Blob, name: string, kind: MediaKind = kindOfFile(f)): Promise<string> {
  hookState();
  const key = `u${++seq}`;
  const picture = kind === "image" || kind === "gif" ? { picture: f } : {};
  attached.value = [...attached.value, { key, name, size: f.size, sent: 0, state: "uploading", ...picture }];
  try {
    const mime = f.type || "application/octet-stream";
    const begin = await call("media.upload.begin", { kind, mime: mime.slice(0, 100), size: f.size, name: name.slice(0, 255) });
    let offset = 0;
    while (offset < f.size) {
      if (!attached.value.some((a) => a.key === key)) throw new FaceError("protocol", "people: upload removed");
      const part = await bytesOf(f.slice(offset, offset + begin.chunk_size));
      await call("media.upload.chunk", { upload_id: begin.upload_id, offset, data: bytesToB64(part) });
      offset += part.length;
      patch(key, (a) => ({ ...a, sent: offset }));
    }
    const end = await call("media.upload.end", { upload_id: begin.upload_id });
    patch(key, (a) => ({ ...a, sent: f.size, state: "uploaded", media_id: end.media.media_id }));
    return end.media.media_id;
  } catch (e) {
    patch(key, (a) => ({ ...a, state: "failed" }));
    throw e;
  }
}

export function detach(key: string): void {
  attached.value = attached.value.filter((a) => a.key !== key);
}

/** The media ids ready to go with the message, or null while one is still on its way or failed. */
export function readyIds(): string[] | null {
  const list = attached.value;
  if (list.some((a) => a.state !== "uploaded" || !a.media_id)) return null;
  return list.map((a) => a.media_id as string);
}
