// Memory as the Companion keeps it, read through the daemon's page filter, and the edits made here.
// The face never sends a page: only line operations, gathered into one batch of at most 50 (a
// "Forget" goes alone, behind a longer hold), each followed to where it landed or why it did not.
import { signal } from "@preact/signals";
import { call, on, onLinkUp } from "../client/client";
import type {
  EventDataWikiOpResult,
  WikiOp,
  WikiOpKind,
  WikiOpState,
  WikiOpsStatusResultPhoneCanApply,
  WikiRejectReason,
} from "../contract.gen";
import { t } from "../copy/copy";
import { apiErrorText, refusal } from "../ui/refusal";

export const MAX_BATCH = 50;

export interface PageSummary {
  readonly page_id: string;
  readonly title: string;
  readonly kind: string;
  readonly updated_at: string;
}

export interface PageLine {
  readonly kind: "head" | "line";
  readonly text: string;
  readonly line_id: string;
  readonly closed: boolean;
  readonly editable: boolean;
}

export interface Page {
  readonly page_id: string;
  readonly title: string;
  readonly version: number;
  readonly lines: readonly PageLine[];
  readonly held_back: number;
}

/** An operation made here and what became of it. */
export interface Tracked {
  readonly op: WikiOp;
  /** The words the op is about: the line's text, or the new text. */
  readonly about: string;
  readonly state: WikiOpState;
  readonly reject?: WikiRejectReason;
}

export const pages = signal<readonly PageSummary[] | null>(null);
export const pagesError = signal<string | null>(null);
export const page = signal<Page | null>(null);
export const pageError = signal<string | null>(null);
export const pageGone = signal(false);
/** The batch being gathered for the open page, in the order made. */
export const batch = signal<readonly { op: WikiOp; about: string }[]>([]);
/** A "Forget" waiting for its own hold. */
export const forgetting = signal<{ op: WikiOp; about: string } | null>(null);
/** Every op sent from this page load, newest first. */
export const tracked = signal<readonly Tracked[]>([]);
export const phoneCanApply = signal<WikiOpsStatusResultPhoneCanApply>("unknown");

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** 32 lower-case hex digits, made when an edit is begun so the hold is armed with what it sends. */
export function newOpId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

export function shapePage(v: unknown): Page | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const id = str(o["page_id"]);
  if (!id) return null;
  const lines: PageLine[] = [];
  for (const l of Array.isArray(o["lines"]) ? o["lines"] : []) {
    if (!l || typeof l !== "object") continue;
    const r = l as Record<string, unknown>;
    const kind = r["kind"] === "head" ? "head" : r["kind"] === "line" ? "line" : null;
    if (!kind) continue;
    lines.push({
      kind,
      text: str(r["text"]),
      line_id: str(r["line_id"]),
      closed: r["closed"] === true,
      editable: kind === "line" && r["editable"] === true && str(r["line_id"]) !== "",
    });
  }
  const held = typeof o["held_back"] === "number" && o["held_back"] > 0 ? Math.floor(o["held_back"]) : 0;
  const version = typeof o["version"] === "number" ? o["version"] : 0;
  return { page_id: id, title: str(o["title"]) || id, version, lines, held_back: held };
}

export async function readPages(): Promise<void> {
  try {
    const res = await call("api.call", { route_id: "wiki.pages", query: { limit: "200" } });
    if (res.status < 200 || res.status > 299) {
      pagesError.value = apiErrorText(res.status);
      return;
    }
    const body = res.body && typeof res.body === "object" ? (res.body as Record<string, unknown>) : {};
    const out: PageSummary[] = [];
    for (const p of Array.isArray(body["pages"]) ? body["pages"] : []) {
      if (!p || typeof p !== "object") continue;
      const o = p as Record<string, unknown>;
      const id = str(o["page_id"]);
      if (!id) continue;
      out.push({ page_id: id, title: str(o["title"]) || id, kind: str(o["kind"]), updated_at: str(o["updated_at"]) });
    }
    pages.value = out;
    pagesError.value = null;
  } catch (e) {
    pagesError.value = refusal(e);
  }
}

export async function openPage(id: string): Promise<void> {
  if (page.value?.page_id !== id) {
    batch.value = [];
    forgetting.value = null;
    page.value = null;
  }
  pageGone.value = false;
  try {
    const res = await call("api.call", { route_id: "wiki.page", query: { id } });
    if (res.status === 404) {
      pageGone.value = true;
      pageError.value = null;
      return;
    }
    if (res.status < 200 || res.status > 299) {
      pageError.value = apiErrorText(res.status);
      return;
    }
    const body = res.body && typeof res.body === "object" ? (res.body as Record<string, unknown>) : {};
    const p = shapePage(body["page"]);
    pageError.value = null;
    if (!p) {
      pageGone.value = true;
      return;
    }
    page.value = p;
  } catch (e) {
    pageError.value = refusal(e);
  }
}

export function closePage(): void {
  page.value = null;
  pageGone.value = false;
  pageError.value = null;
  batch.value = [];
  forgetting.value = null;
}

/**
 * Adds an op to the open page's batch (a second op of one kind on one line replaces the first);
 * the sentence why not when the batch is full. A "Forget" is set apart for its own hold.
 */
export function stage(kind: WikiOpKind, about: string, lineId?: string, text?: string): string | null {
  const p = page.value;
  if (!p) return null;
  const op: WikiOp = { op_id: newOpId(), kind, page_id: p.page_id, base_version: p.version };
  if (lineId) op.line_id = lineId;
  if (text !== undefined) op.text = text;
  if (kind === "forget") {
    forgetting.value = { op, about };
    return null;
  }
  const same = batch.value.findIndex((b) => b.op.kind === kind && lineId && b.op.line_id === lineId);
  if (same >= 0) {
    // The op keeps its id, so a hold already armed with it stays true.
    const kept = batch.value[same]!;
    const next = [...batch.value];
    next[same] = { op: { ...op, op_id: kept.op.op_id }, about };
    batch.value = next;
    return null;
  }
  if (batch.value.length >= MAX_BATCH) return t("memory.full");
  batch.value = [...batch.value, { op, about }];
  return null;
}

export function unstage(opId: string): void {
  batch.value = batch.value.filter((b) => b.op.op_id !== opId);
}

export function discard(): void {
  batch.value = [];
  forgetting.value = null;
}

function track(items: readonly { op: WikiOp; about: string }[], states: ReadonlyMap<string, WikiOpState>): void {
  const fresh: Tracked[] = items.map((b) => ({ op: b.op, about: b.about, state: states.get(b.op.op_id) ?? "queued" }));
  tracked.value = [...fresh, ...tracked.value.filter((x) => !states.has(x.op.op_id))];
}

/** Called with what a hold sent and the daemon's answer. */
export function sent(which: "batch" | "forget", ops: readonly { op_id: string; state: WikiOpState }[]): void {
  const states = new Map(ops.map((o) => [o.op_id, o.state]));
  if (which === "batch") {
    track(batch.value, states);
    batch.value = [];
  } else if (forgetting.value) {
    track([forgetting.value], states);
    forgetting.value = null;
  }
}

function update(opId: string, state: WikiOpState, reject?: WikiRejectReason): void {
  let hit = false;
  const next = tracked.value.map((x) => {
    if (x.op.op_id !== opId) return x;
    hit = true;
    const { reject: _old, ...rest } = x;
    return reject ? { ...rest, state, reject } : { ...rest, state };
  });
  if (hit) tracked.value = next;
}

export function onOpResult(d: EventDataWikiOpResult): void {
  update(d.op_id, d.state, d.reject);
}

export async function readStatus(): Promise<void> {
  const ids = tracked.value.map((x) => x.op.op_id);
  try {
    const res = await call("wiki.ops.status", ids.length ? { op_ids: ids } : {});
    phoneCanApply.value = res.phone_can_apply;
    for (const o of res.ops) update(o.op_id, o.state, o.reject);
  } catch {
    // The chips keep their last word; the next rise reads again.
  }
}

export function subscribe(): () => void {
  const offs = [
    on("wiki.op_result", onOpResult),
    onLinkUp(() => {
      void readStatus();
      void readPages();
      const p = page.value;
      if (p) void openPage(p.page_id);
    }),
  ];
  return () => offs.forEach((o) => o());
}

export function resetForTests(): void {
  pages.value = null;
  pagesError.value = null;
  closePage();
  tracked.value = [];
  phoneCanApply.value = "unknown";
}
