// Files attached to the next message: each goes to the daemon in order, in chunks of the size it
// asks for, as base64; what comes back is a media id for `chat.send`. A file over 100 MiB, or one
// more than ten, is refused here before anything is sent.
import { signal } from "@preact/signals";
import { LIMITS, type MediaKind } from "../contract.gen";
import { call } from "../client/client";
import { errorText } from "../client/errors";
import { t } from "../copy/copy";


export interface Attached {
  media_id: string;
  name: string;
}

export const attached = signal<readonly Attached[]>([]);
/** The name of the file being sent now, or null. */
export const uploading = signal<string | null>(null);
/** Why the last attach did not work, as a sentence. */
export const uploadNote = signal<string | null>(null);

export function kindOf(mime: string): MediaKind {
  if (mime === "image/gif") return "gif";
  if (mime.startsWith("image/")) return "image";
  if (mime.startsWith("video/")) return "video";
  return "file";
}

function base64(bytes: Uint8Array): string {
  let bin = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    bin += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(bin);
}

async function bytesOf(b: Blob): Promise<Uint8Array> {
  if (typeof b.arrayBuffer === "function") return new Uint8Array(await b.arrayBuffer());
  return new Uint8Array(
    await new Promise<ArrayBuffer>((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result as ArrayBuffer);
      r.onerror = () => reject(r.error);
      r.readAsArrayBuffer(b);
    }),
  );
}

/** Sends one file; its media id joins the next message. */
export async function attach(file: File): Promise<boolean> {
  uploadNote.value = null;
  if (attached.value.length >= LIMITS.ChatSendParams.media_ids.max_items) {
    uploadNote.value = t("chat.attach_max");
    return false;
  }
  if (file.size > LIMITS.MediaUploadBeginParams.size.max) {
    uploadNote.value = t("chat.attach_too_large");
    return false;
  }
  if (file.size === 0) {
    uploadNote.value = t("chat.attach_empty");
    return false;
  }
  const mime = (file.type || "application/octet-stream").slice(0, LIMITS.MediaUploadBeginParams.mime.max_chars);
  uploading.value = file.name;
  try {
    const begin: { kind: MediaKind; mime: string; size: number; name?: string } = {
      kind: kindOf(mime),
      mime,
      size: file.size,
    };
    if (file.name) begin.name = file.name.slice(0, LIMITS.MediaUploadBeginParams.name.max_chars);
    const b = await call("media.upload.begin", begin);
    const size = b.chunk_size;
    for (let offset = 0; offset < file.size; offset += size) {
      const data = base64(await bytesOf(file.slice(offset, Math.min(file.size, offset + size))));
      await call("media.upload.chunk", { upload_id: b.upload_id, offset, data });
    }
    const end = await call("media.upload.end", { upload_id: b.upload_id });
    attached.value = [...attached.value, { media_id: end.media.media_id, name: file.name }];
    return true;
  } catch (e) {
    uploadNote.value = errorText(e);
    return false;
  } finally {
    uploading.value = null;
  }
}

export function detach(mediaId: string): void {
  attached.value = attached.value.filter((a) => a.media_id !== mediaId);
}

/** The media ids for the message about to go, which then leave the list. */
export function takeAttached(): string[] {
  const ids = attached.value.map((a) => a.media_id);
  return ids;
}

export function clearAttached(): void {
  attached.value = [];
  uploadNote.value = null;
}
