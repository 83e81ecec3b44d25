import { fireEvent, screen, within } from "@testing-library/preact";
import jsQR from "jsqr";
import { act, fireEvent as fire } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FaceError, reasonText } from "../../client/errors";
import type { UpdateState } from "../../client/events";
import { appVersion, uptimeText } from "./About";
import { keyLabel, readPress, type KeyPress } from "./keys";
import { loginText } from "./Login";
import { desktopPaneText, sizeText } from "./parts";
import { modelProblemText } from "./Talk";
import { busyText, updateErrorText, updateStateText } from "./Updates";
import { phraseOk, wakeStateText } from "./Wake";
import { WA_SILENCE_MS, waStateText } from "./Messaging";
import { COMMS, settingsRig, TALK, WAKE, type SettingsRig } from "./testRig";

let r: SettingsRig | undefined;
afterEach(() => {
  r?.done();
  r = undefined;
});
const rig = (o: Parameters<typeof settingsRig>[0] = {}) => (r = settingsRig(o));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

const press = (over: Partial<KeyPress>): KeyPress => ({
  key: "",
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...over,
});

describe("the key recorder", () => {
  it.each([
    ["option+space", "Alt+Space"],
    ["option+shift+v", "Alt+Shift+V"],
    ["cmd+k", "Super+K"],
    ["Shift + Ctrl + return", "Ctrl+Shift+Enter"],
    ["super+shift+alt+ctrl+1", "Ctrl+Alt+Shift+Super+1"],
    ["alt+tab", "Alt+Tab"],
  ])("names %j as %j", (accel, label) => {
    expect(keyLabel(accel)).toBe(label);
  });

  it.each<[Partial<KeyPress>, ReturnType<typeof readPress>]>([
    [{ key: " ", code: "Space", altKey: true }, { accel: "alt+space" }],
    [{ key: "K", code: "KeyK", metaKey: true, shiftKey: true }, { accel: "shift+super+k" }],
    [{ key: "!", code: "Digit1", ctrlKey: true, shiftKey: true }, { accel: "ctrl+shift+1" }],
    [{ key: "Enter", code: "Enter", ctrlKey: true, altKey: true }, { accel: "ctrl+alt+return" }],
    [{ key: "k", code: "KeyK" }, "bad"],
    [{ key: "K", code: "KeyK", shiftKey: true }, "bad"],
    [{ key: "F5", code: "F5", ctrlKey: true }, "bad"],
    [{ key: "ArrowUp", code: "ArrowUp", altKey: true }, "bad"],
    [{ key: "Alt", code: "AltLeft", altKey: true }, "wait"],
    [{ key: "Escape", code: "Escape", altKey: true }, "cancel"],
  ])("reads %j as %j", (e, want) => {
    expect(readPress(press(e))).toEqual(want);
  });

  it("saves the next combination, and Escape saves nothing", async () => {
    rig({ pane: "talk" });
    await r!.flush();
    fireEvent.click(button("Change: Open the panel"));
    fireEvent.keyDown(document, { key: "Alt", code: "AltLeft", altKey: true });
    fireEvent.keyDown(document, { key: " ", code: "Space", altKey: true });
    await r!.flush();
    expect(r!.sent("settings.set").map((l) => l.params)).toEqual([{ patch: { hotkeys: { summon: "alt+space" } } }]);
    expect(document.querySelector(".key-label")!.textContent).toBe("Alt+Space");
    fireEvent.click(button("Change: Talk"));
    fireEvent.keyDown(document, { key: "q", code: "KeyQ" });
    expect(screen.getByText("Use Ctrl, Alt or Super with a letter, a digit, Space, Tab or Enter")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape", code: "Escape" });
    await r!.flush();
    expect(r!.sent("settings.set")).toHaveLength(1);
    expect(button("Change: Talk")).toBeTruthy();
  });

  it.each([
    ["unsupported", "Your desktop doesn't let apps use global keys"],
    ["invalid", "That key can't be used"],
    ["failed", "Another program holds that key"],
  ])("says the app's %s for a key", async (word, text) => {
    rig({ pane: "talk" });
    await r!.flush();
    r!.fk.emit("node:keys", { summon: "ok", push_to_talk: word, release: true });
    await r!.flush();
    const row = button("Change: Talk").closest(".key-row") as HTMLElement;
    expect(within(row).getByText(text)).toBeTruthy();
  });
});

describe("updates", () => {
  it.each<[UpdateState, string]>([
    [{ state: "off" }, "Updates come with your package manager"],
    [{ state: "idle", checked: 1767261600 }, "Up to date"],
    [{ state: "checking" }, "Checking for updates…"],
    [{ state: "downloading", version: "1.2.0" }, "Getting version 1.2.0…"],
    [{ state: "available", version: "1.2.0" }, "Version 1.2.0 is available"],
    [{ state: "ready", version: "1.2.0" }, "Version 1.2.0 is installed. Restart Quivlets to use it."],
    [{ state: "required", version: "2.0.0" }, "Version 2.0.0 is installed. Restart Quivlets to use it."],
    [{ state: "installing" }, "Restarting…"],
    [{ state: "failed" }, "The update didn't work"],
    [{ state: "failed", why: "signature" }, "The update's signature didn't check out, so it wasn't installed"],
    [{ state: "sideways" as never }, "Unknown"],
  ])("reads %j", (u, text) => {
    expect(updateStateText(u)).toBe(text);
  });

  it.each([
    ["update_off", "Updates come with your package manager"],
    ["update_not_now", "There's nothing to install right now"],
    ["update_failed", "The update couldn't be installed"],
    ["update_busy:call", "Restarts when the call ends"],
    ["update_busy:recording", "Restarts when you finish recording"],
    ["update_busy:workbench", "Restarts when your workbench sessions end"],
    ["update_busy:hands", "Restarts when your Companion's hands finish"],
    ["update_busy:other", "Restarts when you're done"],
    ["bridge: not this window", "The update couldn't be installed"],
  ])("says the app's %s as a sentence", (word, text) => {
    expect(updateErrorText(new FaceError("app", word, { method: "UpdateInstall" }))).toBe(text);
  });

  it("offers Restart now for an installed version, the busy reason, and auto only when the payload has it", async () => {
    rig({ pane: "updates" });
    await r!.flush();
    r!.fk.emit("node:update", { state: "ready", version: "0.5.0", current: "0.4.1", busy: "call" });
    await r!.flush();
    expect(screen.getByText("Version 0.5.0 is installed. Restart Quivlets to use it.")).toBeTruthy();
    expect(screen.getByText(busyText("call"))).toBeTruthy();
    expect(screen.queryByRole("switch", { name: "Install automatically" })).toBeNull();
    r!.fk.bound("UpdateInstall", () => {
      throw new Error("update_busy:call");
    });
    fireEvent.click(button("Restart now"));
    await r!.flush();
    expect(r!.fk.calls.filter((c) => c.method === "UpdateInstall")).toHaveLength(1);
    expect(screen.getAllByText("Restarts when the call ends")).toHaveLength(2);
    r!.fk.emit("node:update", { state: "idle", auto: false, checked: 1767261600 });
    r!.fk.emit("node:updated", { version: "0.4.1", notes: "Fixes.\n<b>Faster</b> start." });
    await r!.flush();
    expect(screen.getByRole("switch", { name: "Install automatically" })).toBeTruthy();
    expect(screen.getByText("Updated to 0.4.1")).toBeTruthy();
    expect(document.querySelector(".notes")!.textContent).toBe("Fixes.\n<b>Faster</b> start.");
    fireEvent.click(button("Check now"));
    await r!.flush();
    expect(screen.getByText("Updates come with your package manager", { selector: ".hold-note" })).toBeTruthy();
  });

  it("in the rooms window sends the person to the panel for the restart", async () => {
    rig({ pane: "updates", window: "rooms" });
    await r!.flush();
    r!.fk.emit("node:update", { state: "ready", version: "0.5.0" });
    await r!.flush();
    expect(screen.queryByRole("button", { name: "Restart now" })).toBeNull();
    fireEvent.click(button("Restart in the panel"));
    await r!.flush();
    expect(r!.fk.calls.filter((c) => c.method === "OpenSettings")).toHaveLength(1);
    expect(r!.fk.calls.filter((c) => c.method === "MicTestStart")).toHaveLength(0);
  });
});

describe("start at login", () => {
  it.each([
    ["enabled", "Quivlets starts when you log in", true, false],
    ["not_registered", "Quivlets doesn't start when you log in", false, false],
    ["not_found", "Quivlets isn't installed where your desktop can start it", false, false],
    ["requires_approval", "Allow it in your desktop's startup settings", true, false],
    ["unsupported", "This copy of Quivlets can't start at login", false, true],
    ["sideways", "Unknown", false, false],
  ])("%s reads its words", async (word, text, on, disabled) => {
    expect(loginText(word)).toBe(text);
    rig({ pane: "login",
      prepare: (fk) => {
        fk.bound("LoginState", () => word);
        fk.bound("SetLoginItem", (v) => (v ? "enabled" : "not_registered"));
      },
    });
    await r!.flush();
    const sw = screen.getByRole("switch", { name: "Open at login" }) as HTMLInputElement;
    // What the switch does is said under it, and read with it.
    expect(sw.getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(sw.getAttribute("aria-describedby")!)!.textContent).toBe(
      "Your Companion is there when you sit down, with no window until you call it.",
    );
    expect(screen.getByText(text)).toBeTruthy();
    expect(sw.checked).toBe(on);
    expect(sw.disabled).toBe(disabled);
    if (disabled) return;
    fireEvent.click(sw);
    await r!.flush();
    expect(r!.fk.calls.filter((c) => c.method === "SetLoginItem").map((c) => c.args)).toEqual([[!on]]);
    expect(screen.getByText(loginText(on ? "not_registered" : "enabled"))).toBeTruthy();
  });
});

describe("notifications from the desktop", () => {
  it.each([
    ["granted", "Notices show on your desktop", null],
    ["denied", "Your desktop hides Quivlets' notices", "Open notification settings"],
    ["blocked", "Your desktop hides Quivlets' notices", "Open notification settings"],
    ["style_none", "Your desktop hides Quivlets' notices", "Open notification settings"],
    ["undetermined", null, "Allow notices"],
  ])("%s", async (word, text, action) => {
    rig({ pane: "notify" });
    await r!.flush();
    r!.fk.emit("node:notify-permission", word);
    await r!.flush();
    if (text) expect(screen.getByText(text)).toBeTruthy();
    if (action === "Open notification settings") {
      r!.fk.bound("OpenNotifySettings", () => {
        throw new Error(NO_PAGE("notification"));
      });
      fireEvent.click(button(action));
      await r!.flush();
      expect(r!.fk.calls.filter((c) => c.method === "OpenNotifySettings")).toHaveLength(1);
      expect(screen.getByText("Your desktop has no settings window Quivlets can open. Open your desktop's settings yourself.")).toBeTruthy();
    } else if (action === "Allow notices") {
      r!.fk.bound("RequestNotifyPermission", () => "granted");
      fireEvent.click(button(action));
      await r!.flush();
      expect(screen.getByText("Notices show on your desktop")).toBeTruthy();
    }
  });

  it("says when notices show in the panel only", async () => {
    rig({ pane: "notify" });
    await r!.flush();
    r!.fk.emit("node:notify-mode", "face");
    await r!.flush();
    expect(screen.getByText("Notices show in the panel only")).toBeTruthy();
  });
});

// The app's errors for the desktop's settings windows, as its opener words them.
const NO_PAGE = (what: string) =>
  `syssettings: Quivlets can open the ${what} settings only on GNOME and KDE Plasma; open them from your desktop's settings`;
const NOT_INSTALLED = (what: string, program: string) =>
  `syssettings: the ${what} settings could not be opened: ${program} is not installed; open them from your desktop's settings`;

describe("the desktop's settings windows", () => {
  const noPage = "Your desktop has no settings window Quivlets can open. Open your desktop's settings yourself.";
  const failed = "Your desktop's settings window didn't open. Open your desktop's settings yourself.";
  it.each<[string, unknown, string]>([
    ["another desktop, sound", new FaceError("app", NO_PAGE("sound input")), noPage],
    ["another desktop, notices", new FaceError("app", NO_PAGE("notification")), noPage],
    [
      "GNOME without its settings",
      new FaceError("app", NOT_INSTALLED("notification", "gnome-control-center")),
      "Your desktop's settings program, gnome-control-center, isn't installed. Open your desktop's settings yourself.",
    ],
    [
      "a program name with markup",
      new FaceError("app", NOT_INSTALLED("sound input", "<b>x</b>")),
      "Your desktop's settings program isn't installed. Open your desktop's settings yourself.",
    ],
    ["a program that would not start", new FaceError("app", "syssettings: start /usr/bin/systemsettings: Permission denied"), failed],
    ["an app without the notices opener", new FaceError("app", "bridge: no settings page to open"), "This copy of Quivlets can't open your desktop's settings. Open them yourself."],
    ["an app without the sound opener", new FaceError("app", "bridge: no settings opener"), "This copy of Quivlets can't open your desktop's settings. Open them yourself."],
    ["no page runtime", new FaceError("app", "kit: no page runtime"), failed],
    ["the link down", new FaceError("link_down", "down"), "Quivlets on this computer is not answering right now."],
  ])("%s reads its sentence", (_, e, text) => {
    expect(desktopPaneText(e)).toBe(text);
  });

  it.each<["notify" | "mic", "OpenNotifySettings" | "OpenMicSettings", string, string]>([
    ["notify", "OpenNotifySettings", "Open notification settings", NO_PAGE("notification")],
    ["mic", "OpenMicSettings", "Sound settings…", NOT_INSTALLED("sound input", "systemsettings")],
  ])("the %s pane's button says the opener's refusal where it was, and a later opening clears it", async (pane, method, name, error) => {
    rig({ pane });
    await r!.flush();
    if (pane === "notify") {
      r!.fk.emit("node:notify-permission", "denied");
      await r!.flush();
    }
    r!.fk.bound(method, () => {
      throw new Error(error);
    });
    fireEvent.click(button(name));
    await r!.flush();
    const said = desktopPaneText(new FaceError("app", error));
    expect(said).not.toBe("This app could not do that.");
    expect(within(button(name).parentElement!).getByText(said)).toBeTruthy();
    r!.fk.bound(method, () => null);
    fireEvent.click(button(name));
    await r!.flush();
    expect(screen.queryByText(said)).toBeNull();
    expect(r!.fk.calls.filter((c) => c.method === method)).toHaveLength(2);
  });
});

describe("about", () => {
  type Told = Array<["node:update", UpdateState] | ["node:updated", { version: string; notes: string }]>;
  it.each<[string, Told, string | null]>([
    ["nothing told", [], null],
    ["updates with the package manager", [["node:update", { state: "off" }]], null],
    ["the updater's running version", [["node:update", { state: "idle", current: "0.4.2" }]], "Desktop app 0.4.2"],
    ["not the version waiting to install", [["node:update", { state: "ready", version: "0.6.0", current: "0.4.2" }]], "Desktop app 0.4.2"],
    ["the version just updated to", [["node:updated", { version: "0.5.0", notes: "" }]], "Desktop app 0.5.0"],
  ])("shows the desktop app's own version: %s", async (_, told, line) => {
    rig({ pane: "about" });
    await r!.flush();
    for (const [name, data] of told) r!.fk.emit(name, data);
    await r!.flush();
    const pane = screen.getByRole("region", { name: "About" });
    expect(within(pane).getByText("Quivlets 0.4.1")).toBeTruthy();
    expect(appVersion()).toBe(line ? line.slice("Desktop app ".length) : "");
    if (line) expect(within(pane).getByText(line)).toBeTruthy();
    else expect(within(pane).queryByText(/^Desktop app/)).toBeNull();
  });

  it("copies both versions in the details", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text: string) => void copied.push(text) },
    });
    try {
      rig({ pane: "about" });
      await r!.flush();
      r!.fk.emit("node:update", { state: "idle", current: "0.4.2" });
      await r!.flush();
      fireEvent.click(button("Copy details"));
      await r!.flush();
      expect(copied).toHaveLength(1);
      expect(copied[0]!.split("\n").slice(0, 2)).toEqual(["Quivlets 0.4.1", "Desktop app 0.4.2"]);
      expect(screen.getByText("Copied")).toBeTruthy();
    } finally {
      Reflect.deleteProperty(navigator, "clipboard");
    }
  });
});

describe("lengths of time and sizes", () => {
  it.each([
    [0, "0 s"],
    [40.9, "40 s"],
    [60, "1 min"],
    [3720, "1 h 2 min"],
    [86_400 * 3 + 3600 * 5 + 59, "3 d 5 h"],
    [-5, "0 s"],
  ])("%s seconds of uptime read %j", (secs, text) => {
    expect(uptimeText(secs)).toBe(text);
  });

  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 kB"],
    [1500, "1.5 kB"],
    [142_000_000, "142 MB"],
    [71_250_000, "71.3 MB"],
    [1_600_000_000, "1.6 GB"],
    [3.2e15, "3200 TB"],
    [-1, "Unknown"],
    [Number.NaN, "Unknown"],
  ])("%s bytes read %j", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("the microphone", () => {
  it("tests with the level meter until the app says done, and names a fallback", async () => {
    rig({ pane: "mic" });
    await r!.flush();
    r!.fk.bound("MicTestStart", () => "ok");
    fireEvent.click(button("Test the microphone"));
    await r!.flush();
    r!.fk.emit("node:mic-level", { level: 0.42, done: false });
    await r!.flush();
    const meter = screen.getByRole("meter", { name: "Microphone level" });
    expect(meter.getAttribute("aria-valuenow")).toBe("42");
    r!.fk.emit("node:mic-level", { level: 0, done: true });
    await r!.flush();
    expect(screen.queryByRole("meter")).toBeNull();
    r!.fk.emit("node:mic", { devices: [], fell_back: true, using: { uid: "d", name: "<Webcam>" } });
    await r!.flush();
    expect(screen.getByText("Your chosen microphone isn't connected; using <Webcam>")).toBeTruthy();
  });

  it("says a refused test in its reason's words and stops a test on request", async () => {
    rig({ pane: "mic" });
    await r!.flush();
    fireEvent.click(button("Test the microphone"));
    await r!.flush();
    expect(screen.getByText(reasonText("mic_unavailable"))).toBeTruthy();
    r!.fk.bound("MicTestStart", () => "ok");
    fireEvent.click(button("Test the microphone"));
    await r!.flush();
    fireEvent.click(button("Stop"));
    await r!.flush();
    expect(r!.fk.calls.filter((c) => c.method === "MicTestStop")).toHaveLength(1);
  });
});

describe("the local speech model", () => {
  it("downloads only after the size was agreed, follows progress, cancels and deletes", async () => {
    rig({ pane: "talk" });
    await r!.flush();
    fireEvent.click(button("Download the speech model (142 MB)"));
    expect(r!.sent("talk.model.download")).toHaveLength(0);
    r!.fk.answer("talk.model.download", { ...TALK.local_model, state: "downloading", downloaded_bytes: 0 });
    fireEvent.click(button("Download 142 MB"));
    await r!.flush();
    expect(r!.sent("talk.model.download").map((l) => l.params)).toEqual([
      { model_id: "whisper-small", consent: { granted: true, size_bytes: 142_000_000 } },
    ]);
    r!.fk.event("talk.model", { ...TALK.local_model, state: "downloading", downloaded_bytes: 71_000_000 });
    await r!.flush();
    expect(screen.getByText("Downloading the speech model: 71 MB of 142 MB")).toBeTruthy();
    r!.fk.answer("talk.model.cancel", { ...TALK.local_model, state: "absent" });
    fireEvent.click(button("Cancel"));
    await r!.flush();
    expect(r!.sent("talk.model.cancel").map((l) => l.params)).toEqual([{}]);
    r!.fk.event("talk.model", { ...TALK.local_model, state: "ready" });
    await r!.flush();
    r!.fk.answer("talk.model.delete", { ...TALK.local_model, state: "absent" });
    fireEvent.click(button("Delete the model"));
    await r!.flush();
    expect(r!.sent("talk.model.delete")).toHaveLength(1);
    r!.fk.event("talk.model", {
      ...TALK.local_model,
      state: "damaged",
      problem: { reason: "download_failed", message: "x", retryable: true },
    });
    await r!.flush();
    expect(screen.getByText("The speech model on this computer is damaged. Download it again.")).toBeTruthy();
    expect(screen.getByText(reasonText("download_failed"))).toBeTruthy();
  });

  it.each<[string, string, boolean]>([
    ["bad model url", "This build has no speech model to install.", false],
    ["the model is not part of this installation", "This build has no speech model to install.", false],
    ["the download was interrupted", reasonText("download_failed"), true],
    ["the model server answered 503", reasonText("download_failed"), true],
  ])("a download that failed with %j reads %j, the download offered again: %s", async (message, text, again) => {
    rig({ pane: "talk" });
    await r!.flush();
    r!.fk.event("talk.model", {
      ...TALK.local_model,
      state: "absent",
      problem: { reason: "download_failed", message, retryable: true },
    });
    await r!.flush();
    expect(modelProblemText({ reason: "download_failed", message, retryable: true })).toBe(text);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText(message)).toBeNull();
    expect(screen.queryByRole("button", { name: "Download the speech model (142 MB)" }) !== null).toBe(again);
  });

  it("says a refused voice mode in its reason's words", async () => {
    rig({ pane: "talk" });
    await r!.flush();
    r!.fk.fail("talk.mode.set", { reason: "model_missing" });
    fireEvent.click(screen.getByRole("radio", { name: "Transcribed on this computer" }));
    await r!.flush();
    expect(screen.getByText(reasonText("model_missing"))).toBeTruthy();
    expect((screen.getByRole("radio", { name: "Transcribed in the cloud" }) as HTMLInputElement).checked).toBe(true);
  });
});

describe("the wake phrase", () => {
  it.each([
    [{ state: "listening", phrase: "Hey Quiv" }, "Listening for “Hey Quiv”"],
    [{ state: "off", phrase: "Alpha" }, "Not listening"],
    [{ state: "paused", phrase: "Alpha", reason: "locked" }, "Paused while the screen is locked"],
    [{ state: "paused", phrase: "Alpha", reason: "mic_in_use" }, "Paused because another program uses the microphone"],
    [{ state: "paused", phrase: "Alpha", reason: "call" }, "Paused while a call uses the microphone"],
    [{ state: "paused", phrase: "Alpha", reason: "what" }, "Unknown"],
    [{ state: "dreaming", phrase: "Alpha" }, "Unknown"],
  ])("%j reads %j", (w, text) => {
    expect(wakeStateText(w)).toBe(text);
  });

  it.each([
    ["Alpha", true],
    ["hey quiv", true],
    ["O'Neil", true],
    ["abc", false],
    ["a b c", false],
    ["hey 2", false],
    ["x".repeat(41), false],
  ])("the phrase %j is %s", (p, ok) => {
    expect(phraseOk(p)).toBe(ok);
  });

  it.each([
    [{ ...WAKE, available: false }, null],
    [null, { reason: "not_available_yet" }],
  ])("a build that can't listen keeps the switch off", async (state, failure) => {
    rig({ pane: "wake",
      prepare: (fk) => {
        if (state) fk.always("wake.get", state);
        if (failure) {
          fk.always("wake.get", undefined);
          fk.fail("wake.get", failure);
        }
      },
    });
    await r!.flush();
    const sw = screen.getByRole("switch", { name: "Listen for a wake phrase" }) as HTMLInputElement;
    expect(sw.checked).toBe(false);
    expect(sw.disabled).toBe(true);
    expect(screen.getByText("This build can't listen for a wake phrase")).toBeTruthy();
  });

  it("says a phrase the daemon refuses as invalid params", async () => {
    rig({ pane: "wake" });
    await r!.flush();
    r!.fk.fail("wake.set", { code: -32602 });
    const field = screen.getByRole("textbox", { name: "Phrase" }) as HTMLInputElement;
    field.value = "hello there";
    fireEvent.input(field);
    fireEvent.submit(field.closest("form")!);
    await r!.flush();
    expect(screen.getByText("Use at least four letters")).toBeTruthy();
    r!.fk.event("wake.state", { ...WAKE, enabled: true, state: "listening", phrase: "Hey Quiv" });
    await r!.flush();
    expect(screen.getByText("Listening for “Hey Quiv”")).toBeTruthy();
  });
});

// What a phone's camera sees of the drawn picture: the path's modules painted 5 px each.
function readDrawnQr(svg: Element): string | null {
  const units = Number(svg.getAttribute("viewBox")!.split(" ")[2]);
  const px = 5;
  const w = units * px;
  const img = new Uint8ClampedArray(w * w * 4).fill(255);
  for (const m of svg.querySelector("path")!.getAttribute("d")!.matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
    const [x, y, len] = [Number(m[1]), Number(m[2]), Number(m[3])];
    for (let yy = y * px; yy < (y + 1) * px; yy++)
      for (let xx = x * px; xx < (x + len) * px; xx++) {
        const i = (yy * w + xx) * 4;
        img[i] = img[i + 1] = img[i + 2] = 0;
      }
  }
  return jsQR(img, w, w)?.data ?? null;
}

// A WhatsApp QR text as the Companion sends one: long, mixed case, commas and slashes.
const WA_QR = "2@AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=,QuivletsPairing/Key+Mixed,Case==";

describe("WhatsApp", () => {
  it.each([
    ["linked", "Linked"],
    ["line_down", "Linked, but the line is down"],
    ["outdated", "Update WhatsApp on your phone"],
    ["not_offered", "Not offered for your account"],
    // A state the Companion has not told, or one this build does not know, never reads "Unknown".
    ["unknown", "No word from your Companion yet"],
    ["sideways", "No word from your Companion yet"],
  ])("%s reads %j", (state, text) => {
    expect(waStateText(state)).toBe(text);
  });

  it("links by the QR, reads the status on each event, never puts the QR in text", async () => {
    rig({ pane: "comms" });
    await r!.flush();
    r!.fk.answer("comms.wa.pair", { flow_id: "wa-1", door: "qr", state: "starting" });
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-1", door: "qr", state: "starting" });
    fireEvent.click(button("Link WhatsApp"));
    await r!.flush();
    expect(r!.sent("comms.wa.pair").map((l) => l.params)).toEqual([{ door: "qr" }]);
    expect(r!.sent("comms.wa.pair.status").map((l) => l.params)).toEqual([{ flow_id: "wa-1" }]);
    r!.fk.answer("comms.wa.pair.status", {
      flow_id: "wa-1",
      door: "qr",
      state: "qr",
      qr: WA_QR,
      expires_at: new Date(Date.now() + 60_000).toISOString(),
    });
    r!.fk.event("comms.wa.pair", { flow_id: "wa-1", state: "qr" });
    await r!.flush();
    expect(r!.sent("comms.wa.pair.status")).toHaveLength(2);
    expect(readDrawnQr(screen.getByRole("img", { name: "QR code" }))).toBe(WA_QR);
    expect(screen.getByText("In WhatsApp on your phone: Linked devices, then Link a device")).toBeTruthy();
    expect(screen.getByText(/^Runs out in (59|60) s$/)).toBeTruthy();
    expect(document.body.textContent).not.toContain("AbCdEfGh");
    for (const el of document.querySelectorAll("*"))
      for (const a of el.attributes) expect(a.value, a.name).not.toContain("AbCdEfGh");
    // Another flow's event is not this one's.
    r!.fk.event("comms.wa.pair", { flow_id: "wa-9", state: "qr" });
    await r!.flush();
    expect(r!.sent("comms.wa.pair.status")).toHaveLength(2);
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-1", door: "qr", state: "linked", last_digits: "42" });
    r!.fk.event("comms.wa.pair", { flow_id: "wa-1", state: "linked" });
    await r!.flush();
    expect(screen.getByText("Linked (number ending 42)")).toBeTruthy();
    expect(screen.queryByRole("img", { name: "QR code" })).toBeNull();
  });

  it("the code door sends the number once, clears the field and shows the code", async () => {
    rig({ pane: "comms" });
    await r!.flush();
    fireEvent.click(button("Use a code instead"));
    const field = screen.getByRole("textbox", { name: "Your WhatsApp number, with country code" }) as HTMLInputElement;
    r!.fk.fail("comms.wa.pair", { reason: "phone_invalid" });
    field.value = "+91 12";
    fireEvent.input(field);
    fireEvent.submit(field.closest("form")!);
    await r!.flush();
    expect(field.value).toBe("");
    expect(screen.getByText("That number needs 8 to 15 digits")).toBeTruthy();
    r!.fk.answer("comms.wa.pair", { flow_id: "wa-2", door: "code", state: "starting" });
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-2", door: "code", state: "code", code: "ABCD1234" });
    field.value = "+91 98765 43210";
    fireEvent.input(field);
    fireEvent.submit(field.closest("form")!);
    await r!.flush();
    expect(r!.sent("comms.wa.pair").map((l) => l.params)).toEqual([
      { door: "code", phone: "+91 12" },
      { door: "code", phone: "+91 98765 43210" },
    ]);
    expect(screen.getByText("ABCD-1234")).toBeTruthy();
    expect(document.body.innerHTML).not.toContain("98765");
    fireEvent.click(button("Cancel"));
    await r!.flush();
    expect(r!.sent("comms.wa.pair.cancel").map((l) => l.params)).toEqual([{ flow_id: "wa-2" }]);
    expect(screen.queryByText("ABCD-1234")).toBeNull();
  });

  it.each([
    ["ABCD1234", "ABCD-1234"],
    ["abcd1234", null],
    ["<b>ABCD</b>", null],
  ])("a code %j is drawn as %j", async (code, shown) => {
    rig({ pane: "comms" });
    await r!.flush();
    r!.fk.answer("comms.wa.pair", { flow_id: "wa-3", door: "code", state: "code" });
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-3", door: "code", state: "code", code });
    fireEvent.click(button("Use a code instead"));
    const field = screen.getByRole("textbox", { name: "Your WhatsApp number, with country code" }) as HTMLInputElement;
    field.value = "+4915112345678";
    fireEvent.input(field);
    fireEvent.submit(field.closest("form")!);
    await r!.flush();
    if (shown) expect(screen.getByText(shown)).toBeTruthy();
    else {
      expect(screen.getByText("Try again")).toBeTruthy();
      expect(document.body.textContent).not.toContain(code);
    }
  });

  it.each(["insecure_link", "needs_companion", "droplet_away", "offline", "rate_limited"])(
    "a refused link says %s in its words",
    async (reason) => {
      rig({ pane: "comms" });
      await r!.flush();
      r!.fk.fail("comms.wa.pair", { reason });
      fireEvent.click(button("Link WhatsApp"));
      await r!.flush();
      expect(screen.getByText(reasonText(reason))).toBeTruthy();
    },
  );

  it("says mail's state without names", async () => {
    rig({ pane: "comms" });
    await r!.flush();
    expect(COMMS.mail.state).toBe("linked");
    expect(screen.getAllByText("Linked").length).toBeGreaterThan(0);
    expect(screen.getByText(/^Last read /)).toBeTruthy();
  });
});

// An ask nothing answers: the daemon ends the flow after its silence, and the face reads that end
// (or, if the flow still reads "starting" then, gives it up itself), so the person gets a sentence
// and "Try again" rather than "Asking WhatsApp…" for ever.
describe("the pairing's end", () => {
  afterEach(() => vi.useRealTimers());
  const settle = () =>
    act(async () => {
      for (let i = 0; i < 8; i++) await vi.advanceTimersByTimeAsync(0);
    });
  const unavailable = { reason: "whatsapp_unavailable", message: "no answer", retryable: true };

  it.each([
    ["the daemon ended it", { state: "ended", problem: unavailable }, false],
    ["it still reads starting", { state: "starting" }, true],
  ])("after the silence, %s: Couldn't reach WhatsApp, and Try again asks anew", async (_name, after, cancels) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    rig({ pane: "comms" });
    await settle();
    r!.fk.always("comms.wa.pair", { flow_id: "wa-5", door: "qr", state: "starting" });
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-5", door: "qr", state: "starting" });
    fire.click(button("Link WhatsApp"));
    await settle();
    expect(screen.getByText("Asking WhatsApp…")).toBeTruthy();
    // Nothing is asked again before the silence is out.
    await act(async () => void (await vi.advanceTimersByTimeAsync(WA_SILENCE_MS - 1_000)));
    expect(r!.sent("comms.wa.pair.status")).toHaveLength(1);
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-5", door: "qr", ...after });
    await act(async () => void (await vi.advanceTimersByTimeAsync(1_000)));
    await settle();
    expect(r!.sent("comms.wa.pair.status")).toHaveLength(2);
    expect(screen.queryByText("Asking WhatsApp…")).toBeNull();
    expect(screen.getByText("Couldn't reach WhatsApp.")).toBeTruthy();
    expect(r!.sent("comms.wa.pair.cancel").map((l) => l.params)).toEqual(cancels ? [{ flow_id: "wa-5" }] : []);
    expect(screen.queryByRole("button", { name: "Link WhatsApp" })).toBeNull();
    r!.fk.answer("comms.wa.pair.status", { flow_id: "wa-5", door: "qr", state: "qr", qr: WA_QR });
    fire.click(button("Try again"));
    await settle();
    expect(r!.sent("comms.wa.pair").map((l) => l.params)).toEqual([{ door: "qr" }, { door: "qr" }]);
    expect(screen.getByRole("img", { name: "QR code" })).toBeTruthy();
  });
});

describe("signing out", () => {
  it("node:menu sign_out opens the sheet in the panel's settings", async () => {
    rig();
    await r!.flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    r!.fk.emit("node:menu", "sign_out");
    await r!.flush();
    expect(screen.getByRole("heading", { name: "Account" })).toBeTruthy();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("\"Sign out…\" opens the sheet", async () => {
    rig({ pane: "account" });
    await r!.flush();
    fireEvent.click(button("Sign out…"));
    await r!.flush();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
