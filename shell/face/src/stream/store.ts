// The Stream as this computer sees it: the thoughts it posted and what became of each, and the
// Stream itself, read page by page through the Companion's export and read on from its cursor
// whenever the daemon says rows were added.
import { signal } from "@preact/signals";
import { call, on, onLinkUp } from "../client/client";
import { LIMITS, type ChatThread, type EventDataStreamKept } from "../contract.gen";
import { t } from "../copy/copy";
import { apiErrorText, refusal } from "../ui/refusal";

export const PAGE = 50;
// One read never runs on for ever: a Stream that long is read on at the next append.
const MAX_PAGES = 20;

export type PostFate = "queued" | "sent" | "kept" | "refused" | "dropped";

export interface OwnPost {
  readonly post_id: string;
  /** What was typed; a mirrored message has none here. */
  readonly text: string;
  readonly state: PostFate;
  readonly kind: "reflect" | "dm_mirror";
}

export interface StreamRow {
  readonly id: string;
  readonly summary: string;
  readonly timestamp: string;
}

export const posts = signal<readonly OwnPost[]>([]);
export const rows = signal<readonly StreamRow[]>([]);
export const reading = signal(false);
export const readError = signal<string | null>(null);
export const keyReady = signal<boolean | null>(null);

let cursor: { ts: string; id: string } | null = null;
let inFlight: Promise<void> | null = null;
let again = false;

/** Rows the export gave, left out when they lack what a row shows. */
export function parseExport(body: unknown): { rows: StreamRow[]; keyReady: boolean | null } {
  const o = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  const list = Array.isArray(o["events"]) ? o["events"] : [];
  const out: StreamRow[] = [];
  for (const e of list) {
    if (!e || typeof e !== "object") continue;
    const r = e as Record<string, unknown>;
    const summary = r["summary"];
    const timestamp = r["timestamp"];
    if (typeof summary !== "string" || summary === "" || typeof timestamp !== "string" || timestamp === "") continue;
    const key = typeof r["dedupe_key"] === "string" && r["dedupe_key"] !== "" ? r["dedupe_key"] : `${timestamp}|${summary}`;
    out.push({ id: key, summary, timestamp });
  }
  return { rows: out, keyReady: typeof o["key_ready"] === "boolean" ? o["key_ready"] : null };
}

function merge(more: readonly StreamRow[]): void {
  if (more.length === 0) return;
  const seen = new Set(rows.value.map((r) => r.id));
  const fresh = more.filter((r) => !seen.has(r.id));
  if (fresh.length) rows.value = [...rows.value, ...fresh];
}

async function readPages(): Promise<void> {
  reading.value = true;
  try {
    for (let page = 0; page < MAX_PAGES; page++) {
      const query: Record<string, string> = { limit: String(PAGE) };
      if (cursor) {
        query["after_ts"] = cursor.ts;
        query["after_event_id"] = cursor.id;
      }
      const res = await call("api.call", { route_id: "stream.export", query });
      if (res.status < 200 || res.status > 299) {
        readError.value = apiErrorText(res.status);
        return;
      }
      const got = parseExport(res.body);
      if (got.keyReady !== null) keyReady.value = got.keyReady;
      readError.value = null;
      merge(got.rows);
      const last = got.rows[got.rows.length - 1];
      if (last) cursor = { ts: last.timestamp, id: last.id };
      if (got.rows.length < PAGE) return;
    }
  } catch (e) {
    readError.value = refusal(e);
  } finally {
    reading.value = false;
  }
}

/** Reads on from the cursor; a read asked for while one runs follows it once. */
export function readOn(): Promise<void> {
  if (inFlight) {
    again = true;
    return inFlight;
  }
  inFlight = (async () => {
    do {
      again = false;
      await readPages();
    } while (again);
    inFlight = null;
  })();
  return inFlight;
}

/** Posts a thought; null when it went, else the sentence why not (the text stays with the caller). */
export async function post(text: string): Promise<string | null> {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  if (text.length > LIMITS.StreamPostParams.text.max_chars) return t("stream.too_long");
  try {
    const res = await call("stream.post", { text, via: "typed" });
    const known = posts.value.find((p) => p.post_id === res.post_id);
    // A fate may arrive before the post's own answer: the later word stays.
    const state: PostFate = known && known.state !== "queued" && known.state !== "sent" ? known.state : res.state;
    const mine: OwnPost = { post_id: res.post_id, text, state, kind: "reflect" };
    posts.value = known
      ? posts.value.map((p) => (p.post_id === res.post_id ? mine : p))
      : [mine, ...posts.value];
    return null;
  } catch (e) {
    return refusal(e);
  }
}

export function onKept(d: EventDataStreamKept): void {
  const known = posts.value.find((p) => p.post_id === d.post_id);
  if (known) {
    posts.value = posts.value.map((p) => (p.post_id === d.post_id ? { ...p, state: d.state, kind: d.kind } : p));
    return;
  }
  posts.value = [{ post_id: d.post_id, text: "", state: d.state, kind: d.kind }, ...posts.value];
}

/** Listens while the room is shown; the posts and rows read stay for the next visit. */
/** The people a row may be shared with: the latest direct conversations. */
export async function shareTargets(): Promise<readonly ChatThread[]> {
  return (await call("dm.threads.list", { limit: 30 })).threads;
}

export function subscribe(): () => void {
  const offs = [
    on("stream.kept", onKept),
    on("stream.appended", () => void readOn()),
    onLinkUp(() => void readOn()),
  ];
  return () => offs.forEach((o) => o());
}

export function resetForTests(): void {
  posts.value = [];
  rows.value = [];
  reading.value = false;
  readError.value = null;
  keyReady.value = null;
  cursor = null;
  inFlight = null;
  again = false;
}
