// The settings view's tests: the fake page runtime answering every pane's first read, the client
// up, the stores listening, and the view mounted in a window.
import { act, cleanup, render } from "@testing-library/preact";
import { installFakeKit, type FakeKit, type SentLine } from "../../../test/fakeKit";
import { resetClientForTests, startClient } from "../../client/client";
import type { CommsState, Feature, NotifyPrefs, Settings, TalkMode, WakeState } from "../../contract.gen";
import { setPageWindow, type WindowName } from "../../client/route";
import * as node from "../../stores/node";
import * as settingsStore from "../../stores/settings";
import * as statusStore from "../../stores/status";
import { forgetFlowForTests } from "./Messaging";
import { resetPanesForTests } from "./paneStore";
import SettingsView, { resetSettingsViewForTests } from "./Settings";
import { SECTIONS, type SectionId } from "./Sections";
import { t } from "../../copy/copy";

export const ALL_FEATURES: Feature[] = ["chat", "speak", "wake", "comms", "notify", "diag", "keys", "devices"];

export function settingsOf(over: Partial<Settings> = {}): Settings {
  return {
    hotkeys: { summon: "option+space", push_to_talk: "option+shift+v" },
    talk_style: "toggle",
    launch_at_login: false,
    voice_mode: "sarvam",
    read_aloud: false,
    notifications: { draft_ready: true, task_finished: true, quiet_today: false },
    mic_uid: "",
    mic_name: "",
    outside_pictures: true,
    call_dnd: false,
    ...over,
  };
}

export const PREFS: NotifyPrefs = { draft_ready: true, task_finished: false, quiet_today: false, dm: true };

export const TALK: TalkMode = {
  mode: "sarvam",
  local_model: { model_id: "whisper-small", state: "absent", size_bytes: 142_000_000 },
};

export const WAKE: WakeState = { enabled: false, phrase: "Alpha", state: "off", available: true };

export const COMMS: CommsState = {
  whatsapp: { state: "not_linked" },
  mail: { state: "linked", mailboxes: 2, needs_sign_in: 1, last_synced: "2026-01-01T10:00:00Z" },
  at: "2026-01-01T10:00:00Z",
};

export interface SettingsRig {
  fk: FakeKit;
  sent: (method: string) => SentLine[];
  flush: () => Promise<void>;
  /** Opens a section's pane from the list (going back to the list first when a pane fills the view). */
  open: (id: SectionId) => Promise<void>;
  done: () => void;
}

/** A section's row in the list: its button, found by the section's title as a person reads it. */
export function rowOf(id: SectionId): HTMLButtonElement | null {
  const title = t(SECTIONS.find((s) => s.id === id)!.title);
  return [...document.querySelectorAll<HTMLButtonElement>(".settings-list > button")].find((b) => b.textContent === title) ?? null;
}

/** The titles of the list's rows, in order. */
export const rowTitles = (): string[] => [...document.querySelectorAll(".settings-list > button")].map((b) => b.textContent ?? "");

/** Clicks a section's row in the list, leaving a pane that fills the view first. */
export function openSection(id: SectionId): void {
  const back = document.querySelector<HTMLButtonElement>(".settings-open > .settings-head button");
  if (back) act(() => back.click());
  const row = rowOf(id);
  if (!row) throw new Error(`no settings section ${id}`);
  act(() => row.click());
}

export interface RigOptions {
  window?: WindowName;
  features?: Feature[];
  settings?: Settings;
  mount?: boolean;
  /** The section opened once the view is mounted. */
  pane?: SectionId;
  /** Cues set before the view mounts (and reads). */
  prepare?: (fk: FakeKit) => void;
}

export function settingsRig(o: RigOptions = {}): SettingsRig {
  resetClientForTests();
  const fk = installFakeKit();
  const stop = startClient();
  fk.emit("node:link", "up");
  settingsStore.resetSettingsForTests();
  resetPanesForTests();
  resetSettingsViewForTests();
  forgetFlowForTests();
  const window = o.window ?? "panel";
  setPageWindow(window);
  node.info.value = {
    contract: "0.2.3",
    daemon: { version: "0.4.1", build: "test", platform: "linux" },
    features: o.features ?? ALL_FEATURES,
  } as never;
  statusStore.status.value = {
    auth: { state: "signed_in", atom: { id: "7", name: "<b>Asha</b>" } },
    speak: { state: "idle", read_aloud: false },
  } as never;
  let current = o.settings ?? settingsOf();
  fk.always("settings.get", () => current);
  fk.always("settings.set", (p: Record<string, unknown>) => {
    const patch = p["patch"] as Record<string, unknown>;
    const next = { ...current, ...patch } as Settings;
    if (patch["hotkeys"]) next.hotkeys = { ...current.hotkeys, ...(patch["hotkeys"] as object) };
    current = next;
    return current;
  });
  let prefs = PREFS;
  fk.always("notify.prefs.get", () => prefs);
  fk.always("notify.prefs.set", (p: Record<string, unknown>) => (prefs = { ...prefs, ...p }));
  fk.always("talk.mode.get", TALK);
  fk.always("wake.get", WAKE);
  fk.always("comms.get", COMMS);
  fk.always("diag.info", {
    build: "test",
    build_tags: ["testcloud"],
    daemon_version: "0.4.1",
    contract: "0.2.3",
    platform: "linux",
    socket_path: "/run/user/1000/quivlets/node.sock",
    uptime_s: 3720,
  });
  // The account's own panes read theirs.
  fk.always("devices.list", { devices: [], server_has_devices: true });
  fk.always("diag.logs.tail", {
    lines: [{ at: "2026-01-01T10:00:00Z", level: "info", module: "rpc", msg: "<i>hello</i>" }],
  });
  fk.bound("MicInfo", () =>
    JSON.stringify({ devices: [{ uid: "usb-1", name: "USB <Mic>" }, { uid: "hw-2", name: "Built-in" }], chosen: "" }),
  );
  o.prepare?.(fk);
  const offs = [settingsStore.subscribe()];
  if (o.mount !== false) render(<SettingsView window={window} />);
  if (o.mount !== false && o.pane) openSection(o.pane);
  const flush = () =>
    act(async () => {
      for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
    });
  return {
    fk,
    sent: (method) => fk.lines.filter((l) => l.method === method),
    flush,
    open: async (id) => {
      openSection(id);
      await flush();
    },
    done: () => {
      cleanup();
      offs.forEach((f) => f());
      stop();
      resetClientForTests();
      fk.uninstall();
    },
  };
}
