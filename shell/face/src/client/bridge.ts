// The app's bound service "main.Bridge" as the face calls it: one typed function per method, named
// as the app names it, taking its arguments in order. Answers that the app writes as JSON text are
// parsed here, so no view ever sees the text. A failed bound call rejects with a FaceError of kind
// "app" whose message is the app's own error text (for logs, never for a person).
import { FaceError } from "./errors";
import {
  readAppEvent,
  type AppEventData,
  type AppEventName,
  type Material,
  type MicInfo,
  type PanelFrame,
} from "./events";
import { kit } from "./kit";

// Every bound method the face calls (all but NotifyPermission, which the face never needs), with the
// kinds of its arguments. A C++ test reads this table line by line and compares it with the app's.
export const BOUND = {
  Send: ["string"],
  GroupCallKeys: ["string", "boolean"],
  GroupCallsReady: [],
  ArmBless: ["string"],
  DisarmBless: ["string", "string", "string"],
  BlessMode: [],
  GrantFolder: ["string", "boolean", "boolean"],
  HidePanel: [],
  PanelPin: ["boolean"],
  PanelSnap: [],
  PanelFrame: [],
  Material: [],
  OpenRooms: ["string"],
  HideRooms: [],
  CloseImmersive: [],
  UnguardWithTouchID: [],
  OpenCallWindow: [],
  HideCallWindow: [],
  SetCallWindowMini: ["boolean"],
  ClearNotices: ["string"],
  ArmCallMedia: ["string", "string", "string"],
  SetCallCamera: ["string", "boolean"],
  DisarmCallMedia: ["string"],
  CallMediaAsked: [],
  VoiceNoteStart: [],
  VoiceNoteStop: [],
  VoiceNoteCancel: [],
  PanelPlace: ["string"],
  SetUnread: ["boolean"],
  SetWorking: ["boolean"],
  MicInfo: [],
  MicTestStart: [],
  MicTestStop: [],
  OpenNotifySettings: [],
  OpenSettings: [],
  OpenMicSettings: [],
  RequestNotifyPermission: [],
  LoginState: [],
  SetLoginItem: ["boolean"],
  Attach: [],
  UpdateCheck: [],
  UpdateInstall: [],
  UpdateAuto: ["boolean"],
  StartCall: ["string", "string", "string"],
  SetCallMute: ["string", "boolean"],
  OpenSessionTerminal: ["string"],
} as const;

export type BoundName = keyof typeof BOUND;

const SERVICE = "main.Bridge.";

/** A Bless target as a page arms it: a box in window points, origin top-left. */
export interface ArmSpec {
  window: string;
  method: string;
  subject: string;
  x: number;
  y: number;
  w: number;
  h: number;
  shortcut: boolean;
}

export type BlessModeWord = "hold+shortcut" | "shortcut" | "hold" | "none";

/** "granted", "cancelled", or "refused:" and a reason word. */
export type GrantWord = "granted" | "cancelled" | `refused:${string}`;

/** A recorded voice note, or why there is none (every member left out when empty). */
export interface VoiceNote {
  fault?: string;
  mime?: string;
  /** Standard base64 of the encoded audio. */
  data?: string;
  ms?: number;
}

/** One sender's frame key of a group call's current epoch. */
export interface GroupFrameKey {
  identity: string;
  key: string;
}

/** The daemon's answer for a group call's keys; url and token only when joining. */
export interface GroupCallKeysAnswer {
  call_id: string;
  epoch: number;
  self: string;
  keys: GroupFrameKey[];
  url?: string;
  token?: string;
}

async function invoke(name: BoundName, ...args: Array<string | boolean>): Promise<unknown> {
  let k;
  try {
    k = kit();
  } catch (e) {
    throw new FaceError("app", e instanceof Error ? e.message : String(e), { method: name });
  }
  try {
    return await k.call(SERVICE + name, ...args);
  } catch (e) {
    throw new FaceError("app", e instanceof Error ? e.message : String(e), { method: name });
  }
}

async function none(name: BoundName, ...args: Array<string | boolean>): Promise<void> {
  await invoke(name, ...args);
}

async function word<W extends string = string>(name: BoundName, ...args: Array<string | boolean>): Promise<W> {
  const v = await invoke(name, ...args);
  if (typeof v !== "string") throw new FaceError("app", `bridge: ${name} answered no word`, { method: name });
  return v as W;
}

async function truth(name: BoundName): Promise<boolean> {
  const v = await invoke(name);
  if (typeof v !== "boolean") throw new FaceError("app", `bridge: ${name} answered no truth value`, { method: name });
  return v;
}

// The app answers these with a JSON text inside its answer; the text is read here.
async function record<T>(name: BoundName, ...args: Array<string | boolean>): Promise<T> {
  const v = await invoke(name, ...args);
  let out: unknown = v;
  if (typeof v === "string") {
    try {
      out = JSON.parse(v);
    } catch {
      throw new FaceError("app", `bridge: ${name} answered no JSON`, { method: name });
    }
  }
  if (out === null || typeof out !== "object" || Array.isArray(out))
    throw new FaceError("app", `bridge: ${name} answered no JSON object`, { method: name });
  return out as T;
}

export const bridge = {
  /** One JSON-RPC line to the daemon, through the app's gate. Only the client calls this. */
  Send: (line: string) => none("Send", line),
  GroupCallKeys: (callId: string, join: boolean) => record<GroupCallKeysAnswer>("GroupCallKeys", callId, join),
  GroupCallsReady: () => truth("GroupCallsReady"),
  /** Arms a Bless target; the record is written as the JSON text the app reads. */
  ArmBless: (target: ArmSpec | string) =>
    none("ArmBless", typeof target === "string" ? target : JSON.stringify(target)),
  DisarmBless: (window: string, method: string, subject: string) => none("DisarmBless", window, method, subject),
  BlessMode: () => word<BlessModeWord>("BlessMode"),
  GrantFolder: (mode: "read" | "read_write", search: boolean, repo: boolean) =>
    word<GrantWord>("GrantFolder", mode, search, repo),
  HidePanel: () => none("HidePanel"),
  PanelPin: (on: boolean) => none("PanelPin", on),
  PanelSnap: () => none("PanelSnap"),
  PanelFrame: () => record<PanelFrame>("PanelFrame"),
  Material: () => record<Material>("Material"),
  OpenRooms: (room: string) => none("OpenRooms", room),
  HideRooms: () => none("HideRooms"),
  CloseImmersive: () => none("CloseImmersive"),
  /** Lifts the canvas guard with the desktop's own check; "not_guarded", "unavailable" or its word. */
  UnguardWithTouchID: () => word("UnguardWithTouchID"),
  OpenCallWindow: () => none("OpenCallWindow"),
  HideCallWindow: () => none("HideCallWindow"),
  SetCallWindowMini: (on: boolean) => none("SetCallWindowMini", on),
  ClearNotices: async (kind: string): Promise<number> => {
    const v = await invoke("ClearNotices", kind);
    if (typeof v !== "number") throw new FaceError("app", "bridge: ClearNotices answered no count", { method: "ClearNotices" });
    return v;
  },
  ArmCallMedia: (kind: string, callId: string, media: string) => none("ArmCallMedia", kind, callId, media),
  SetCallCamera: (callId: string, on: boolean) => none("SetCallCamera", callId, on),
  DisarmCallMedia: (reason: string) => none("DisarmCallMedia", reason),
  CallMediaAsked: () => truth("CallMediaAsked"),
  /** "ok", or the refusal word ("mic_unavailable"...). */
  VoiceNoteStart: () => word("VoiceNoteStart"),
  VoiceNoteStop: () => record<VoiceNote>("VoiceNoteStop"),
  VoiceNoteCancel: () => none("VoiceNoteCancel"),
  PanelPlace: (place: string) => none("PanelPlace", place),
  SetUnread: (on: boolean) => none("SetUnread", on),
  SetWorking: (on: boolean) => none("SetWorking", on),
  MicInfo: async (): Promise<MicInfo> => {
    const info = await record<MicInfo>("MicInfo");
    if (!Array.isArray(info.devices)) info.devices = [];
    return info;
  },
  /** "ok", or the refusal word. */
  MicTestStart: () => word("MicTestStart"),
  MicTestStop: () => none("MicTestStop"),
  OpenNotifySettings: () => none("OpenNotifySettings"),
  OpenSettings: () => none("OpenSettings"),
  OpenMicSettings: () => none("OpenMicSettings"),
  RequestNotifyPermission: () => word("RequestNotifyPermission"),
  /** The login item's state word, "unsupported" where there is none. */
  LoginState: () => word("LoginState"),
  SetLoginItem: (on: boolean) => word("SetLoginItem", on),
  /** Asks the app to say its whole state again to every page (link, panel, keys...). */
  Attach: () => none("Attach"),
  UpdateCheck: () => none("UpdateCheck"),
  UpdateInstall: () => none("UpdateInstall"),
  UpdateAuto: (on: boolean) => none("UpdateAuto", on),
  /** Hands a call to the call window (panel and rooms): it places the call. */
  StartCall: (peerId: string, media: "audio" | "video", name: string) => none("StartCall", peerId, media, name),
  /** Mutes or unmutes this computer's microphone in the call (the call window only). */
  SetCallMute: (callId: string, on: boolean) => none("SetCallMute", callId, on),
  /** Opens a session in the desktop's terminal: "ok", "no_terminal" or the daemon's reason word. */
  OpenSessionTerminal: (sid: string) => word("OpenSessionTerminal", sid),
} satisfies { readonly [N in BoundName]: (...args: never[]) => Promise<unknown> };

/**
 * Listens to one of the app's "node:*" events; the data comes in its expected form, and an event
 * whose data has another form is dropped. Returns the way to stop listening.
 */
export function onApp<N extends AppEventName>(name: N, fn: (data: AppEventData[N]) => void): () => void {
  let k;
  try {
    k = kit();
  } catch {
    return () => {};
  }
  return k.on(name, (detail) => {
    const data = readAppEvent(name, detail);
    if (data !== undefined) fn(data);
  });
}
