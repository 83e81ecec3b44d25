// What the workbench room's controls ask of the daemon, in the room's own chunk: a session
// started or stopped, its changes and a file's patch read, its transcript read page by page,
// released prompts dropped, a code folder's earlier agent conversations listed. What a session is lives in the workbench store; each answer that
// changes it goes there.
import { call, onLinkUp } from "../client/client";
import type { Methods } from "../contract.gen";
import { upsert, type WbSession } from "../stores/workbench";

type Result<M extends keyof Methods> = Methods[M]["result"];

/** Starts a session; the store knows it at once, before its first state event. */
export async function newSession(params: Methods["wb.session.new"]["params"]): Promise<WbSession> {
  const r = await call("wb.session.new", params);
  upsert(r.session);
  return r.session;
}

export function stopSession(sid: string): Promise<Result<"wb.session.stop">> {
  return call("wb.session.stop", { sid });
}

/** Drops the prompts released from the phone that wait for the session. */
export function cancelReleases(sid: string): Promise<Result<"wb.release.cancel">> {
  return call("wb.release.cancel", { sid });
}

export function readChanges(sid: string): Promise<Result<"wb.changes.get">> {
  return call("wb.changes.get", { sid });
}

export function readDiff(sid: string, path: string): Promise<Result<"wb.diff.get">> {
  return call("wb.diff.get", { sid, path });
}

/** One page of a session's transcript from `from_seq` on. */
export function readTranscript(sid: string, from_seq: number): Promise<Result<"wb.transcript.get">> {
  return call("wb.transcript.get", { sid, from_seq });
}

export type EarlierSession = Result<"wb.resume.list">["sessions"][number];

/** The agent's earlier conversations in a shared code folder, newest first. */
export async function readEarlier(repo_grant_id: string): Promise<readonly EarlierSession[]> {
  const r = await call("wb.resume.list", { repo_grant_id });
  return [...r.sessions].sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

/** Asks the daemon to show a session in the rooms window's workbench (the app then opens it). */
export function openSessionRoom(sid: string): Promise<Result<"room.open">> {
  return call("room.open", { room: "workbench", params: { sid } });
}

/** Calls `f` each time the link to the service comes back, so a view can read its lists again;
 *  returns the way to stop. */
export function onServiceBack(f: () => void): () => void {
  return onLinkUp(f);
}
