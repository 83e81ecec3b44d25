// Generated from shell/internal/app/bridge.def; do not edit (make face-contract).
// The bound methods of "main.Bridge" and the app's "node:*" events, as bridge.def says them.
// client/bridge.ts makes the calls (`invoke` and the readers of each answer); client/events.ts
// reads each event's data by its shape.

export type ShownWord = "shown" | "hidden";

export type CallWindowWord = "shown" | "hidden" | "closed";

export type BlessModeWord = "hold+shortcut" | "shortcut" | "hold" | "none";

export type GrantMode = "read" | "read_write";

/** "granted", "cancelled", or "refused:" and a reason word. */
export type GrantWord = "granted" | "cancelled" | `refused:${string}`;

export type CallKind = "audio" | "video";

export type PanelOpenReason = "talk" | "notify" | "reopen" | "summon" | "drafts" | "launch" | "settings";

export type UpdateStateWord = "off" | "idle" | "checking" | "downloading" | "available" | "ready" | "required" | "installing" | "failed";

export type CallMediaState = "starting" | "connecting" | "connected" | "failed" | "stopped";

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

/** A recorded voice note, or why there is none (every member left out when empty). */
export interface VoiceNote {
  /** Standard base64 of the encoded audio. */
  data?: string;
  fault?: string;
  mime?: string;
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

/** The panel's frame: pinned open, or dragged away from the tray icon. */
export interface PanelFrame {
  pinned: boolean;
  detached: boolean;
}

/** The window material the desktop asks for (a dark, plain surface unless it says otherwise). */
export interface Material {
  glass: string;
  kind: string;
  reduce_transparency: boolean;
}

export interface MicDevice {
  uid: string;
  name: string;
}

/** The microphone picture: the devices, the default, the chosen one and the one in use. */
export interface MicInfo {
  devices: MicDevice[];
  default?: MicDevice | null;
  chosen?: string;
  chosen_name?: string;
  using?: MicDevice | null;
  fell_back?: boolean;
  /** "gone", "open" or "". */
  fell_back_why?: string;
  silent?: MicDevice | null;
  open?: boolean;
}

/** The global shortcuts as bound now; each is "ok", "unsupported", "invalid", "failed" or a key. */
export interface KeysStatus {
  summon: string;
  push_to_talk: string;
  release: boolean;
  stop_hands?: string;
  immersive?: string;
  /** "same_as_summon", "same_as_talk" or "same_as_stop". */
  immersive_why?: string;
}

export interface PanelOpen {
  reason: PanelOpenReason;
}

export interface MicLevel {
  level: number;
  done: boolean;
}

/** A talk key that could not start a turn: the daemon's reason word. */
export interface TalkFault {
  error: string;
}

export interface NotifyOpenTarget {
  draft_id?: string;
  turn_id?: string;
  thread_id?: string;
}

/** What a clicked notification opens. */
export interface NotifyOpen {
  notify_id: string;
  /** "panel" when the panel shows it. */
  where?: string;
  target?: NotifyOpenTarget;
}

/** The full-screen canvas: "shown" with its details, or why it is not ("hidden", "locked"...). */
export interface ImmersiveState {
  state: string;
  entry?: string;
  guarded?: boolean;
  idle?: boolean;
  power?: string;
  touchid?: boolean;
}

export interface UpdateState {
  state: UpdateStateWord;
  version?: string;
  current?: string;
  host?: string;
  busy?: string;
  auto?: boolean;
  /** Unix seconds of the last check, while idle. */
  checked?: number;
  why?: "signature";
}

/** A call the panel or rooms window handed to the call window to place. */
export interface CallStart {
  media: CallKind;
  name: string;
  peer_id: string;
}

/** The native call media of the held call. */
export interface CallMedia {
  call_id: string;
  state: CallMediaState;
  /** "fingerprint_mismatch", "sound_refused", "media_timeout", "connection_lost" or "no_microphone". */
  cause?: string;
  muted: boolean;
  peer_muted: boolean;
  /** The microphone's name ("" while none is open). */
  input: string;
}

export interface UpdatedNote {
  version: string;
  notes: string;
}

/** Every bound method the face calls, with the kinds of its arguments. */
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

/** What each bound method answers, once read. */
export interface BoundAnswers {
  Send: void;
  GroupCallKeys: GroupCallKeysAnswer;
  GroupCallsReady: boolean;
  ArmBless: void;
  DisarmBless: void;
  BlessMode: BlessModeWord;
  GrantFolder: GrantWord;
  HidePanel: void;
  PanelPin: void;
  PanelSnap: void;
  PanelFrame: PanelFrame;
  Material: Material;
  OpenRooms: void;
  HideRooms: void;
  CloseImmersive: void;
  UnguardWithTouchID: string;
  OpenCallWindow: void;
  HideCallWindow: void;
  SetCallWindowMini: void;
  ClearNotices: number;
  ArmCallMedia: void;
  SetCallCamera: void;
  DisarmCallMedia: void;
  CallMediaAsked: boolean;
  VoiceNoteStart: string;
  VoiceNoteStop: VoiceNote;
  VoiceNoteCancel: void;
  PanelPlace: void;
  SetUnread: void;
  SetWorking: void;
  MicInfo: MicInfo;
  MicTestStart: string;
  MicTestStop: void;
  OpenNotifySettings: void;
  OpenSettings: void;
  OpenMicSettings: void;
  RequestNotifyPermission: string;
  LoginState: string;
  SetLoginItem: string;
  Attach: void;
  UpdateCheck: void;
  UpdateInstall: void;
  UpdateAuto: void;
  StartCall: void;
  SetCallMute: void;
  OpenSessionTerminal: string;
}

/** How an answer is read; client/bridge.ts gives these over its `invoke`. */
export interface BridgeReaders {
  none(name: BoundName, ...args: Array<string | boolean>): Promise<void>;
  word<W extends string>(name: BoundName, ...args: Array<string | boolean>): Promise<W>;
  truth(name: BoundName, ...args: Array<string | boolean>): Promise<boolean>;
  count(name: BoundName, ...args: Array<string | boolean>): Promise<number>;
  record<T>(name: BoundName, ...args: Array<string | boolean>): Promise<T>;
}

/** The typed function of each bound method, over the readers. */
export function bridgeOver(r: BridgeReaders) {
  return {
    /** One JSON-RPC line to the daemon, through the app's gate. Only the client calls this. */
    Send: (line: string): Promise<void> => r.none("Send", line),
    /** A group call's frame keys, and its media address when joining. */
    GroupCallKeys: (callId: string, join: boolean): Promise<GroupCallKeysAnswer> => r.record<GroupCallKeysAnswer>("GroupCallKeys", callId, join),
    /** Whether the call window may be given a group call's keys. */
    GroupCallsReady: (): Promise<boolean> => r.truth("GroupCallsReady"),
    /** Arms a Bless target; the record is written as the JSON text the app reads. */
    ArmBless: (target: ArmSpec | string): Promise<void> => r.none("ArmBless", typeof target === "string" ? target : JSON.stringify(target)),
    /** Forgets a Bless target. */
    DisarmBless: (targetWindow: string, method: string, subject: string): Promise<void> => r.none("DisarmBless", targetWindow, method, subject),
    /** How this window's presses approve. */
    BlessMode: (): Promise<BlessModeWord> => r.word<BlessModeWord>("BlessMode"),
    /** Shares a folder the person picks in the desktop's chooser. */
    GrantFolder: (mode: GrantMode, search: boolean, repo: boolean): Promise<GrantWord> => r.word<GrantWord>("GrantFolder", mode, search, repo),
    /** Hides the panel. */
    HidePanel: (): Promise<void> => r.none("HidePanel"),
    /** Pins the panel open, or lets it go. */
    PanelPin: (on: boolean): Promise<void> => r.none("PanelPin", on),
    /** Snaps a dragged-away panel back under the tray icon. */
    PanelSnap: (): Promise<void> => r.none("PanelSnap"),
    /** The panel's frame now. */
    PanelFrame: (): Promise<PanelFrame> => r.record<PanelFrame>("PanelFrame"),
    /** The window material now. */
    Material: (): Promise<Material> => r.record<Material>("Material"),
    /** Opens the rooms window at a room ("" for home). */
    OpenRooms: (room: string): Promise<void> => r.none("OpenRooms", room),
    /** Hides the rooms window. */
    HideRooms: (): Promise<void> => r.none("HideRooms"),
    /** Closes the full-screen canvas. */
    CloseImmersive: (): Promise<void> => r.none("CloseImmersive"),
    /** Lifts the canvas guard with the desktop's own check; "not_guarded", "unavailable" or its word. */
    UnguardWithTouchID: (): Promise<string> => r.word("UnguardWithTouchID"),
    /** Shows the call window. */
    OpenCallWindow: (): Promise<void> => r.none("OpenCallWindow"),
    /** Hides the call window. */
    HideCallWindow: (): Promise<void> => r.none("HideCallWindow"),
    /** The call window's small size on or off. */
    SetCallWindowMini: (on: boolean): Promise<void> => r.none("SetCallWindowMini", on),
    /** Removes the delivered notifications of one kind; how many went. */
    ClearNotices: (kind: string): Promise<number> => r.count("ClearNotices", kind),
    /** Opens the camera and microphone for a call. */
    ArmCallMedia: (kind: string, callId: string, media: string): Promise<void> => r.none("ArmCallMedia", kind, callId, media),
    /** The camera on or off in the open call. */
    SetCallCamera: (callId: string, on: boolean): Promise<void> => r.none("SetCallCamera", callId, on),
    /** Closes the call's camera and microphone. */
    DisarmCallMedia: (reason: string): Promise<void> => r.none("DisarmCallMedia", reason),
    /** Whether the camera and microphone question was asked before. */
    CallMediaAsked: (): Promise<boolean> => r.truth("CallMediaAsked"),
    /** "ok", or the refusal word ("mic_unavailable"...). */
    VoiceNoteStart: (): Promise<string> => r.word("VoiceNoteStart"),
    /** The recorded note, or why there is none. */
    VoiceNoteStop: (): Promise<VoiceNote> => r.record<VoiceNote>("VoiceNoteStop"),
    /** Drops the note being recorded. */
    VoiceNoteCancel: (): Promise<void> => r.none("VoiceNoteCancel"),
    /** Where the panel is now. */
    PanelPlace: (place: string): Promise<void> => r.none("PanelPlace", place),
    /** The tray icon's unread mark. */
    SetUnread: (on: boolean): Promise<void> => r.none("SetUnread", on),
    /** The tray icon's turning mark. */
    SetWorking: (on: boolean): Promise<void> => r.none("SetWorking", on),
    /** The microphone picture. */
    MicInfo: (): Promise<MicInfo> => r.record<MicInfo>("MicInfo"),
    /** "ok", or the refusal word. */
    MicTestStart: (): Promise<string> => r.word("MicTestStart"),
    /** Ends the microphone test. */
    MicTestStop: (): Promise<void> => r.none("MicTestStop"),
    /** Opens the desktop's notification settings. */
    OpenNotifySettings: (): Promise<void> => r.none("OpenNotifySettings"),
    /** Opens the settings sheet. */
    OpenSettings: (): Promise<void> => r.none("OpenSettings"),
    /** Opens the desktop's sound input settings. */
    OpenMicSettings: (): Promise<void> => r.none("OpenMicSettings"),
    /** Asks for the notification permission; its word. */
    RequestNotifyPermission: (): Promise<string> => r.word("RequestNotifyPermission"),
    /** The login item's state word, "unsupported" where there is none. */
    LoginState: (): Promise<string> => r.word("LoginState"),
    /** Turns the login item on or off; its state word. */
    SetLoginItem: (on: boolean): Promise<string> => r.word("SetLoginItem", on),
    /** Asks the app to say its whole state again to every page (link, panel, keys...). */
    Attach: (): Promise<void> => r.none("Attach"),
    /** Looks for an update now. */
    UpdateCheck: (): Promise<void> => r.none("UpdateCheck"),
    /** Installs the update that is ready. */
    UpdateInstall: (): Promise<void> => r.none("UpdateInstall"),
    /** Automatic updates on or off. */
    UpdateAuto: (on: boolean): Promise<void> => r.none("UpdateAuto", on),
    /** Hands a call to the call window (panel and rooms): it places the call. */
    StartCall: (peerId: string, media: CallKind, name: string): Promise<void> => r.none("StartCall", peerId, media, name),
    /** Mutes or unmutes this computer's microphone in the call (the call window only). */
    SetCallMute: (callId: string, on: boolean): Promise<void> => r.none("SetCallMute", callId, on),
    /** Opens a session in the desktop's terminal: "ok", "no_terminal" or the daemon's reason word. */
    OpenSessionTerminal: (sid: string): Promise<string> => r.word("OpenSessionTerminal", sid),
  } satisfies { readonly [N in BoundName]: (...args: never[]) => Promise<BoundAnswers[N]> };
}

export type BridgeFunctions = ReturnType<typeof bridgeOver>;

/** The app's own events to its pages; no page may send them. */
export const APP_EVENTS = [
  "node:rx",
  "node:link",
  "node:panel",
  "node:panel-frame",
  "node:panel-open",
  "node:material",
  "node:rooms",
  "node:rooms-go",
  "node:call",
  "node:keys",
  "node:menu",
  "node:mic",
  "node:mic-level",
  "node:talk",
  "node:notify-permission",
  "node:notify-open",
  "node:notify-mode",
  "node:immersive",
  "node:update",
  "node:updated",
  "node:call-start",
  "node:call-media",
] as const;

export type AppEventName = (typeof APP_EVENTS)[number];

/** The data of each app event as the page receives it. */
export interface AppEventData {
  /** One daemon line: the JSON-RPC object, or its text when the runtime passed it on as text. */
  "node:rx": unknown;
  /** "up", "down" or "fatal:<reason>". */
  "node:link": string;
  /** The panel shown or hidden. */
  "node:panel": ShownWord;
  /** The panel's frame changed. */
  "node:panel-frame": PanelFrame;
  /** Why the panel opened; to the panel page only. */
  "node:panel-open": PanelOpen;
  /** The window material changed. */
  "node:material": Material;
  /** The rooms window shown or hidden. */
  "node:rooms": ShownWord;
  /** The room id the rooms window shows now ("" for home). */
  "node:rooms-go": string;
  /** The call window shown, hidden or closed. */
  "node:call": CallWindowWord;
  /** The global shortcuts as bound now. */
  "node:keys": KeysStatus;
  /** The tray menu item chosen, such as "settings" or "sign_out". */
  "node:menu": string;
  /** The microphone picture changed. */
  "node:mic": MicInfo;
  /** The level during the microphone test. */
  "node:mic-level": MicLevel;
  /** A talk key could not start a turn. */
  "node:talk": TalkFault;
  /** "granted", "denied", "undetermined", "blocked" or "style_none". */
  "node:notify-permission": string;
  /** What a clicked notification opens. */
  "node:notify-open": NotifyOpen;
  /** "os" or "face". */
  "node:notify-mode": string;
  /** The full-screen canvas's state. */
  "node:immersive": ImmersiveState;
  /** The update state. */
  "node:update": UpdateState;
  /** An update was installed. */
  "node:updated": UpdatedNote;
  /** A call the panel or rooms window handed to the call window to place. */
  "node:call-start": CallStart;
  /** The native call media of the held call. */
  "node:call-media": CallMedia;
}

/** How each event's text travels: a line as it came, a word as a string, a record as JSON. */
export type AppEventShape = "line" | "word" | "json";

export const APP_EVENT_SHAPES: { readonly [N in AppEventName]: AppEventShape } = {
  "node:rx": "line",
  "node:link": "word",
  "node:panel": "word",
  "node:panel-frame": "json",
  "node:panel-open": "json",
  "node:material": "json",
  "node:rooms": "word",
  "node:rooms-go": "word",
  "node:call": "word",
  "node:keys": "json",
  "node:menu": "word",
  "node:mic": "json",
  "node:mic-level": "json",
  "node:talk": "json",
  "node:notify-permission": "word",
  "node:notify-open": "json",
  "node:notify-mode": "word",
  "node:immersive": "json",
  "node:update": "json",
  "node:updated": "json",
  "node:call-start": "json",
  "node:call-media": "json",
};
