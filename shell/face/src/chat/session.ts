// The conversation's part of a page: it starts listening the first time the conversation is shown
// and then keeps listening for the page's life, so that a reply that ends while another room is
// shown still ends (and the tray mark with it). Only the panel's page drives the tray.
import { onLinkUp } from "../client/client";
import { pageWindow } from "../client/route";
import * as chat from "../stores/chat";
import * as hands from "../stores/hands";
import { has } from "../stores/node";
import * as status from "../stores/status";
import { startHeartbeat } from "./heartbeat";

let stop: (() => void) | null = null;

export function ensureStarted(): void {
  if (stop) return;
  const offs = [chat.subscribe()];
  if (pageWindow() === "panel") offs.push(startHeartbeat());
  stop = () => offs.forEach((off) => off());
}

/** What the conversation shows, read again (on show and on every rise of the link). */
export async function readAll(): Promise<void> {
  ensureStarted();
  const reads: Promise<void>[] = [chat.refresh(), status.refresh()];
  if (has("hands")) reads.push(hands.refresh());
  await Promise.all(reads);
}

/** The conversation on screen: read now and again on every rise of the link; returns the stop. */
export function showConversation(): () => void {
  void readAll();
  return onLinkUp(() => void readAll());
}

/** For tests: stop listening. */
export function stopSessionForTests(): void {
  stop?.();
  stop = null;
}
