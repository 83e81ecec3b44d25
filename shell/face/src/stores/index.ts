// The stores together: each listens to its events, and all read again whenever the link comes up
// (what happened while it was down was never heard).
import { link, onLinkUp } from "../client/client";
import * as account from "./account";
import * as calls from "./calls";
import * as canvas from "./canvas";
import * as drafts from "./drafts";
import * as hands from "./hands";
import * as linkStore from "./link";
import * as node from "./node";
import * as pictures from "./pictures";
import * as speak from "./speak";
import * as prompts from "./prompts";
import * as settings from "./settings";
import * as status from "./status";
import * as talk from "./talk";
import * as waiting from "./waiting";
import * as workbench from "./workbench";
import * as peopleBadge from "./peopleBadge";
import * as callsBadge from "./callsBadge";

export * as account from "./account";
export * as canvas from "./canvas";
export * as drafts from "./drafts";
export * as hands from "./hands";
export * as link from "./link";
export * as node from "./node";
export * as pictures from "./pictures";
export * as speak from "./speak";
export * as prompts from "./prompts";
export * as settings from "./settings";
export * as status from "./status";
export * as talk from "./talk";
export * as waiting from "./waiting";
export * as workbench from "./workbench";

const READERS = [
  status,
  node,
  hands,
  canvas,
  speak,
  pictures,
  drafts,
  talk,
  waiting,
  prompts,
  workbench,
  settings,
  peopleBadge,
  callsBadge,
  account,
  calls,
] as const;

/** Reads every store again (each keeps its own error). */
export async function refreshAll(): Promise<void> {
  await Promise.all(READERS.map((s) => s.refresh()));
}

/** Subscribes every store and reads them on each rise of the link; returns the stop. */
export function startStores(): () => void {
  const offs = READERS.map((s) => s.subscribe());
  // The login item is read on each fall of the link, for the banner.
  offs.push(linkStore.subscribe(), onLinkUp(() => void refreshAll()));
  if (link.value === "up") void refreshAll();
  return () => offs.forEach((off) => off());
}
