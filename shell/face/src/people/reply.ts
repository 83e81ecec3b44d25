// The reply sheet's store: what a notice's "Reply" shows and sends. The sheet reads the
// conversation's last messages, sends the reply as the notice's own, and opens the conversation in
// the rooms window through the daemon (the app then shows it).
import { call } from "../client/client";
import type { ChatMessage } from "../contract.gen";

/** The last `limit` messages of a conversation, oldest first. */
export async function lastMessages(thread_id: string, limit: number): Promise<ChatMessage[]> {
  return (await call("dm.history", { thread_id, limit })).messages.slice(-limit);
}

export async function sendReply(thread_id: string, text: string): Promise<void> {
  await call("notify.reply", { thread_id, text });
}

/** Asks the daemon to show the conversation in People. */
export async function openConversation(thread_id: string): Promise<void> {
  await call("room.open", { room: "exchanges", params: { thread_id } });
}
