// The Companion's drafts waiting for the person: read with drafts.list, kept current by the draft.*
// events. A draft's text is edited here and handed to the daemon (drafts.edit) before anything asks
// it to act on that text, since a release of text other than the text it holds is refused.
import { signal } from "@preact/signals";
import { call, faceLog, on } from "../client/client";
import { errorText, FaceError, logWord, reasonText } from "../client/errors";
import { LIMITS, type Draft, type Events } from "../contract.gen";
import { t } from "../copy/copy";


/** How a draft ended here: its card stays with this line until dismissed. */
export type Settled = "sent" | "sent_elsewhere" | "turn_ended" | "gone";

export interface DraftView {
  readonly draft: Draft;
  /** The text in the box: the daemon's body unless the person changed it. */
  readonly text: string;
  /** The sentence beside the card (a refusal, a failed send or rewrite, a reload's note). */
  readonly note: string | null;
  readonly settled: Settled | null;
  /** An edit is on its way to the daemon. */
  readonly saving: boolean;
  /** Counts reloads, so the card's controls start afresh with the text read again. */
  readonly version: number;
}

export const drafts = signal<readonly DraftView[]>([]);
export const draftsError = signal<FaceError | null>(null);

function viewOf(d: Draft, old?: DraftView): DraftView {
  return { draft: d, text: d.body, note: null, settled: null, saving: false, version: (old?.version ?? 0) + 1 };
}

function find(id: string): DraftView | undefined {
  return drafts.value.find((v) => v.draft.draft_id === id);
}

function update(id: string, fn: (v: DraftView) => DraftView | null): void {
  let hit = false;
  const next: DraftView[] = [];
  for (const v of drafts.value) {
    if (v.draft.draft_id !== id) {
      next.push(v);
      continue;
    }
    hit = true;
    const n = fn(v);
    if (n) next.push(n);
  }
  if (hit) drafts.value = next;
}

function logRefusal(method: string, e: unknown): void {
  const why = logWord(e);
  faceLog(`${method} refused: ${why}`);
}

export async function refresh(): Promise<void> {
  try {
    const r = await call("drafts.list", {});
    const byId = new Map(drafts.value.map((v) => [v.draft.draft_id, v]));
    const listed = new Set(r.drafts.map((d) => d.draft_id));
    const next: DraftView[] = r.drafts.map((d) => {
      const old = byId.get(d.draft_id);
      // A text the person is still changing stays theirs.
      if (old && !old.settled && old.draft.body === d.body) return { ...old, draft: d };
      return viewOf(d, old);
    });
    // Cards that settled here stay until dismissed; a draft that left unseen is simply gone.
    for (const v of drafts.value) if (v.settled && !listed.has(v.draft.draft_id)) next.push(v);
    drafts.value = next;
    draftsError.value = null;
  } catch (e) {
    draftsError.value = e as FaceError;
  }
}

/** The text's fault, or null when it may be sent. */
export function textProblem(text: string): string | null {
  if (text.trim() === "") return t("drafts.empty_body");
  if (text.length > LIMITS.DraftsEditParams.body.max_chars)
    return t("drafts.too_long", { n: text.length.toLocaleString("en-GB") });
  return null;
}

export function setText(id: string, text: string): void {
  update(id, (v) => ({ ...v, text }));
}

/**
 * Hands the box's text to the daemon when it differs from what the daemon holds; answers whether
 * the daemon now holds the box's text.
 */
export async function save(id: string): Promise<boolean> {
  const v = find(id);
  if (!v || v.settled) return false;
  if (v.text === v.draft.body) return true;
  if (textProblem(v.text) !== null) return false;
  const text = v.text;
  update(id, (x) => ({ ...x, saving: true }));
  try {
    const r = await call("drafts.edit", { draft_id: id, body: text });
    update(id, (x) => ({ ...x, draft: r.draft, saving: false, note: null }));
    return find(id)?.text === r.draft.body;
  } catch (e) {
    logRefusal("drafts.edit", e);
    update(id, (x) => ({ ...x, saving: false, note: errorText(e) }));
    if (e instanceof FaceError && e.reason === "draft_not_found") settle(id, "gone");
    return false;
  }
}

export async function rephrase(id: string, instruction: string): Promise<boolean> {
  const ask = instruction.trim();
  if (ask === "" || ask.length > LIMITS.DraftsRephraseParams.instruction.max_chars) return false;
  if (!(await save(id))) return false;
  try {
    await call("drafts.rephrase", { draft_id: id, instruction: ask });
    update(id, (v) => ({ ...v, draft: { ...v.draft, state: "rephrasing" }, note: null }));
    return true;
  } catch (e) {
    logRefusal("drafts.rephrase", e);
    update(id, (v) => ({ ...v, note: errorText(e) }));
    if (e instanceof FaceError && e.reason === "draft_not_found") settle(id, "gone");
    return false;
  }
}

export async function discard(id: string): Promise<void> {
  try {
    await call("drafts.discard", { draft_id: id });
    // The person's own discard needs no line of its own: the card goes.
    drafts.value = drafts.value.filter((v) => v.draft.draft_id !== id);
  } catch (e) {
    logRefusal("drafts.discard", e);
    update(id, (v) => ({ ...v, note: errorText(e) }));
    if (e instanceof FaceError && e.reason === "draft_not_found") settle(id, "gone");
  }
}

/** The daemon took the release: the draft is on its way. */
export function blessed(id: string): void {
  update(id, (v) => ({ ...v, draft: { ...v.draft, state: "sending" }, note: null }));
}

/**
 * A refused release. A draft that changed under the person is read again (its card starts afresh
 * with the note); a gone one settles. Other refusals stay beside the button.
 */
export async function blessRefused(id: string, e: unknown): Promise<void> {
  if (!(e instanceof FaceError)) return;
  if (e.reason === "draft_changed") await reload(id);
  else if (e.reason === "draft_not_found") settle(id, "gone");
}

async function reload(id: string): Promise<void> {
  try {
    const r = await call("drafts.list", {});
    const d = r.drafts.find((x) => x.draft_id === id);
    if (!d) {
      settle(id, "gone");
      return;
    }
    update(id, (v) => ({ ...viewOf(d, v), note: t("drafts.changed") }));
  } catch (e) {
    update(id, (v) => ({ ...v, note: errorText(e) }));
  }
}

function settle(id: string, how: Settled): void {
  update(id, (v) => ({ ...v, settled: how, saving: false }));
}

export function dismiss(id: string): void {
  drafts.value = drafts.value.filter((v) => v.draft.draft_id !== id);
}

export function handleNew(ev: Events["draft.new"]): void {
  const d = ev.draft;
  if (!d || typeof d.draft_id !== "string") return;
  if (find(d.draft_id)) {
    update(d.draft_id, (v) => viewOf(d, v));
    return;
  }
  drafts.value = [...drafts.value, viewOf(d)];
}

export function handleRewritten(ev: Events["draft.rewritten"]): void {
  update(ev.draft_id, (v) => {
    const draft: Draft = { ...v.draft, body: ev.body, state: "pending", edited: ev.body !== v.draft.original_body };
    if (ev.reads && ev.reads.length > 0) draft.reads = ev.reads;
    else delete draft.reads;
    return { ...v, draft, text: ev.body, note: null };
  });
}

export function handleRewriteFailed(ev: Events["draft.rewrite_failed"]): void {
  update(ev.draft_id, (v) => ({
    ...v,
    draft: { ...v.draft, state: "pending" },
    note: reasonText(ev.problem?.reason ?? "rephrase_failed", ev.problem?.args),
  }));
}

export function handleSent(ev: Events["draft.sent"]): void {
  update(ev.draft_id, (v) => ({ ...v, draft: { ...v.draft, state: "sent" }, note: null, settled: "sent" }));
}

export function handleFailed(ev: Events["draft.failed"]): void {
  update(ev.draft_id, (v) => ({
    ...v,
    draft: { ...v.draft, state: "failed" },
    note: reasonText(ev.problem?.reason ?? "draft_send_failed", ev.problem?.args),
  }));
}

export function handleGone(ev: Events["draft.gone"]): void {
  if (ev.reason === "discarded") {
    dismiss(ev.draft_id);
    return;
  }
  settle(ev.draft_id, ev.reason === "sent_elsewhere" ? "sent_elsewhere" : "turn_ended");
}

export function subscribe(): () => void {
  const offs = [
    on("draft.new", handleNew),
    on("draft.rewritten", handleRewritten),
    on("draft.rewrite_failed", handleRewriteFailed),
    on("draft.sent", handleSent),
    on("draft.failed", handleFailed),
    on("draft.gone", handleGone),
  ];
  return () => offs.forEach((off) => off());
}
