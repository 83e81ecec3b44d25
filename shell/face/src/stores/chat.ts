// The conversation with the Companion: the turns as history and the stream say, oldest first. Each
// turn keeps its reply text in a signal of its own, so a streamed chunk changes one text node and
// nothing else; the rest of a turn (its state, tools, cards) changes rarely and lives beside it.
import { signal, type Signal } from "@preact/signals";
import type { Events, Methods, ToolCall, Turn } from "../contract.gen";
import { call, on, onLinkUp } from "../client/client";
import type { FaceError } from "../client/errors";

export type TurnState = Turn["state"];

/** What changes about a turn besides its text. */
export interface TurnLive {
  state: TurnState;
  /** The stage or tool the Companion works at now, while it streams. */
  progress: { stage: string; tool?: string } | null;
  tools: readonly ToolCall[];
  /** The answer's cards, as the daemon sent them (the cards view checks each). */
  cards: readonly unknown[];
  /** Live question cards, upserted by card_id. */
  questions: readonly unknown[];
  thinking?: string;
  model_notice?: string;
  /** Why the turn failed, as the daemon said it. */
  problem?: { reason: string; args?: Record<string, string> };
}

export interface ChatTurn {
  readonly id: string;
  readonly origin: Turn["origin"];
  readonly via?: Turn["via"];
  readonly user_text?: string;
  readonly started_at: string;
  readonly reply: Signal<string>;
  /** The last chunk added to the reply and the length it was added at, so that a view can add the
   * chunk alone instead of comparing the whole text. */
  readonly tail: { at: number; text: string };
  readonly live: Signal<TurnLive>;
}

/** Oldest first. */
export const turns = signal<readonly ChatTurn[]>([]);
/** Older turns exist than the first one held. */
export const more = signal(false);
export const loading = signal(false);
export const loadingOlder = signal(false);
export const historyError = signal<FaceError | null>(null);

const byId = new Map<string, ChatTurn>();

export function isOpen(state: TurnState): boolean {
  return state === "queued" || state === "streaming";
}

function cardIdOf(c: unknown): string | null {
  if (c === null || typeof c !== "object") return null;
  const id = (c as Record<string, unknown>)["card_id"];
  return typeof id === "string" ? id : null;
}

function entryOf(t: Turn): ChatTurn {
  const live: TurnLive = { state: t.state, progress: null, tools: t.tools ?? [], cards: t.cards ?? [], questions: [] };
  if (t.thinking !== undefined) live.thinking = t.thinking;
  const e: ChatTurn = {
    id: t.turn_id,
    origin: t.origin,
    started_at: t.started_at,
    reply: signal(t.reply_text ?? ""),
    tail: { at: -1, text: "" },
    live: signal(live),
    ...(t.via !== undefined ? { via: t.via } : {}),
    ...(t.user_text !== undefined ? { user_text: t.user_text } : {}),
  };
  return e;
}

function update(e: ChatTurn, fn: (l: TurnLive) => TurnLive): void {
  e.live.value = fn(e.live.value);
}

/** The turn with this id, if this page holds it. */
export function turnById(id: string): ChatTurn | undefined {
  return byId.get(id);
}

/** Replaces everything with these turns (newest first, as history sends them). */
/** A history page newest first, whichever way the daemon wrote it: its page is sorted by when each
 *  turn started, oldest first, while the method's description says newest first. A page whose times
 *  rise (and never fall) is turned round; one whose times are all equal is taken as it came. */
export function newestFirstOf(page: readonly Turn[]): readonly Turn[] {
  let rises = false;
  for (let i = 1; i < page.length; i++) {
    const a = Date.parse((page[i - 1] as Turn).started_at);
    const b = Date.parse((page[i] as Turn).started_at);
    if (a > b) return page;
    if (a < b) rises = true;
  }
  return rises ? [...page].reverse() : page;
}

export function setTurns(newestFirst: readonly Turn[], hasMore: boolean): void {
  byId.clear();
  const out: ChatTurn[] = [];
  for (let i = newestFirst.length - 1; i >= 0; i--) {
    const t = newestFirst[i] as Turn;
    if (byId.has(t.turn_id)) continue;
    const e = entryOf(t);
    byId.set(e.id, e);
    out.push(e);
  }
  turns.value = out;
  more.value = hasMore;
}

// A turn that streams on this page keeps what it has streamed: a history read in the middle does not
// throw the live text away.
function mergeNewest(newestFirst: readonly Turn[], hasMore: boolean): void {
  const keep = new Map(byId);
  setTurns(newestFirst, hasMore);
  const next = turns.value.map((e) => {
    const old = keep.get(e.id);
    // A turn held open here keeps its live words; one that ended here while the page was read keeps
    // its end (a page read before it cannot reopen it).
    if (!old || (!isOpen(old.live.value.state) && !isOpen(e.live.value.state))) return e;
    byId.set(e.id, old);
    return old;
  });
  // Turns started here that the history does not know yet stay at the end.
  for (const [id, old] of keep) {
    if (!byId.has(id) && isOpen(old.live.value.state) && old.origin === "node") {
      byId.set(id, old);
      next.push(old);
    }
  }
  turns.value = next;
}

const PAGE = 50;
let readSeq = 0;

/** Reads the newest page of the conversation (on show and on every rise of the link). */
export async function refresh(): Promise<void> {
  const at = ++readSeq;
  loading.value = true;
  try {
    const r = await call("chat.history", { limit: PAGE });
    if (at !== readSeq) return;
    mergeNewest(newestFirstOf(r.turns), r.more);
    historyError.value = null;
  } catch (e) {
    if (at === readSeq) historyError.value = e as FaceError;
  } finally {
    if (at === readSeq) loading.value = false;
  }
}

/** Reads the page before the oldest turn held, while there is one. */
export async function loadOlder(): Promise<void> {
  const first = turns.value[0];
  if (!more.value || loadingOlder.value || !first) return;
  const at = readSeq;
  loadingOlder.value = true;
  try {
    const r = await call("chat.history", { limit: PAGE, before: first.id });
    // A newer read or a new chat since makes this page stale.
    if (at !== readSeq || turns.value[0] !== first) return;
    const older: ChatTurn[] = [];
    const page = newestFirstOf(r.turns);
    for (let i = page.length - 1; i >= 0; i--) {
      const t = page[i] as Turn;
      if (byId.has(t.turn_id)) continue;
      const e = entryOf(t);
      byId.set(e.id, e);
      older.push(e);
    }
    turns.value = [...older, ...turns.value];
    more.value = r.more;
  } catch (e) {
    historyError.value = e as FaceError;
  } finally {
    loadingOlder.value = false;
  }
}

export type SendParams = Methods["chat.send"]["params"];

/** Sends a message; the turn appears at once with the daemon's id. */
export async function send(p: SendParams): Promise<Methods["chat.send"]["result"]> {
  const r = await call("chat.send", p);
  if (!byId.has(r.turn_id)) {
    const e = entryOf({
      turn_id: r.turn_id,
      origin: "node",
      via: p.via,
      user_text: p.text,
      reply_text: "",
      state: r.state === "queued" ? "queued" : "streaming",
      started_at: new Date().toISOString(),
      tools: [],
    });
    byId.set(e.id, e);
    turns.value = [...turns.value, e];
  }
  return r;
}

export async function abort(turnId: string): Promise<void> {
  await call("chat.abort", { turn_id: turnId });
}

/** Starts a new thread on every device; the conversation empties. */
export async function newChat(): Promise<void> {
  await call("chat.new", {});
  readSeq += 1;
  byId.clear();
  turns.value = [];
  more.value = false;
}

/** The turn of this laptop that runs now, if any. */
export function runningHere(): ChatTurn | undefined {
  const list = turns.value;
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i] as ChatTurn;
    if (e.origin === "node" && isOpen(e.live.value.state)) return e;
  }
  return undefined;
}

// A turn another page or device started (the canvas, the phone) reaches this page only by its
// events: the first one of a turn not held here reads the newest page again, which brings the turn
// with what it has so far, and its later events then land on it. Once a turn: a page that does not
// list it (a new chat since) is not asked again.
const askedFor = new Set<string>();

// Events for a turn this page does not hold, or one already closed, change nothing (beyond asking
// for a turn not held at all).
function openTurn(id: unknown): ChatTurn | undefined {
  if (typeof id !== "string") return undefined;
  const e = byId.get(id);
  if (!e) {
    if (!askedFor.has(id)) {
      askedFor.add(id);
      void refresh();
    }
    return undefined;
  }
  return isOpen(e.live.value.state) ? e : undefined;
}

export function handleProgress(d: Events["stream.progress"]): void {
  const e = openTurn(d.turn_id);
  if (!e || typeof d.stage !== "string") return;
  update(e, (l) => ({
    ...l,
    state: "streaming",
    progress: typeof d.tool_name === "string" ? { stage: d.stage, tool: d.tool_name } : { stage: d.stage },
  }));
}

export function handleChunk(d: Events["stream.chunk"]): void {
  const e = openTurn(d.turn_id);
  if (!e || typeof d.text !== "string") return;
  if (e.live.value.state === "queued") update(e, (l) => ({ ...l, state: "streaming" }));
  const had = e.reply.value;
  e.tail.at = had.length;
  e.tail.text = d.text;
  e.reply.value = had + d.text;
}

export function handleTool(d: Events["stream.tool"]): void {
  const e = openTurn(d.turn_id);
  if (!e || typeof d.name !== "string") return;
  const tool: ToolCall = { name: d.name, status: d.status };
  if (typeof d.summary === "string") tool.summary = d.summary;
  if (typeof d.error === "string") tool.error = d.error;
  update(e, (l) => {
    // A tool's later word replaces its "executing" chip; a new run of the same tool adds one.
    const i = l.tools.findIndex((x) => x.name === d.name && x.status === "executing");
    const tools = i >= 0 ? l.tools.map((x, j) => (j === i ? tool : x)) : [...l.tools, tool];
    return { ...l, state: "streaming", tools };
  });
}

export function handleCard(d: Events["stream.card"]): void {
  const e = byId.get(typeof d.turn_id === "string" ? d.turn_id : "");
  const id = cardIdOf(d.card);
  // A settled question may still arrive after the reply completed: it settles the card in place.
  if (!e || id === null) return;
  update(e, (l) => {
    const i = l.questions.findIndex((q) => cardIdOf(q) === id);
    const questions = i >= 0 ? l.questions.map((q, j) => (j === i ? d.card : q)) : [...l.questions, d.card];
    return { ...l, questions };
  });
}

export function handleComplete(d: Events["stream.complete"]): void {
  const e = openTurn(d.turn_id);
  if (!e) return;
  // The complete is authoritative: its text replaces what streamed.
  if (typeof d.text === "string") e.reply.value = d.text;
  update(e, (l) => {
    const next: TurnLive = {
      ...l,
      state: d.aborted === true ? "aborted" : "complete",
      progress: null,
      cards: Array.isArray(d.cards) ? d.cards : l.cards,
    };
    if (Array.isArray(d.tools)) next.tools = d.tools;
    if (typeof d.thinking === "string") next.thinking = d.thinking;
    if (typeof d.model_notice === "string") next.model_notice = d.model_notice;
    return next;
  });
}

export function handleError(d: Events["stream.error"]): void {
  const e = openTurn(d.turn_id);
  if (!e) return;
  const reason = d.problem && typeof d.problem.reason === "string" ? d.problem.reason : "internal";
  const problem: TurnLive["problem"] = { reason };
  if (d.problem?.args) problem.args = d.problem.args;
  update(e, (l) => ({ ...l, state: "failed", progress: null, problem }));
}

/** Listens to the stream; returns the stop. */
/** A page that shows only the conversation's live reply (the canvas): listens, reads now and again
 *  on every rise of the link; returns the stop. */
export function follow(): () => void {
  const offs = [subscribe(), onLinkUp(() => void refresh())];
  void refresh();
  return () => offs.forEach((off) => off());
}

export function subscribe(): () => void {
  const offs = [
    on("stream.progress", handleProgress),
    on("stream.chunk", handleChunk),
    on("stream.tool", handleTool),
    on("stream.card", handleCard),
    on("stream.complete", handleComplete),
    on("stream.error", handleError),
  ];
  return () => offs.forEach((off) => off());
}

/** For tests: forget every turn. */
export function resetChatForTests(): void {
  askedFor.clear();
  readSeq += 1;
  byId.clear();
  turns.value = [];
  more.value = false;
  loading.value = false;
  loadingOlder.value = false;
  historyError.value = null;
}
