// What the phone room shows, as the daemon said it: phone use and its switches, the paired phones,
// the presence the phones see, the sessions and code folders the Companion may reach, the sheet of
// what happened while the screen was locked, and the Companion's browser tasks. The room listens
// while it is shown and reads everything again on each rise of the link.
import { signal } from "@preact/signals";
import { call, on, onLinkUp } from "../client/client";
import type { FaceError } from "../client/errors";
import type {
  Events,
  Methods,
  WatchTask,
  WbAuditRow,
  WbDevice,
  WbPresence,
  WbRepoWatchAsk,
  WbRepoWatchGrant,
  WbSession,
} from "../contract.gen";
import { has } from "../stores/node";

export type WbState = Methods["wb.state"]["result"];
export type WatchLevel = Methods["wb.watch.set"]["params"]["level"];
export type RepoLevel = Methods["wb.repo.watch.set"]["params"]["level"];

export const state = signal<WbState | null>(null);
export const stateError = signal<FaceError | null>(null);
export const devices = signal<readonly WbDevice[]>([]);
export const presence = signal<WbPresence | null>(null);
export const sessions = signal<readonly WbSession[]>([]);
export const repoGrants = signal<readonly WbRepoWatchGrant[]>([]);
export const repoAsks = signal<readonly WbRepoWatchAsk[]>([]);
/** A session's watch level as last set here (the daemon lists only what the Companion may read). */
export const watchLevels = signal<Readonly<Record<string, { level: WatchLevel; expires_at?: string }>>>({});
/** A code folder's sandbox as last set here. */
export const sandboxSet = signal<Readonly<Record<string, boolean>>>({});
export const unlock = signal<{ items: readonly WbAuditRow[]; since?: string } | null>(null);
export const tasks = signal<readonly WatchTask[]>([]);
export const captions = signal<Readonly<Record<string, readonly { seq: number; text: string }[]>>>({});
/** The tasks whose last step waits for a code typed on the phone. */
export const handovers = signal<ReadonlySet<string>>(new Set());
/** The tasks a phone drives now. */
export const takeovers = signal<ReadonlySet<string>>(new Set());

const MAX_CAPTIONS = 5;

/** The live sessions the Companion's reach is set for (ended ones have nothing left to reach). */
export function liveSessions(list: readonly WbSession[]): WbSession[] {
  return list.filter((s) => s.state !== "ended" && s.state !== "crashed" && s.state !== "lost");
}

function upsertSession(s: WbSession): void {
  const list = sessions.value;
  const i = list.findIndex((x) => x.sid === s.sid);
  sessions.value = i < 0 ? [...list, s] : list.map((x, j) => (j === i ? s : x));
}

function upsertTask(task: WatchTask): void {
  const list = tasks.value;
  const i = list.findIndex((x) => x.task_id === task.task_id);
  tasks.value = i < 0 ? [task, ...list] : list.map((x, j) => (j === i ? task : x));
}

function setIn(set: ReadonlySet<string>, id: string, on_: boolean): ReadonlySet<string> {
  if (set.has(id) === on_) return set;
  const next = new Set(set);
  if (on_) next.add(id);
  else next.delete(id);
  return next;
}

export async function readState(): Promise<void> {
  try {
    state.value = await call("wb.state", {});
    stateError.value = null;
  } catch (e) {
    stateError.value = e as FaceError;
  }
}

export async function readDevices(): Promise<void> {
  try {
    devices.value = (await call("wb.devices.list", {})).devices;
  } catch {
    // The list stays as last read; the room's state says why nothing works.
  }
}

async function readPresence(): Promise<void> {
  try {
    presence.value = await call("wb.presence.get", {});
  } catch {
    presence.value = null;
  }
}

export async function readSessions(): Promise<void> {
  try {
    sessions.value = (await call("wb.sessions.list", {})).sessions;
  } catch {
    // As above.
  }
}

export async function readRepoWatch(): Promise<void> {
  try {
    const r = await call("wb.repo.watch.list", {});
    repoGrants.value = r.grants;
    repoAsks.value = r.asks;
  } catch {
    // As above.
  }
}

async function readUnlock(): Promise<void> {
  try {
    const r = await call("wb.unlocksheet.get", {});
    const next: { items: readonly WbAuditRow[]; since?: string } = { items: r.items };
    if (r.since !== undefined) next.since = r.since;
    unlock.value = r.items.length > 0 ? next : null;
  } catch {
    // A sheet already shown stays until Done.
  }
}

async function readTasks(): Promise<void> {
  if (!has("watch_live")) {
    tasks.value = [];
    return;
  }
  try {
    tasks.value = (await call("watch.task.list", {})).tasks;
  } catch {
    // As above.
  }
}

/** Reads everything the room shows. */
export async function refresh(): Promise<void> {
  await Promise.all([
    readState(),
    readDevices(),
    readPresence(),
    readSessions(),
    readRepoWatch(),
    readUnlock(),
    readTasks(),
  ]);
}

/** Listens to the room's events and reads again at each link rise; returns the stop. */
export function subscribe(): () => void {
  const stops = [
    onLinkUp(() => void refresh()),
    on("wb.paused", (d) => {
      const s = state.value;
      if (!s) return void readState();
      const next: WbState = { ...s, paused: d.paused };
      if (d.paused) next.pause_reason = d.reason;
      else delete next.pause_reason;
      state.value = next;
    }),
    on("wb.remote.attached", () => void Promise.all([readDevices(), readState()])),
    on("wb.remote.detached", () => void Promise.all([readDevices(), readState()])),
    on("wb.presence", (d) => (presence.value = d)),
    on("wb.session.state", (d) => upsertSession(d.session)),
    on("wb.repo.watch", () => void readRepoWatch()),
    on("wb.unlocksheet", () => void readUnlock()),
    on("watch.task", (d) => {
      upsertTask(d.task);
      if (d.task.state !== "handover") handovers.value = setIn(handovers.value, d.task.task_id, false);
    }),
    on("watch.captions", (d) => {
      const old = captions.value[d.task_id] ?? [];
      if (old.some((c) => c.seq === d.seq)) return;
      const next = [...old, { seq: d.seq, text: d.text }].sort((a, b) => a.seq - b.seq).slice(-MAX_CAPTIONS);
      captions.value = { ...captions.value, [d.task_id]: next };
    }),
    on("watch.handover", (d) => (handovers.value = setIn(handovers.value, d.task_id, d.state === "open"))),
    on("watch.takeover", (d) => (takeovers.value = setIn(takeovers.value, d.task_id, d.state === "granted"))),
  ];
  return () => stops.forEach((s) => s());
}

/** A session's watch level after `wb.watch.set` answered. */
export function noteWatch(sid: string, level: WatchLevel, expires_at?: string): void {
  const entry: { level: WatchLevel; expires_at?: string } = { level };
  if (expires_at !== undefined) entry.expires_at = expires_at;
  watchLevels.value = { ...watchLevels.value, [sid]: entry };
}

/** A folder's repository watch after `wb.repo.watch.set` answered; its ask is answered too. */
export function noteRepoWatch(grantId: string, level: RepoLevel, expires_at?: string): void {
  const rest = repoGrants.value.filter((g) => g.repo_grant_id !== grantId);
  repoGrants.value = level === "off" || !expires_at ? rest : [...rest, { repo_grant_id: grantId, level, expires_at }];
  repoAsks.value = repoAsks.value.filter((a) => a.repo_grant_id !== grantId);
}

export function noteSandbox(grantId: string, off: boolean): void {
  sandboxSet.value = { ...sandboxSet.value, [grantId]: off };
}

/** Whether the agent runs without its sandbox in a code folder: as set here, else as its sessions say. */
export function sandboxOff(grantId: string): boolean {
  const set = sandboxSet.value[grantId];
  if (set !== undefined) return set;
  return sessions.value.some((s) => s.repo_grant_id === grantId && s.sandbox === "off");
}

/** For tests: forget everything read. */
export function resetForTests(): void {
  state.value = null;
  stateError.value = null;
  devices.value = [];
  presence.value = null;
  sessions.value = [];
  repoGrants.value = [];
  repoAsks.value = [];
  watchLevels.value = {};
  sandboxSet.value = {};
  unlock.value = null;
  tasks.value = [];
  captions.value = {};
  handovers.value = new Set();
  takeovers.value = new Set();
}

// ---- What the room's controls do. Each makes its call and puts the answer into the state above;
// the components bind them and say what a refusal means.

/** Merges members of `wb.state` an answer gave, over the state as last read. */
export function patchState(p: Partial<WbState>): void {
  const s = state.value;
  if (s) state.value = { ...s, ...p };
}

/** Phone use off (turning it on is a hold). */
export async function disable(): Promise<void> {
  patchState({ enabled: (await call("wb.disable", {})).enabled });
}

/** Typing from a phone while this computer's screen is locked, off. */
export async function lockDriveOff(): Promise<void> {
  patchState({ drive_while_locked: (await call("wb.lockpolicy.set", { drive_while_locked: false })).drive_while_locked });
}

/** Telling the Companion when the person is away, off. */
export async function awayHintOff(): Promise<void> {
  patchState({ away_hint: (await call("wb.awayhint.set", { away_hint: false })).away_hint });
}

/** Auto mode for the Companion's sessions, off. */
export async function autoModeOff(): Promise<void> {
  patchState({ auto_mode: (await call("wb.automode.set", { auto_mode: false })).auto_mode });
}

/** Removes a paired phone, then reads the list and the state again. */
export async function revokeDevice(device_id: string): Promise<void> {
  await call("wb.devices.revoke", { device_id });
  devices.value = devices.value.filter((x) => x.device_id !== device_id);
  void readDevices();
  void readState();
}

/** Stops a browser task from this computer. */
export async function stopTask(task_id: string): Promise<void> {
  const r = await call("watch.stop", { task_id, reason: "laptop" });
  tasks.value = tasks.value.map((x) => (x.task_id === task_id ? r.task : x));
}

/** "Done" on the sheet of what happened while the screen was locked. */
export async function dismissUnlock(): Promise<void> {
  await call("wb.unlocksheet.dismiss", {});
  unlock.value = null;
}

/** Replaces a session as this page knows it (an answer about its seat, say). */
export function patchSession(sid: string, f: (s: WbSession) => WbSession): void {
  sessions.value = sessions.value.map((x) => (x.sid === sid ? f(x) : x));
}

/** Closes a session's open seat for the phone. */
export async function closeSeat(sid: string, seat_id: string): Promise<void> {
  await call("wb.seat.close", { seat_id });
  patchSession(sid, (x) => {
    const next = { ...x };
    delete next.seat_open;
    return next;
  });
}

/** What the Companion may watch of a session, off. */
export async function watchOff(sid: string): Promise<void> {
  const r = await call("wb.watch.set", { sid, level: "off", ttl_s: 3600 });
  noteWatch(sid, r.level, r.expires_at);
}

/** What the Companion may watch of a code folder, off. */
export async function repoWatchOff(grantId: string): Promise<void> {
  const r = await call("wb.repo.watch.set", { repo_grant_id: grantId, level: "off", ttl_s: 3600 });
  noteRepoWatch(grantId, r.level, r.expires_at);
}

/** The agent's sandbox in a code folder, back on. */
export async function sandboxOn(grantId: string): Promise<void> {
  const r = await call("wb.sandbox.optout", { repo_grant_id: grantId, optout: false });
  noteSandbox(grantId, r.sandbox === "off");
}

/** One page of the activity, newest first, before a row's time. */
export function readAudit(limit: number, before?: string): Promise<Methods["wb.audit.tail"]["result"]> {
  return call("wb.audit.tail", before === undefined ? { limit } : { limit, before });
}

/** Calls `fn` whenever the activity's newest page may have changed: a phone came or went, or the
 *  link rose again. Returns the stop. */
export function onActivity(fn: () => void): () => void {
  const stops = [onLinkUp(fn), on("wb.remote.attached", fn), on("wb.remote.detached", fn)];
  return () => stops.forEach((s) => s());
}

/** Where an open pairing stands. */
export function pairStatus(pair_id: string): Promise<Methods["wb.pair.status"]["result"]> {
  return call("wb.pair.status", { pair_id });
}

/** Ends an open pairing. */
export function cancelPairing(pair_id: string): Promise<Methods["wb.pair.cancel"]["result"]> {
  return call("wb.pair.cancel", { pair_id });
}

/** The phone's own words about a pairing: it scanned the code, then it shows the emoji. */
export function onPairing(fns: {
  request: (d: Events["wb.pair.request"]) => void;
  sas: (d: Events["wb.pair.sas"]) => void;
}): () => void {
  const stops = [on("wb.pair.request", fns.request), on("wb.pair.sas", fns.sas)];
  return () => stops.forEach((s) => s());
}

/** After a hold resumed remote access: paused as the answer says, with no reason left. */
export function noteResumed(paused: boolean): void {
  const s = state.value;
  if (!s) return;
  const next = { ...s, paused };
  delete next.pause_reason;
  state.value = next;
}
