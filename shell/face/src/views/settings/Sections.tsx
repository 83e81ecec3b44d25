// The sections of the settings list: which pane each opens, whether this node serves it, and the one
// line that says its state from what the pane's first read answered, so a person sees where things
// stand before opening anything.
import { computed, type ReadonlySignal } from "@preact/signals";
import type { JSX } from "preact";
import { t, type CopyKey } from "../../copy/copy";
import type { WindowName } from "../../client/route";
import { keyShown } from "../../stores/account";
import { has, info } from "../../stores/node";
import { mic, notifyMode, notifyPermission, shownNotify, shownSettings, update } from "../../stores/settings";
import { status } from "../../stores/status";
import { AboutPane, PicturesPane } from "./About";
import { AccountPane } from "./Account";
import { keyLabel } from "./keys";
import { LoginPane, loginText } from "./Login";
import { MessagingPane, waStateText } from "./Messaging";
import { MicrophonePane } from "./Microphone";
import { NotificationsPane } from "./Notifications";
import { errorText } from "../../client/errors";
import { comms, commsError, login, wake, wakeError } from "./paneStore";
import { ReadingPane } from "./Reading";
import { TalkPane } from "./Talk";
import { updateStateText, UpdatesPane } from "./Updates";
import { WakePane, wakeStateText } from "./Wake";
import { SignInCard, signedOut } from "../signin/slot";

export type SectionId =
  | "account"
  | "notify"
  | "mic"
  | "talk"
  | "speak"
  | "wake"
  | "login"
  | "updates"
  | "comms"
  | "pictures"
  | "about";

export interface PaneProps {
  window: WindowName;
  signOut: boolean;
  onSignOutClosed: () => void;
}

export interface SectionDef {
  id: SectionId;
  title: CopyKey;
  /** The node feature the section needs; drawn only when node.info lists it. */
  feature?: "speak" | "wake" | "comms";
  /** The section is this computer's own and needs no account: it is listed while signed out. */
  local?: true;
  /** Its state in one line, or "" while the first answer is still on its way. */
  summary: () => string;
  Pane: (p: PaneProps) => JSX.Element;
}

const KEY_WORDS: Readonly<Record<string, CopyKey>> = {
  none: "settings.sum.key.none",
  locked: "settings.sum.key.locked",
  unlocked: "settings.sum.key.unlocked",
  mismatch: "settings.sum.key.mismatch",
  wiped: "settings.sum.key.wiped",
};

function accountSummary(): string {
  const a = status.value?.auth;
  if (!a) return "";
  if (a.state !== "signed_in") return t("settings.signed_out");
  const who = a.atom?.name ? t("settings.account_name", { name: a.atom.name }) : "";
  const k = has("keys") ? keyShown.value : null;
  const key = k ? t(KEY_WORDS[k.state] ?? "settings.unknown") : "";
  return [who, key].filter((x) => x !== "").join(" · ");
}

function notifySummary(): string {
  if (notifyMode.value === "face") return t("settings.notify.face");
  const w = notifyPermission.value;
  if (w === "granted") return t("settings.notify.granted");
  if (w === "denied" || w === "blocked" || w === "style_none") return t("settings.notify.hidden");
  if (w === "undetermined") return t("settings.sum.notify.undetermined");
  const p = shownNotify.value;
  if (p?.quiet_today) return t("settings.notify.quiet_today");
  return p ? t("settings.sum.on") : "";
}

function micSummary(): string {
  const m = mic.value;
  if (m?.fell_back && m.using?.name) return t("settings.sum.mic.using", { name: m.using.name });
  const s = shownSettings.value;
  if (!s && !m) return "";
  const uid = s?.mic_uid ?? m?.chosen ?? "";
  if (uid === "") return t("settings.mic.default");
  return s?.mic_name || m?.devices.find((d) => d.uid === uid)?.name || t("settings.unknown");
}

function talkSummary(): string {
  const s = shownSettings.value;
  if (!s) return "";
  // The talk key, not the panel's: the section is about talking.
  return s.hotkeys.push_to_talk ? keyLabel(s.hotkeys.push_to_talk) : t("settings.sum.no_key");
}

const onOff = (on: boolean | undefined | null): string =>
  on === undefined || on === null ? "" : t(on ? "settings.sum.on" : "settings.sum.off");

function wakeSummary(): string {
  const w = wake.value;
  const e = wakeError.value;
  if (!w) return e ? (e.reason === "not_available_yet" ? t("settings.wake.unavailable") : errorText(e)) : "";
  if (!w.available) return t("settings.wake.unavailable");
  if (!w.enabled) return t("settings.sum.off");
  return wakeStateText(w);
}

function loginSummary(): string {
  const w = login.value;
  return w === null ? "" : loginText(w);
}

function updatesSummary(): string {
  const u = update.value;
  return u ? updateStateText(u) : "";
}

function commsSummary(): string {
  const c = comms.value;
  if (!c) return commsError.value ? errorText(commsError.value) : "";
  return t("settings.sum.whatsapp", { state: waStateText(c.whatsapp.state) });
}

function aboutSummary(): string {
  const v = info.value?.daemon.version;
  return v ? t("settings.about.version", { version: v }) : "";
}

export const SECTIONS: readonly SectionDef[] = [
  {
    id: "account",
    title: "settings.account",
    summary: accountSummary,
    local: true,
    // Signed out, the sign-in card stands in the account's place.
    Pane: ({ window, signOut, onSignOutClosed }) =>
      signedOut() ? <SignInCard window={window} /> : <AccountPane signOut={signOut} onSignOutClosed={onSignOutClosed} />,
  },
  { id: "notify", title: "settings.notify", summary: notifySummary, Pane: () => <NotificationsPane /> },
  { id: "mic", title: "settings.mic", local: true, summary: micSummary, Pane: ({ window }) => <MicrophonePane window={window} /> },
  { id: "talk", title: "settings.talk", local: true, summary: talkSummary, Pane: () => <TalkPane /> },
  {
    id: "speak",
    title: "settings.speak",
    feature: "speak",
    summary: () => onOff(shownSettings.value ? shownSettings.value.read_aloud : null),
    Pane: () => <ReadingPane />,
  },
  { id: "wake", title: "settings.wake", feature: "wake", summary: wakeSummary, Pane: () => <WakePane /> },
  { id: "login", title: "settings.login", local: true, summary: loginSummary, Pane: () => <LoginPane /> },
  { id: "updates", title: "settings.updates", local: true, summary: updatesSummary, Pane: ({ window }) => <UpdatesPane window={window} /> },
  { id: "comms", title: "settings.comms", feature: "comms", summary: commsSummary, Pane: () => <MessagingPane /> },
  {
    id: "pictures",
    title: "settings.pictures",
    summary: () => onOff(shownSettings.value ? shownSettings.value.outside_pictures !== false : null),
    Pane: () => <PicturesPane />,
  },
  { id: "about", title: "settings.about", local: true, summary: aboutSummary, Pane: () => <AboutPane /> },
];

// Each line as a computed text: an answer rewrites its row's text alone, drawing nothing else again.
const LINES = new Map<SectionId, ReadonlySignal<string>>(SECTIONS.map((s) => [s.id, computed(s.summary)]));

export function lineOf(id: SectionId): ReadonlySignal<string> {
  return LINES.get(id)!;
}

/** The sections this node serves, in the list's order; signed out, those that need no account. */
export function servedSections(): SectionDef[] {
  const out = signedOut();
  return SECTIONS.filter((s) => (!s.feature || has(s.feature)) && (!out || s.local));
}
