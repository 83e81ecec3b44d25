// Every text a person reads in the face, in one table, so that wording is decided (and checked) in
// one place. The sentences for daemon reasons and client failures live beside this file in
// reasons.ts and errors.ts.
//
// A text may hold "{name}" placeholders. `t` fills them in one pass with the argument as plain
// text: a value is never read as another placeholder or a replacement pattern, and since the face
// only ever renders text nodes, markup in a value stays visible as characters.
import { CALL_TEXTS } from "./call";
import { CALLS_TEXTS } from "./calls";
import { CARDS_TEXTS } from "./cards";
import { CHAT_TEXTS } from "./chat";
import { DRAFTS_TEXTS } from "./drafts";
import { HANDS_TEXTS } from "./hands";
import { PEOPLE_TEXTS } from "./people";
import { HEALTH_TEXTS } from "./health";
import { MEMORY_TEXTS } from "./memory";
import { PHONE_TEXTS } from "./phone";
import { REFUSAL_TEXTS } from "./refusals";
import { STREAM_TEXTS } from "./stream";
import { SETTINGS_TEXTS } from "./settings";
import { KEY_TEXTS } from "./key";
import { SIGNIN_TEXTS } from "./signin";
import { TALK_TEXTS } from "./talk";
import { WORKBENCH_TEXTS } from "./workbench";

const TEXTS = {
  ...CHAT_TEXTS,
  "app.title": "Quivlets",

  // The status line.
  "status.connected": "Companion connected",
  "status.reaching": "Reaching your Companion…",
  "status.away": "Your Companion is away",
  "status.asleep": "Your Companion is asleep",
  "status.none": "No Companion yet",
  "status.signed_out": "Signed out",
  "status.queued": "{n} waiting to send",
  "status.paused": "Hands paused",
  "status.resume": "Resume hands",
  "status.label": "Status",
  // The status row's word while the app cannot reach the service (the banner says the rest).
  "status.offline": "Offline",

  // The link banner.
  "link.down": "Quivlets on this computer is not answering. Trying again…",
  "link.version_mismatch":
    "This app and the Quivlets service on this computer do not match. Update Quivlets, then open it again.",
  // The service is switched off ("Open at login" reads off): waiting will not bring it back.
  "link.off": "Quivlets on this computer is switched off. Turn on “Open at login” in Settings to start it.",
  "link.fatal": "Quivlets on this computer stopped talking to this app.",

  // Hold buttons.
  "hold.hint": "Hold to confirm, or press Ctrl+Enter",
  "hold.hint_shortcut": "Press Ctrl+Enter to confirm",
  "hold.hint_hold": "Hold to confirm",
  "hold.not_here": "This can't be approved here",
  "hold.elsewhere": "You can approve this in the panel or the rooms window",

  // The panel.
  "panel.title": "Companion",
  "panel.open_rooms": "Open your rooms",
  "panel.pin": "Keep the panel open",
  "panel.snap": "Put the panel back under the tray icon",
  "panel.chips": "What's going on",

  // The rooms window.
  "rooms.nav": "Rooms",
  "rooms.loading": "Opening…",
  "rooms.failed": "This room could not be opened.",

  // Room titles.
  "room.home": "This computer",
  "room.companion": "Companion",
  "room.exchanges": "People",
  "room.spaces": "Spaces",
  "room.calls": "Calls",
  "room.stream": "Stream",
  "room.workbench": "Workbench",
  "room.phone": "Phone",
  "room.hands": "Hands",
  "room.memory": "Memory",
  "room.health": "Health",
  "room.settings": "Settings",

  // Home.
  "home.signed_in": "Signed in as {name}",
  "home.signed_out": "Not signed in",
  "home.account": "Account",
  "home.companion": "Your Companion",
  "home.encrypted": "The link to your Companion is encrypted",
  "home.not_encrypted": "The link to your Companion is not encrypted",
  "home.hands": "Hands",
  "home.hands_on": "Hands on",
  "home.hands_paused": "Hands paused",
  "home.hands_absent": "Hands are not part of this build",
  "home.folders": "{n} folders shared",
  "home.folder": "1 folder shared",
  "home.share": "Share a folder with your Companion…",
  "home.shared": "Folder shared",
  "home.drafts": "Drafts",
  "home.drafts_none": "No drafts waiting",
  "home.drafts_waiting": "{n} drafts waiting",
  "home.draft_waiting": "1 draft waiting",
  "home.about": "About",
  "home.version": "Version {v}",
  "home.test_build": "Test build",
  "home.reading": "Reading this computer…",

  // The call window.
  "call.title": "Call",
  "call.idle": "No call right now",

  // QR codes.
  "qr.label": "QR code",
  "qr.bad": "This code can't be shown. Try again.",

  // The canvas.
  "canvas.leave": "Leave",
  "canvas.approvals": "Approvals",
  "canvas.now": "What your Companion is doing",
  "canvas.empty": "Your Companion's replies show here. Write below, or press Talk.",

  ...CARDS_TEXTS,
  ...TALK_TEXTS,
  ...DRAFTS_TEXTS,
  ...HANDS_TEXTS,
  ...WORKBENCH_TEXTS,
  ...PEOPLE_TEXTS,
  ...REFUSAL_TEXTS,
  ...STREAM_TEXTS,
  ...MEMORY_TEXTS,
  ...HEALTH_TEXTS,
  ...PHONE_TEXTS,
  ...SETTINGS_TEXTS,
  ...SIGNIN_TEXTS,
  ...KEY_TEXTS,
  ...CALL_TEXTS,
  ...CALLS_TEXTS,
} as const;

export type CopyKey = keyof typeof TEXTS;
export type CopyArgs = Readonly<Record<string, string | number>>;

const PLACEHOLDER = /\{([a-z_][a-z0-9_]*)\}/g;

export function t(key: CopyKey, args?: CopyArgs): string {
  const text: string = TEXTS[key];
  if (!args) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const v = Object.prototype.hasOwnProperty.call(args, name) ? args[name] : undefined;
    return v === undefined ? whole : String(v);
  });
}

// Every text of the table, for the checks that read them all.
export function allTexts(): readonly string[] {
  return Object.values(TEXTS);
}
