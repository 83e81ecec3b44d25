// The one-to-one conversations: the conversation store for scope "dm", who is online, and pins.
import { signal } from "@preact/signals";
import { call, on, onLinkUp } from "../client/client";
import type { ChatThread, DmSendParams, DmSearchParams, DmThreadsListParams, DmHistoryParams } from "../contract.gen";
import { Convo, LIST_PAGE, SEARCH_LIMIT, type ScopeApi } from "./convo";

const api: ScopeApi = {
  scope: "dm",
  list: (before) => {
    const p: DmThreadsListParams = { limit: LIST_PAGE };
    if (before !== undefined) p.before = before;
    return call("dm.threads.list", p);
  },
  history: (thread_id, limit, before) => {
    const p: DmHistoryParams = { thread_id, limit };
    if (before !== undefined) p.before = before;
    return call("dm.history", p);
  },
  send: (thread_id, client_id, text, extra) => {
    const p: DmSendParams = { thread_id, client_id };
    if (text !== "") p.text = text;
    if (extra.reply_to !== undefined) p.reply_to = extra.reply_to;
    if (extra.media_ids && extra.media_ids.length > 0) p.media_ids = extra.media_ids;
    if (extra.poll) p.poll = extra.poll;
    return call("dm.send", p);
  },
  edit: (message_id, text) => call("dm.edit", { message_id, text }),
  remove: (message_id, scope) => call("dm.delete", { message_id, scope }),
  react: (message_id, emoji, on) => call("dm.react", { message_id, emoji, on }),
  read: (thread_id, message_ids) => call("dm.read", { thread_id, message_ids, window_id: "rooms" }),
  typing: (thread_id, on) => call("dm.typing", { thread_id, on }),
  search: (query, kind, thread_id) => {
    const p: DmSearchParams = { limit: SEARCH_LIMIT };
    if (query !== "") p.query = query;
    if (kind !== null) p.kind = kind;
    if (thread_id !== undefined) p.thread_id = thread_id;
    return call("dm.search", p);
  },
  vote: (message_id, option_ids) => call("dm.poll.vote", { message_id, option_ids }),
  linkOpen: (thread_id, message_id, url, kind) => call("dm.link.open", { thread_id, message_id, url, click: { kind } }),
  mute: (thread_id, muted) => call("dm.thread.set", { thread_id, muted }),
};

export const dm = new Convo(api);

/** Account ids of the people online now. */
export const online = signal<ReadonlySet<string>>(new Set());

export async function refreshPresence(): Promise<void> {
  try {
    const r = await call("dm.presence", {});
    online.value = new Set(r.online);
  } catch {
    online.value = new Set();
  }
}

export async function pin(th: ChatThread, pinned: boolean): Promise<void> {
  const r = await call("dm.thread.set", { thread_id: th.thread_id, pinned });
  dm.replaceRow(r.thread);
}

/** Starts (or finds) the thread with a person and adds it to the list. */
export async function startWith(peer_id: string): Promise<ChatThread> {
  const r = await call("dm.thread.start", { peer_id });
  if (!dm.thread(r.thread.thread_id)) dm.replaceRow(r.thread);
  return r.thread;
}

export function subscribeDm(): () => void {
  const offs = [
    dm.subscribe(),
    on("dm.presence", (d) => (online.value = new Set(d.online))),
    onLinkUp(() => void refreshPresence()),
  ];
  return () => offs.forEach((o) => o());
}
