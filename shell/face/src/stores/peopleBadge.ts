// People's row in the sidebar: the count of unread messages (muted conversations left out), and the
// conversation a navigation asked for, kept until the room's own chunk is there to open it. Small,
// since it is in the first load; while the room is shown its store gives the count instead.
import { effect, signal } from "@preact/signals";
import { call, on } from "../client/client";
import type { ChatThread } from "../contract.gen";
import { pageWindow } from "../client/route";
import { features, has } from "./node";

const unread = signal(0);
let live = false;

/** The conversation a notice or another room asked People to open, until it is taken. */
export const askedThread = signal<{ thread_id: string; message_id?: string } | null>(null);

export function countUnread(threads: readonly ChatThread[]): number {
  return threads.reduce((n, th) => n + (th.muted ? 0 : th.unread), 0);
}

/** The badge after "People": a count, or nothing. */
export function badge(): string | null {
  const n = unread.value;
  return n <= 0 ? null : n > 99 ? "99+" : String(n);
}

/** The room's store, while it is shown, keeps the count (null: the room left). */
export function setFromRoom(threads: readonly ChatThread[] | null): void {
  live = threads !== null;
  if (threads) unread.value = countUnread(threads);
}

/** Opens a conversation in People: kept here for the room until it takes it, and shown through
 *  the daemon (the app then opens the rooms window on People). */
export async function openInPeople(thread_id: string): Promise<void> {
  askedThread.value = { thread_id };
  await call("room.open", { room: "exchanges", params: { thread_id } });
}

export async function refresh(): Promise<void> {
  if (live || pageWindow() !== "rooms" || !has("dm")) return;
  try {
    const r = await call("dm.threads.list", { limit: 30 });
    if (!live) unread.value = countUnread(r.threads);
  } catch {
    unread.value = 0;
  }
}

export function subscribe(): () => void {
  let hadDm = false;
  const offs = [
    // The features arrive with node.info, read beside this store on each rise of the link.
    effect(() => {
      const now = features.value.has("dm");
      if (now && !hadDm) void refresh();
      hadDm = now;
    }),
    on("dm.received", (d) => {
      if (!d.message.from_me) void refresh();
    }),
    on("dm.updated", (d) => {
      if (d.change === "read") void refresh();
    }),
    on("room.navigate", (d) => {
      const id = d.params?.["thread_id"];
      if (d.room === "exchanges" && typeof id === "string" && id !== "") askedThread.value = { thread_id: id };
    }),
  ];
  return () => offs.forEach((o) => o());
}
