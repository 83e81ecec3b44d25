// One conversation store, made twice: for one-to-one threads (dm) and for Spaces (channel). It holds
// the list of threads, the open thread's messages (oldest first), who is typing there, and the own
// sends still on their way, and it follows the daemon's events for both. Both scopes draw with the
// same kit, so the store hides which method and which member name each scope uses.
import { signal } from "@preact/signals";
import { call, faceLog, on, onLinkUp } from "../client/client";
import { FaceError } from "../client/errors";
import type { ChatMessage, ChatPollParams, ChatThread, ClickKind, Events } from "../contract.gen";
import { pageWindow } from "../client/route";
import type { Scope } from "./words";

export type Msg = ChatMessage & {
  /** An own send not yet echoed: keyed by its client id until the daemon names it. */
  pending?: true;
};

export interface SendExtras {
  reply_to?: string;
  media_ids?: string[];
  poll?: ChatPollParams;
}

export type SearchKind = "image" | "video" | "file" | "voice" | "link" | "poll";

export const PAGE = 50;
export const LIST_PAGE = 30;
export const SEARCH_LIMIT = 50;
/** A search hit further back than this many pages is not hunted for. */
export const MAX_PAGES_BACK = 20;
export const MAX_READ_IDS = 200;
/** A peer's typing fades this long after its last event. */
export const TYPING_FADE_MS = 8_000;

/** The calls that differ between the scopes. */
export interface ScopeApi {
  readonly scope: Scope;
  list(before?: string): Promise<{ threads: ChatThread[]; more: boolean }>;
  history(id: string, limit: number, before?: string): Promise<{ messages: ChatMessage[]; more: boolean }>;
  send(id: string, client_id: string, text: string, extra: SendExtras): Promise<{ client_id: string; message_id?: string; state: string }>;
  edit(message_id: string, text: string): Promise<{ message: ChatMessage }>;
  remove(message_id: string, scope: "me" | "everyone"): Promise<unknown>;
  react(message_id: string, emoji: string, on: boolean): Promise<unknown>;
  read(id: string, ids: string[]): Promise<unknown>;
  typing(id: string, on: boolean): Promise<unknown>;
  search(query: string, kind: SearchKind | null, id?: string): Promise<{ hits: Array<{ message: ChatMessage }>; more: boolean }>;
  vote(message_id: string, option_ids: string[]): Promise<{ message: ChatMessage }>;
  linkOpen(id: string, message_id: string, url: string, kind: ClickKind): Promise<unknown>;
  mute(id: string, muted: boolean): Promise<{ thread: ChatThread }>;
}

/** 24 lower-case hex digits from the page's random source. */
export function newClientId(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  let s = "";
  for (const x of b) s += x.toString(16).padStart(2, "0");
  return s;
}

function byTime(a: Msg, b: Msg): number {
  if (a.at !== b.at) return a.at < b.at ? -1 : 1;
  return a.message_id < b.message_id ? -1 : a.message_id > b.message_id ? 1 : 0;
}

/** The row key: an own message keeps its client id's key from the optimistic row to the echo. */
export function msgKey(m: Msg): string {
  return m.client_id && m.from_me ? "c:" + m.client_id : "m:" + m.message_id;
}

/**
 * Messages merged by id (a repeated id replaces, never doubles; an echo replaces the optimistic row
 * of its client id) and kept in time order whatever order the pages came in.
 */
export function mergeMessages(old: readonly Msg[], incoming: readonly ChatMessage[]): Msg[] {
  const out = [...old];
  // Where each message sits, by id and by own client id: a page merged into a long thread costs its
  // own length, not the thread's. The rows already there stay the same objects, so the list does
  // not draw them again.
  const byId = new Map<string, number>();
  const byClient = new Map<string, number>();
  out.forEach((x, i) => {
    if (!x.pending && !byId.has(x.message_id)) byId.set(x.message_id, i);
    if (x.client_id && x.from_me && !byClient.has(x.client_id)) byClient.set(x.client_id, i);
  });
  for (const m of incoming) {
    let i = byId.get(m.message_id) ?? -1;
    if (i < 0 && m.client_id) i = byClient.get(m.client_id) ?? -1;
    if (i >= 0) out[i] = { ...m };
    else {
      i = out.push({ ...m }) - 1;
      if (m.client_id && m.from_me && !byClient.has(m.client_id)) byClient.set(m.client_id, i);
    }
    if (!byId.has(m.message_id)) byId.set(m.message_id, i);
  }
  return out.sort(byTime);
}

function sortThreads(list: ChatThread[]): ChatThread[] {
  return list.sort((a, b) => {
    const pa = a.pinned ? 1 : 0;
    const pb = b.pinned ? 1 : 0;
    if (pa !== pb) return pb - pa;
    const ta = a.last_at ?? "";
    const tb = b.last_at ?? "";
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  });
}

/** A list row brought up to a message that just arrived or was sent. */
export function rowWith(th: ChatThread, m: ChatMessage, countUnread: boolean): ChatThread {
  const next: ChatThread = { ...th, last_at: m.at, preview_mine: m.from_me };
  delete next.preview_kind;
  delete next.preview_call;
  delete next.preview_share;
  delete next.preview_count;
  delete next.preview_from;
  const readable = m.decrypt === "ok" && !m.deleted;
  next.preview = readable && m.kind === "text" ? (m.text ?? "").slice(0, 200) : "";
  if (readable && m.kind !== "text" && m.kind !== "system") {
    next.preview_kind = m.kind;
    if (m.kind === "call" && m.call) next.preview_call = m.call;
    if (m.kind === "share" && m.share) next.preview_share = { kind: m.share.kind, n: m.share.items.length };
    if (m.kind === "image" || m.kind === "video") {
      const n = (m.media ?? []).length;
      if (n >= 2) next.preview_count = Math.min(n, 32);
    }
  }
  if (th.scope === "channel" && !m.from_me) next.preview_from = m.from.name.slice(0, 80);
  if (countUnread && !m.from_me) next.unread = th.unread + 1;
  return next;
}

interface Typist {
  name: string;
  timer: ReturnType<typeof setTimeout>;
}

export class Convo {
  readonly api: ScopeApi;
  readonly threads = signal<readonly ChatThread[]>([]);
  readonly listMore = signal(false);
  readonly listLoaded = signal(false);
  readonly listError = signal<FaceError | null>(null);
  /** The thread shown, null for none. */
  readonly openId = signal<string | null>(null);
  readonly msgs = signal<readonly Msg[]>([]);
  readonly histMore = signal(false);
  readonly histLoading = signal(false);
  readonly histError = signal<FaceError | null>(null);
  /** A note over the thread (a search hit too far back). */
  readonly threadNote = signal<string | null>(null);
  /** The message to bring into view (a search hit), counted so the same one scrolls again. */
  readonly focus = signal<{ id: string; seq: number } | null>(null);
  /** Who types in the open thread, by name. */
  readonly typists = signal<readonly string[]>([]);
  /** The last call with the open thread's person, as a line ("Bo is busy."). */
  readonly callLine = signal<{ thread_id: string; peer: string; reason: string } | null>(null);

  private listing: Promise<void> | null = null;
  private gen = 0;
  private readonly typing = new Map<string, Typist>();
  private readonly readSent = new Set<string>();
  private readQueue: string[] = [];
  private readFlush = false;
  private readonly pendingSends = new Map<string, { text: string; extra: SendExtras; thread: string }>();

  constructor(api: ScopeApi) {
    this.api = api;
  }

  get scope(): Scope {
    return this.api.scope;
  }

  thread(id: string | null): ChatThread | undefined {
    if (id === null) return undefined;
    return this.threads.value.find((x) => x.thread_id === id);
  }

  /** The name of a thread: the person, or the Space. */
  nameOf(th: ChatThread | undefined): string {
    if (!th) return "";
    return (th.scope === "channel" ? th.channel?.name : th.peer?.name) ?? "";
  }

  /** Reads the first page of threads again (one read at a time; events that need one share it). */
  refreshList(): Promise<void> {
    if (this.listing) return this.listing;
    this.listing = (async () => {
      try {
        const r = await this.api.list();
        // Rows paged in before stay, brought up to date by the first page.
        const fresh = new Map(r.threads.map((x) => [x.thread_id, x]));
        const kept = this.threads.value.filter((x) => !fresh.has(x.thread_id));
        const older = kept.filter((x) => r.threads.length > 0 && (x.last_at ?? "") < (r.threads.at(-1)?.last_at ?? ""));
        this.threads.value = sortThreads([...r.threads, ...(this.listLoaded.value ? older : [])]);
        if (!this.listLoaded.value || older.length === 0) this.listMore.value = r.more;
        this.listError.value = null;
      } catch (e) {
        this.listError.value = e instanceof FaceError ? e : new FaceError("protocol", String(e));
      } finally {
        this.listLoaded.value = true;
        this.listing = null;
      }
    })();
    return this.listing;
  }

  async moreList(): Promise<void> {
    const last = this.threads.value.at(-1);
    if (!last?.last_at || !this.listMore.value) return;
    try {
      const r = await this.api.list(last.last_at);
      const have = new Set(this.threads.value.map((x) => x.thread_id));
      this.threads.value = sortThreads([...this.threads.value, ...r.threads.filter((x) => !have.has(x.thread_id))]);
      this.listMore.value = r.more;
    } catch (e) {
      this.listError.value = e instanceof FaceError ? e : null;
    }
  }

  replaceRow(th: ChatThread): void {
    const rest = this.threads.value.filter((x) => x.thread_id !== th.thread_id);
    this.threads.value = sortThreads([...rest, th]);
  }

  private patchRow(id: string, fn: (th: ChatThread) => ChatThread): boolean {
    const th = this.thread(id);
    if (!th) return false;
    this.replaceRow(fn(th));
    return true;
  }

  /** Opens a thread (its newest page), or the same one again; `at` a message to bring into view. */
  async openThread(id: string, at?: string): Promise<void> {
    const switching = this.openId.value !== id;
    if (switching) {
      this.leaveTyping();
      this.gen += 1;
      this.openId.value = id;
      this.msgs.value = [];
      this.histMore.value = false;
      this.histError.value = null;
      this.threadNote.value = null;
      // A search hit of the thread shown before is not where this one opens.
      this.focus.value = null;
      this.readSent.clear();
      this.readQueue = [];
      if (this.scope === "dm") this.viewing(id);
    }
    await this.newest();
    if (at !== undefined) await this.bringIn(at);
  }

  closeThread(): void {
    if (this.openId.value === null) return;
    this.leaveTyping();
    this.gen += 1;
    this.openId.value = null;
    this.msgs.value = [];
    this.threadNote.value = null;
    if (this.scope === "dm") this.viewing(null);
  }

  private viewing(id: string | null): void {
    const p: { window_id: string; thread_id?: string } = { window_id: "rooms" };
    if (id !== null) p.thread_id = id;
    call("notify.viewing", p).catch(() => {});
  }

  /** Reads the open thread's newest page (on open, on every rise of the link, after an unlock). */
  async newest(): Promise<void> {
    const id = this.openId.value;
    if (id === null) return;
    const gen = this.gen;
    this.histLoading.value = true;
    try {
      const r = await this.api.history(id, PAGE);
      if (gen !== this.gen) return;
      const first = this.msgs.value.length === 0;
      this.msgs.value = mergeMessages(this.msgs.value, r.messages);
      if (first) this.histMore.value = r.more;
      this.histError.value = null;
    } catch (e) {
      if (gen === this.gen) this.histError.value = e instanceof FaceError ? e : null;
    } finally {
      if (gen === this.gen) this.histLoading.value = false;
    }
  }

  /** Loads the page before the oldest message shown. */
  async older(): Promise<boolean> {
    const id = this.openId.value;
    const oldest = this.msgs.value.find((m) => !m.pending);
    if (id === null || !oldest || !this.histMore.value || this.histLoading.value) return false;
    const gen = this.gen;
    this.histLoading.value = true;
    try {
      const r = await this.api.history(id, PAGE, oldest.at);
      if (gen !== this.gen) return false;
      this.msgs.value = mergeMessages(this.msgs.value, r.messages);
      this.histMore.value = r.more;
      return r.messages.length > 0;
    } catch (e) {
      if (gen === this.gen) this.histError.value = e instanceof FaceError ? e : null;
      return false;
    } finally {
      if (gen === this.gen) this.histLoading.value = false;
    }
  }

  private async bringIn(message_id: string): Promise<void> {
    for (let pages = 0; pages < MAX_PAGES_BACK; pages++) {
      if (this.msgs.value.some((m) => m.message_id === message_id)) {
        this.focus.value = { id: message_id, seq: (this.focus.value?.seq ?? 0) + 1 };
        return;
      }
      if (!(await this.older())) break;
    }
    if (this.msgs.value.some((m) => m.message_id === message_id)) {
      this.focus.value = { id: message_id, seq: (this.focus.value?.seq ?? 0) + 1 };
      return;
    }
    this.threadNote.value = "far";
  }

  /** Re-reads only the page a changed message sits on, when it is on screen. */
  private async rereadAround(message_id: string): Promise<void> {
    const id = this.openId.value;
    const list = this.msgs.value;
    const i = list.findIndex((m) => m.message_id === message_id);
    if (id === null || i < 0) return;
    const after = list.slice(i + 1).find((m) => !m.pending);
    const gen = this.gen;
    try {
      const r = after ? await this.api.history(id, PAGE, after.at) : await this.api.history(id, PAGE);
      if (gen !== this.gen) return;
      this.msgs.value = mergeMessages(this.msgs.value, r.messages);
    } catch {
      // The row keeps what it showed; the next rise of the link reads the page again.
    }
  }

  // ---- sending

  /**
   * Sends a message to the open thread, shown at once as an own row keyed by its client id. Resolves
   * true once the daemon took it; on a refusal the row says "Not sent" and the error is thrown.
   */
  async send(text: string, extra: SendExtras = {}, client_id: string = newClientId()): Promise<void> {
    const id = this.openId.value;
    if (id === null) throw new FaceError("protocol", "people: no thread is open");
    this.pendingSends.set(client_id, { text, extra, thread: id });
    const now = new Date().toISOString();
    const row: Msg = {
      message_id: "pending-" + client_id,
      thread_id: id,
      scope: this.scope,
      from: { atom_id: "me", name: "" },
      from_me: true,
      at: now,
      kind: extra.poll ? "poll" : "text",
      status: "sending",
      decrypt: "ok",
      client_id,
      pending: true,
    };
    if (text !== "") row.text = text;
    if (extra.reply_to !== undefined) row.reply_to = this.quoteOf(extra.reply_to);
    if (extra.poll)
      row.poll = {
        question: extra.poll.question,
        options: extra.poll.options.map((o, i) => ({ option_id: `o${i}`, text: o, votes: 0, mine: false })),
        multiple: extra.poll.multiple === true,
        closed: false,
      };
    const have = this.msgs.value.findIndex((m) => m.client_id === client_id && m.from_me);
    if (have >= 0) {
      const list = [...this.msgs.value];
      const old = list[have];
      if (old) list[have] = { ...old, status: "sending" };
      this.msgs.value = list;
    } else {
      this.msgs.value = [...this.msgs.value, row];
    }
    try {
      const r = await this.api.send(id, client_id, text, extra);
      this.pendingSends.delete(client_id);
      this.settleSend(client_id, r.state === "sent" ? "sent" : "sending", r.message_id);
    } catch (e) {
      this.settleSend(client_id, "failed");
      throw e;
    }
  }

  /** Sends a failed own row again, with the same client id. */
  async retry(client_id: string): Promise<void> {
    const p = this.pendingSends.get(client_id);
    if (!p || p.thread !== this.openId.value) return;
    await this.send(p.text, p.extra, client_id);
  }

  private quoteOf(message_id: string): NonNullable<ChatMessage["reply_to"]> {
    const m = this.msgs.value.find((x) => x.message_id === message_id);
    return { message_id, preview: (m?.text ?? "").slice(0, 200), from_name: m?.from.name ?? "" };
  }

  private settleSend(client_id: string, status: "sent" | "sending" | "failed", message_id?: string): void {
    const list = [...this.msgs.value];
    const i = list.findIndex((m) => m.client_id === client_id && m.from_me);
    const m = i >= 0 ? list[i] : undefined;
    // The echo came first: the row already is the daemon's message.
    if (!m || !m.pending) return;
    const next: Msg = { ...m, status };
    if (message_id) next.message_id = message_id;
    list[i] = next;
    this.msgs.value = list;
  }

  async edit(message_id: string, text: string): Promise<void> {
    const r = await this.api.edit(message_id, text);
    this.msgs.value = mergeMessages(this.msgs.value, [r.message]);
  }

  async remove(message_id: string, scope: "me" | "everyone"): Promise<void> {
    await this.api.remove(message_id, scope);
    if (scope === "me") this.msgs.value = this.msgs.value.filter((m) => m.message_id !== message_id);
    else
      this.msgs.value = this.msgs.value.map((m) => {
        if (m.message_id !== message_id) return m;
        const next: Msg = { ...m, deleted: true };
        delete next.text;
        delete next.media;
        return next;
      });
  }

  async react(message_id: string, emoji: string, on: boolean): Promise<void> {
    await this.api.react(message_id, emoji, on);
    this.msgs.value = this.msgs.value.map((m) => {
      if (m.message_id !== message_id) return m;
      const rs = [...(m.reactions ?? [])];
      const i = rs.findIndex((r) => r.emoji === emoji);
      const r = i >= 0 ? rs[i] : undefined;
      if (on && !r) rs.push({ emoji, count: 1, mine: true });
      else if (on && r && !r.mine) rs[i] = { emoji, count: r.count + 1, mine: true };
      else if (!on && r && r.mine) {
        if (r.count <= 1) rs.splice(i, 1);
        else rs[i] = { emoji, count: r.count - 1, mine: false };
      }
      const next: Msg = { ...m };
      if (rs.length > 0) next.reactions = rs;
      else delete next.reactions;
      return next;
    });
  }

  async vote(message_id: string, option_ids: string[]): Promise<void> {
    const r = await this.api.vote(message_id, option_ids);
    this.msgs.value = mergeMessages(this.msgs.value, [r.message]);
  }

  async mute(id: string, muted: boolean): Promise<void> {
    const r = await this.api.mute(id, muted);
    this.replaceRow(r.thread);
  }

  // ---- read receipts

  /** A peer's message was on screen long enough in the focused window: sent once, in batches. */
  markSeen(m: Msg): void {
    const id = this.openId.value;
    if (id === null || m.from_me || m.pending || m.thread_id !== id || this.readSent.has(m.message_id)) return;
    this.readSent.add(m.message_id);
    this.readQueue.push(m.message_id);
    if (this.readFlush) return;
    this.readFlush = true;
    queueMicrotask(() => {
      this.readFlush = false;
      const ids = this.readQueue;
      this.readQueue = [];
      for (let i = 0; i < ids.length; i += MAX_READ_IDS) {
        const batch = ids.slice(i, i + MAX_READ_IDS);
        this.api.read(id, batch).then(
          () => this.patchRow(id, (th) => ({ ...th, unread: Math.max(0, th.unread - batch.length) })),
          (e: unknown) => {
            // The daemon sends a receipt only for a focused window; anything else is dropped quietly.
            if (!(e instanceof FaceError && e.reason === "invalid_state")) faceLog("people: read refused");
          },
        );
      }
    });
  }

  // ---- typing

  private typingOn = false;
  private typingIdle: ReturnType<typeof setTimeout> | null = null;
  private typingAgain: ReturnType<typeof setTimeout> | null = null;

  /** A key in the composer: on at the first, again every 5 s while typing, off after 6 s idle. */
  typed(): void {
    const id = this.openId.value;
    if (id === null) return;
    if (!this.typingOn) {
      this.typingOn = true;
      this.api.typing(id, true).catch(() => {});
      this.typingAgain = setTimeout(() => this.typingRepeat(), 5_000);
    }
    if (this.typingIdle) clearTimeout(this.typingIdle);
    this.typingIdle = setTimeout(() => this.leaveTyping(), 6_000);
  }

  private typingRepeat(): void {
    const id = this.openId.value;
    this.typingAgain = null;
    if (!this.typingOn || id === null) return;
    this.api.typing(id, true).catch(() => {});
    this.typingAgain = setTimeout(() => this.typingRepeat(), 5_000);
  }

  /** Typing stops: on send, on leaving the thread, after the idle wait. */
  leaveTyping(): void {
    if (this.typingIdle) clearTimeout(this.typingIdle);
    if (this.typingAgain) clearTimeout(this.typingAgain);
    this.typingIdle = null;
    this.typingAgain = null;
    const id = this.openId.value;
    if (this.typingOn && id !== null) this.api.typing(id, false).catch(() => {});
    this.typingOn = false;
  }

  private peerTyping(thread_id: string, peer_id: string, on: boolean): void {
    if (thread_id !== this.openId.value) return;
    const old = this.typing.get(peer_id);
    if (old) clearTimeout(old.timer);
    this.typing.delete(peer_id);
    if (on) {
      const th = this.thread(thread_id);
      const fromMsgs = [...this.msgs.value].reverse().find((m) => m.from.atom_id === peer_id)?.from.name;
      const name = (th?.peer?.atom_id === peer_id ? th.peer.name : undefined) ?? fromMsgs ?? th?.peer?.name ?? "";
      const timer = setTimeout(() => this.peerTyping(thread_id, peer_id, false), TYPING_FADE_MS);
      this.typing.set(peer_id, { name, timer });
    }
    this.typists.value = [...this.typing.values()].map((x) => x.name);
  }

  private clearTypists(): void {
    for (const x of this.typing.values()) clearTimeout(x.timer);
    this.typing.clear();
    this.typists.value = [];
  }

  // ---- events

  /** A message arrived (or an own one came back): the row moves, the open thread gains it. */
  received(thread_id: string, m: ChatMessage): void {
    const open = this.openId.value === thread_id;
    if (!this.patchRow(thread_id, (th) => rowWith(th, m, !open || !windowFocused()))) void this.refreshList();
    if (open) {
      this.msgs.value = mergeMessages(this.msgs.value, [m]);
      // A message from someone ends their typing.
      if (!m.from_me && this.typing.has(m.from.atom_id)) this.peerTyping(thread_id, m.from.atom_id, false);
    }
  }

  echo(client_id: string, m: ChatMessage): void {
    this.pendingSends.delete(client_id);
    this.received(m.thread_id, { ...m, client_id });
  }

  updated(thread_id: string, message_id: string, m: ChatMessage | undefined): void {
    if (this.openId.value !== thread_id) {
      if (!this.thread(thread_id)) void this.refreshList();
      return;
    }
    if (m) {
      if (this.msgs.value.some((x) => x.message_id === message_id)) this.msgs.value = mergeMessages(this.msgs.value, [m]);
      return;
    }
    void this.rereadAround(message_id);
  }

  /** The person's call ended: a line in that thread ("Bo is busy."). */
  callEnded(peer_id: string, peer: string, reason: string): void {
    const th = this.threads.value.find((x) => x.peer?.atom_id === peer_id);
    if (th) this.callLine.value = { thread_id: th.thread_id, peer, reason };
  }

  /** Everything read again: on a rise of the link and after the key opens. */
  reread(): void {
    void this.refreshList();
    void this.newest();
  }

  /** Listens to the scope's events; returns the stop. */
  subscribe(): () => void {
    const s = this.scope;
    const offs =
      s === "dm"
        ? [
            on("dm.received", (d: Events["dm.received"]) => this.received(d.thread_id, d.message)),
            on("dm.echo", (d: Events["dm.echo"]) => this.echo(d.client_id, d.message)),
            on("dm.updated", (d: Events["dm.updated"]) => this.updated(d.thread_id, d.message_id, d.message)),
            on("dm.typing", (d: Events["dm.typing"]) => this.peerTyping(d.thread_id, d.peer_id, d.on)),
            on("call.state", (d: Events["call.state"]) => {
              if (d.state === "ended" && d.reason) this.callEnded(d.peer.atom_id, d.peer.name, d.reason);
            }),
          ]
        : [
            on("channel.received", (d: Events["channel.received"]) => this.received(d.channel_id, d.message)),
            on("channel.updated", (d: Events["channel.updated"]) => this.updated(d.channel_id, d.message_id, d.message)),
            on("channel.typing", (d: Events["channel.typing"]) => this.peerTyping(d.channel_id, d.peer_id, d.on)),
          ];
    offs.push(
      onLinkUp(() => this.reread()),
      on("key.changed", (d: Events["key.changed"]) => {
        if (d.key.state === "unlocked") this.reread();
      }),
    );
    return () => {
      for (const off of offs) off();
      this.leaveTyping();
      this.clearTypists();
    };
  }

  /** For tests and a room's leave: forget everything. */
  reset(): void {
    this.leaveTyping();
    this.clearTypists();
    this.gen += 1;
    this.threads.value = [];
    this.listMore.value = false;
    this.listLoaded.value = false;
    this.listError.value = null;
    this.openId.value = null;
    this.msgs.value = [];
    this.histMore.value = false;
    this.histError.value = null;
    this.threadNote.value = null;
    this.callLine.value = null;
    this.focus.value = null;
    this.readSent.clear();
    this.readQueue = [];
    this.pendingSends.clear();
    this.listing = null;
  }
}

/** The rooms window has the focus (receipts and unread counts follow it). */
export function windowFocused(): boolean {
  return pageWindow() === "rooms" && (typeof document === "undefined" || document.hasFocus());
}
