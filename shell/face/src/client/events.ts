// The app's own events to its pages ("node:*"), as the app sends them: each carries one text, which
// the page runtime hands over as the JSON value it holds or, when it is no JSON, as the plain word.
// The list is the app's alone (no page may send these); a C++ test compares it with the app's.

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

export type PanelOpenReason = "talk" | "notify" | "reopen" | "summon" | "drafts" | "launch" | "settings";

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

/** What a clicked notification opens. */
export interface NotifyOpen {
  notify_id: string;
  /** "panel" when the panel shows it. */
  where?: string;
  target?: { draft_id?: string; turn_id?: string; thread_id?: string };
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

export type UpdateStateWord =
  | "off"
  | "idle"
  | "checking"
  | "downloading"
  | "available"
  | "ready"
  | "required"
  | "installing"
  | "failed";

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
  peer_id: string;
  media: "audio" | "video";
  name: string;
}

/** The native call media of the held call. */
export interface CallMedia {
  call_id: string;
  state: "starting" | "connecting" | "connected" | "failed" | "stopped";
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

/** The data of each app event as the page receives it. */
export interface AppEventData {
  /** One daemon line: the JSON-RPC object, or its text when the runtime passed it on as text. */
  "node:rx": unknown;
  /** "up", "down" or "fatal:<reason>". */
  "node:link": string;
  "node:panel": "shown" | "hidden";
  "node:panel-frame": PanelFrame;
  "node:panel-open": PanelOpen;
  "node:material": Material;
  "node:rooms": "shown" | "hidden";
  /** The room id the rooms window shows now ("" for home). */
  "node:rooms-go": string;
  "node:call": "shown" | "hidden" | "closed";
  "node:keys": KeysStatus;
  /** The tray menu item chosen, such as "settings" or "sign_out". */
  "node:menu": string;
  "node:mic": MicInfo;
  "node:mic-level": MicLevel;
  "node:talk": TalkFault;
  /** "granted", "denied", "undetermined", "blocked" or "style_none". */
  "node:notify-permission": string;
  "node:notify-open": NotifyOpen;
  /** "os" or "face". */
  "node:notify-mode": string;
  "node:immersive": ImmersiveState;
  "node:update": UpdateState;
  "node:updated": UpdatedNote;
  "node:call-start": CallStart;
  "node:call-media": CallMedia;
}

type Shape = "line" | "word" | "json";

// How each event's text travels: a word stays a string, a JSON text arrives parsed.
const SHAPES: { readonly [N in AppEventName]: Shape } = {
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

export function isAppEvent(name: string): name is AppEventName {
  return Object.prototype.hasOwnProperty.call(SHAPES, name);
}

/**
 * The event's data in its expected form, or undefined when it has another (such an event is
 * dropped rather than handed to a view that would trip over it).
 */
export function readAppEvent<N extends AppEventName>(name: N, detail: unknown): AppEventData[N] | undefined {
  switch (SHAPES[name]) {
    case "line":
      return detail as AppEventData[N];
    case "word":
      if (typeof detail === "string") return detail as AppEventData[N];
      // A word that happens to read as JSON ("true", "12") arrives as that value.
      if (typeof detail === "number" || typeof detail === "boolean") return String(detail) as AppEventData[N];
      return undefined;
    case "json":
      return (objectOf(detail) ?? undefined) as AppEventData[N] | undefined;
  }
}

/**
 * An event's data as an object: the app sends it either already parsed or as JSON text. Null for
 * anything else (bad JSON, an array, a bare value).
 */
export function objectOf(detail: unknown): Record<string, unknown> | null {
  let v = detail;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}
