// The Spaces: the conversation store for scope "channel", and a Space's members. Read only as to
// the Space itself: this computer never makes a Space, changes its members or makes a key.
import { call } from "../client/client";
import type { ChannelsHistoryParams, ChannelsSearchParams, ChannelsSendParams, ChatThread, Peer } from "../contract.gen";
import { Convo, SEARCH_LIMIT, type ScopeApi } from "./convo";

const api: ScopeApi = {
  scope: "channel",
  // Spaces come in one list, never paged.
  list: async () => {
    const r = await call("channels.list", {});
    return { threads: r.channels, more: false };
  },
  history: (channel_id, limit, before) => {
    const p: ChannelsHistoryParams = { channel_id, limit };
    if (before !== undefined) p.before = before;
    return call("channels.history", p);
  },
  send: (channel_id, client_id, text, extra) => {
    const p: ChannelsSendParams = { channel_id, client_id };
    if (text !== "") p.text = text;
    if (extra.reply_to !== undefined) p.reply_to = extra.reply_to;
    if (extra.media_ids && extra.media_ids.length > 0) p.media_ids = extra.media_ids;
    if (extra.poll) p.poll = extra.poll;
    return call("channels.send", p);
  },
  edit: (message_id, text) => call("channels.edit", { message_id, text }),
  remove: (message_id, scope) => call("channels.delete", { message_id, scope }),
  react: (message_id, emoji, on) => call("channels.react", { message_id, emoji, on }),
  read: (channel_id, message_ids) => call("channels.read", { channel_id, message_ids, window_id: "rooms" }),
  typing: (channel_id, on) => call("channels.typing", { channel_id, on }),
  search: (query, kind, channel_id) => {
    const p: ChannelsSearchParams = { limit: SEARCH_LIMIT };
    if (query !== "") p.query = query;
    if (kind !== null) p.kind = kind;
    if (channel_id !== undefined) p.channel_id = channel_id;
    return call("channels.search", p);
  },
  vote: (message_id, option_ids) => call("channels.poll.vote", { message_id, option_ids }),
  linkOpen: (channel_id, message_id, url, kind) =>
    call("channels.link.open", { channel_id, message_id, url, click: { kind } }),
  mute: (thread_id, muted) => call("channels.thread.set", { thread_id, muted }),
};

export const spaces = new Convo(api);

export interface Members {
  members: Peer[];
  epoch: number;
}

export function members(th: ChatThread): Promise<Members> {
  return call("channels.members", { channel_id: th.thread_id });
}
