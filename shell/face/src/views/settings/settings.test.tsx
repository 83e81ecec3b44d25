import { act, fireEvent, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { waitingCount } from "../../client/client";
import { reasonText } from "../../client/errors";
import { ROOMS } from "../../rooms/registry";
import { settings as settingsSignal } from "../../stores/settings";
import { SECTIONS, type SectionId } from "./Sections";
import * as statusStore from "../../stores/status";
import type { SentLine } from "../../../test/fakeKit";
import { render } from "preact";
import SettingsView, { FIRST_WAIT_MS } from "./Settings";
import { COMMS, PREFS, rowOf, rowTitles, settingsOf, settingsRig, WAKE, type RigOptions, type SettingsRig } from "./testRig";

let r: SettingsRig | undefined;
afterEach(() => {
  r?.done();
  r = undefined;
});

const switchNamed = (name: string) => screen.getByRole("switch", { name }) as HTMLInputElement;
const radioNamed = (name: string) => screen.getByRole("radio", { name }) as HTMLInputElement;
const boxNamed = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
const textNamed = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

function typeInto(el: HTMLInputElement, v: string): void {
  el.value = v;
  fireEvent.input(el);
}

describe("the settings view", () => {
  it("is the settings room of both windows", () => {
    expect(ROOMS.find((d) => d.id === "settings")).toMatchObject({ windows: ["panel", "rooms"], title: "room.settings" });
  });

  it("reads every pane on show and draws the name as text", async () => {
    r = settingsRig();
    await r!.flush();
    for (const m of ["settings.get", "notify.prefs.get", "wake.get", "comms.get"])
      expect(r!.sent(m), m).toHaveLength(1);
    // The voice mode is the Talk pane's alone.
    expect(r!.sent("talk.mode.get")).toHaveLength(0);
    expect(r!.fk.calls.filter((c) => c.method === "MicInfo")).toHaveLength(1);
    expect(screen.getByText("Signed in as <b>Asha</b>")).toBeTruthy();
    expect(document.querySelector("b")).toBeNull();
    // About's own reads wait for its pane.
    expect(r!.sent("diag.info")).toHaveLength(0);
    await r!.open("about");
    expect(r!.sent("diag.info")).toHaveLength(1);
    expect(r!.sent("diag.logs.tail").map((l) => l.params)).toEqual([{ lines: 200, level: "info" }]);
    expect(screen.getByText("2026-01-01T10:00:00Z info rpc: <i>hello</i>")).toBeTruthy();
    expect(screen.getByText("Test build")).toBeTruthy();
    expect(screen.getByText("Running for 1 h 2 min")).toBeTruthy();
    await r!.open("comms");
    expect(screen.getByText("2 mailboxes")).toBeTruthy();
    expect(screen.getByText("1 need signing in again on your phone")).toBeTruthy();
    // Read when the Talk pane is shown, and again on each rise of the link while it is.
    await r!.open("talk");
    expect(r!.sent("talk.mode.get")).toHaveLength(1);
    r!.fk.emit("node:link", "down");
    r!.fk.emit("node:link", "up");
    await r!.flush();
    expect(r!.sent("talk.mode.get")).toHaveLength(2);
    await r!.open("about");
    r!.fk.emit("node:link", "down");
    r!.fk.emit("node:link", "up");
    await r!.flush();
    expect(r!.sent("talk.mode.get")).toHaveLength(2);
  });

  it("sends the panes' reads as the list is put in the page, before it is painted", () => {
    r = settingsRig({ mount: false });
    // Preact's own render, outside act: only what runs with the commit has run, nothing a frame later.
    const host = document.body.appendChild(document.createElement("div"));
    render(<SettingsView window="panel" />, host);
    expect(rowTitles()).toHaveLength(11);
    for (const m of ["settings.get", "notify.prefs.get", "wake.get", "comms.get"]) expect(r!.sent(m), m).toHaveLength(1);
    expect(r!.fk.calls.filter((c) => c.method === "MicInfo" || c.method === "LoginState")).toHaveLength(2);
    act(() => render(null, host));
    host.remove();
  });

  it.each([
    [[] as string[], ["Reading aloud", "Wake phrase", "Messaging apps"], []],
    [["speak", "wake", "comms"], [], ["Reading aloud", "Wake phrase", "Messaging apps"]],
  ])("with features %j leaves out the sections of the others", async (features, absent, present) => {
    r = settingsRig({ features: features as never });
    await r!.flush();
    const rows = rowTitles;
    for (const name of absent) expect(rows()).not.toContain(name);
    for (const name of present) expect(rows()).toContain(name);
    expect(rows().slice(0, 4)).toEqual(["Account", "Notifications", "Microphone", "Talk"]);
    expect(rows().slice(-4)).toEqual([
      "Open at login",
      "Updates",
      ...(features.includes("comms") ? ["Messaging apps"] : []),
      "Pictures from outside",
      "About",
    ].slice(-4));
    if (!features.includes("wake")) expect(r!.sent("wake.get")).toHaveLength(0);
    if (!features.includes("comms")) expect(r!.sent("comms.get")).toHaveLength(0);
  });
});

// Each section's one line in the list, read from its pane's first answer (and the app's words).
const LINES: Array<[SectionId, string, RigOptions["prepare"], ((r: SettingsRig) => void) | null]> = [
  ["account", "Signed in as <b>Asha</b>", undefined, null],
  [
    "account",
    "Signed in as <b>Asha</b> · key unlocked",
    () =>
      (statusStore.status.value = {
        ...statusStore.status.value!,
        key: { state: "unlocked", has_context_key: true },
      } as never),
    null,
  ],
  ["account", "Not signed in", () => (statusStore.status.value = { auth: { state: "signed_out" } } as never), null],
  ["notify", "On", undefined, null],
  ["notify", "Notices show on your desktop", undefined, (r) => r.fk.emit("node:notify-permission", "granted")],
  ["notify", "Your desktop hides Quivlets' notices", undefined, (r) => r.fk.emit("node:notify-permission", "denied")],
  ["notify", "Notices show in the panel only", undefined, (r) => r.fk.emit("node:notify-mode", "face")],
  ["mic", "System default", undefined, null],
  ["mic", "USB <Mic>", (fk) => fk.always("settings.get", settingsOf({ mic_uid: "usb-1", mic_name: "USB <Mic>" })), null],
  [
    "mic",
    "Using <Webcam>",
    undefined,
    (r) => r.fk.emit("node:mic", { devices: [], fell_back: true, using: { uid: "d", name: "<Webcam>" } }),
  ],
  // The talk key, not the panel's (Alt+Space).
  ["talk", "Alt+Shift+V", undefined, null],
  ["speak", "Off", undefined, null],
  ["speak", "On", (fk) => fk.always("settings.get", settingsOf({ read_aloud: true })), null],
  ["wake", "Off", undefined, null],
  ["wake", "Listening for “Alpha”", (fk) => fk.always("wake.get", { ...WAKE, enabled: true, state: "listening" }), null],
  ["wake", "This build can't listen for a wake phrase", (fk) => fk.always("wake.get", { ...WAKE, available: false }), null],
  ["login", "Quivlets starts when you log in", (fk) => fk.bound("LoginState", () => "enabled"), null],
  ["login", "This copy of Quivlets can't start at login", (fk) => fk.bound("LoginState", () => "unsupported"), null],
  ["updates", "Up to date", undefined, (r) => r.fk.emit("node:update", { state: "idle" })],
  ["updates", "Updates come with your package manager", undefined, (r) => r.fk.emit("node:update", { state: "off" })],
  ["comms", "WhatsApp: Not linked", undefined, null],
  [
    "comms",
    "WhatsApp: Linked",
    (fk) => fk.always("comms.get", { ...COMMS, whatsapp: { state: "linked", last_digits: "42" } }),
    null,
  ],
  ["pictures", "On", undefined, null],
  ["about", "Quivlets 0.4.1", undefined, null],
];

describe("the list of sections", () => {
  // The lines are written together once the first answers are in; one that waits on the Companion
  // holds the others no longer than FIRST_WAIT_MS, and its own line follows when it comes.
  it("writes the lines together, and does not wait long for a slow read", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const line = (id: SectionId) => rowOf(id)!.ariaDescribedByElements![0]!.textContent;
      const answers: Record<string, unknown> = { "settings.get": settingsOf(), "notify.prefs.get": PREFS, "wake.get": WAKE };
      r = settingsRig({
        prepare: (fk) =>
          fk.bound("Send", (text: unknown) => {
            const l = JSON.parse(String(text)) as SentLine;
            fk.lines.push(l);
            if (l.method in answers) void Promise.resolve().then(() => fk.reply(l.id, { result: answers[l.method] }));
            return null;
          }),
      });
      const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      await settle();
      // Every other read is in; the messaging apps' still waits, so no line is written yet.
      expect([line("talk"), line("wake"), line("comms")]).toEqual(["", "", ""]);
      await act(async () => void (await vi.advanceTimersByTimeAsync(FIRST_WAIT_MS)));
      expect([line("talk"), line("wake"), line("comms")]).toEqual(["Alt+Shift+V", "Off", ""]);
      const comms = r!.sent("comms.get")[0]!;
      act(() => r!.fk.reply(comms.id, { result: COMMS }));
      await settle();
      expect(line("comms")).toBe("WhatsApp: Not linked");
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      r?.done();
      r = undefined;
      vi.useRealTimers();
    }
  });

  it.each(LINES)("%s reads %j", async (id, line, prepare, after) => {
    r = settingsRig(prepare ? { prepare } : {});
    await r!.flush();
    after?.(r!);
    await r!.flush();
    const row = rowOf(id)!;
    expect(row.ariaDescribedByElements!.map((e) => e.textContent)).toEqual([line]);
    expect(document.querySelector("b")).toBeNull();
  });

  it("opens a section's pane in the panel, and Back returns to the list", async () => {
    r = settingsRig();
    await r!.flush();
    expect(screen.queryByRole("heading", { name: "Talk" })).toBeNull();
    fireEvent.click(button("Talk"));
    await r!.flush();
    expect(screen.getByRole("heading", { name: "Talk" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Settings" })).toBeNull();
    fireEvent.click(button("Back"));
    await r!.flush();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Talk" })).toBeNull();
    // The list drawn again: each row's button is described by its own line, the one after it.
    const lines = [...document.querySelectorAll(".settings-list > small")];
    expect(lines).toHaveLength(SECTIONS.length);
    for (const l of lines) expect(l.previousElementSibling!.ariaDescribedByElements).toEqual([l]);
    expect(rowOf("talk")!.ariaDescribedByElements![0]!.textContent).toBe("Alt+Shift+V");
  });
});

// Each control: what the person does, and the one call with only its field.
const CONTROLS: Array<[string, SectionId, () => void, string, Record<string, unknown>]> = [
  ["Drafts ready", "notify", () => fireEvent.click(switchNamed("Drafts ready")), "notify.prefs.set", { draft_ready: false }],
  ["Tasks finished", "notify", () => fireEvent.click(switchNamed("Tasks finished")), "notify.prefs.set", { task_finished: true }],
  ["Messages", "notify", () => fireEvent.click(switchNamed("Messages")), "notify.prefs.set", { dm: false }],
  ["Calls", "notify", () => fireEvent.click(switchNamed("Calls")), "notify.prefs.set", { calls: false }],
  ["Whispers", "notify", () => fireEvent.click(switchNamed("Whispers")), "notify.prefs.set", { whispers: false }],
  ["Hands asking", "notify", () => fireEvent.click(switchNamed("Hands asking")), "notify.prefs.set", { hands: false }],
  ["Workbench sessions", "notify", () => fireEvent.click(switchNamed("Workbench sessions")), "notify.prefs.set", { workbench: false }],
  ["Quiet until midnight", "notify", () => fireEvent.click(switchNamed("Quiet until midnight")), "notify.prefs.set", { quiet_today: true }],
  ["call_dnd", "notify", () => fireEvent.click(switchNamed("Do not disturb for calls")), "settings.set", { patch: { call_dnd: true } }],
  [
    "device_label",
    "account",
    () => {
      typeInto(textNamed("This computer's name"), "  Asha's laptop ");
      fireEvent.submit(textNamed("This computer's name").closest("form")!);
    },
    "settings.set",
    { patch: { device_label: "Asha's laptop" } },
  ],
  [
    "microphone",
    "mic",
    () => fireEvent.change(boxNamed("Microphone to use"), { target: { value: "usb-1" } }),
    "settings.set",
    { patch: { mic_uid: "usb-1", mic_name: "USB <Mic>" } },
  ],
  ["talk_style", "talk", () => fireEvent.click(radioNamed("Hold while you speak")), "settings.set", { patch: { talk_style: "hold" } }],
  ["voice mode", "talk", () => fireEvent.click(radioNamed("Transcribed on this computer")), "talk.mode.set", { mode: "local" }],
  ["read aloud", "speak", () => fireEvent.click(switchNamed("Read replies aloud")), "speak.set", { enabled: true }],
  [
    "reading voice",
    "speak",
    () => fireEvent.change(boxNamed("Voice"), { target: { value: "groq" } }),
    "settings.set",
    { patch: { read_aloud_voice: { provider: "groq" } } },
  ],
  ["try the voice", "speak", () => fireEvent.click(button("Try this voice")), "speak.preview", { voice: { provider: "sarvam" } }],
  [
    "outside pictures",
    "pictures",
    () => fireEvent.click(switchNamed("Load pictures from outside services")),
    "settings.set",
    { patch: { outside_pictures: false } },
  ],
  ["wake switch", "wake", () => fireEvent.click(switchNamed("Listen for a wake phrase")), "wake.set", { enabled: true }],
  [
    "wake phrase",
    "wake",
    () => {
      typeInto(textNamed("Phrase"), "hey  quivlets");
      fireEvent.submit(textNamed("Phrase").closest("form")!);
    },
    "wake.set",
    { phrase: "hey quivlets" },
  ],
];

describe("each control", () => {
  it.each(CONTROLS)("%s (in %s) makes one call with only its field", async (_name, pane, act, method, params) => {
    r = settingsRig({ pane });
    await r!.flush();
    const before = r!.fk.lines.length;
    act();
    await r!.flush();
    const after = r!.fk.lines.slice(before);
    expect(after.map((l) => l.method)).toEqual([method]);
    expect(after[0]!.params).toEqual(params);
  });

  it("follows settings.changed in every control", async () => {
    r = settingsRig({ pane: "notify" });
    await r!.flush();
    expect(switchNamed("Do not disturb for calls").checked).toBe(false);
    r!.fk.event(
      "settings.changed",
      settingsOf({
        call_dnd: true,
        talk_style: "hold",
        voice_mode: "local",
        read_aloud: true,
        outside_pictures: false,
        mic_uid: "hw-2",
        mic_name: "Built-in",
        device_label: "Desk",
        read_aloud_voice: { provider: "google" },
        hotkeys: { summon: "ctrl+alt+k", push_to_talk: "super+v", immersive: "super+shift+space" },
      }),
    );
    await r!.flush();
    expect(switchNamed("Do not disturb for calls").checked).toBe(true);
    const panes: Array<[SectionId, () => void]> = [
      [
        "talk",
        () => {
          expect(radioNamed("Hold while you speak").checked).toBe(true);
          expect(radioNamed("Transcribed on this computer").checked).toBe(true);
          expect([...document.querySelectorAll(".key-label")].map((k) => k.textContent)).toEqual([
            "Ctrl+Alt+K",
            "Super+V",
            "Shift+Super+Space",
          ]);
        },
      ],
      [
        "speak",
        () => {
          expect(switchNamed("Read replies aloud").checked).toBe(true);
          expect(boxNamed("Voice").value).toBe("google");
        },
      ],
      ["pictures", () => expect(switchNamed("Load pictures from outside services").checked).toBe(false)],
      ["mic", () => expect(boxNamed("Microphone to use").value).toBe("hw-2")],
      ["account", () => expect(textNamed("This computer's name").value).toBe("Desk")],
    ];
    for (const [pane, check] of panes) {
      await r!.open(pane);
      check();
    }
  });

  it("keeps the newest change when an older answer comes last", async () => {
    r = settingsRig({ pane: "notify" });
    await r!.flush();
    const dnd = () => switchNamed("Do not disturb for calls");
    r!.fk.bound("Send", (line: unknown) => {
      const l = JSON.parse(String(line));
      r!.fk.lines.push(l);
      return null;
    });
    fireEvent.click(dnd());
    fireEvent.click(dnd());
    await r!.flush();
    const [first, second] = r!.sent("settings.set");
    expect(first!.params).toEqual({ patch: { call_dnd: true } });
    expect(second!.params).toEqual({ patch: { call_dnd: false } });
    expect(dnd().checked).toBe(false);
    r!.fk.reply(second!.id, { result: settingsOf({ call_dnd: false }) });
    r!.fk.reply(first!.id, { result: settingsOf({ call_dnd: true }) });
    await r!.flush();
    expect(dnd().checked).toBe(false);
    expect(settingsSignal.value?.call_dnd).toBe(false);
  });

  it("says a refusal beside the control and keeps the daemon's value", async () => {
    r = settingsRig({ pane: "pictures" });
    await r!.flush();
    r!.fk.fail("settings.set", { reason: "disk_full" });
    fireEvent.click(switchNamed("Load pictures from outside services"));
    await r!.flush();
    expect(screen.getByText(reasonText("disk_full"))).toBeTruthy();
    expect(switchNamed("Load pictures from outside services").checked).toBe(true);
  });

  it.each([
    ["", "Use 1 to 60 characters"],
    ["x".repeat(61), "Use 1 to 60 characters"],
  ])("refuses the name %j before sending", async (name, text) => {
    r = settingsRig({ pane: "account" });
    await r!.flush();
    typeInto(textNamed("This computer's name"), name);
    fireEvent.submit(textNamed("This computer's name").closest("form")!);
    await r!.flush();
    expect(r!.sent("settings.set")).toHaveLength(0);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("greys the daemon's controls while the link is down and keeps the app's own", async () => {
    r = settingsRig({ pane: "notify" });
    await r!.flush();
    r!.fk.emit("node:link", "down");
    await r!.flush();
    const panes: Array<[SectionId, () => void]> = [
      [
        "notify",
        () => {
          for (const name of ["Drafts ready", "Do not disturb for calls"]) expect(switchNamed(name).disabled, name).toBe(true);
          expect(switchNamed("Drafts ready").checked).toBe(true);
        },
      ],
      ["speak", () => expect(switchNamed("Read replies aloud").disabled).toBe(true)],
      ["wake", () => expect(switchNamed("Listen for a wake phrase").disabled).toBe(true)],
      [
        "mic",
        () => {
          expect(boxNamed("Microphone to use").disabled).toBe(true);
          expect(button("Test the microphone").disabled).toBe(false);
          expect(button("Sound settings…").disabled).toBe(false);
        },
      ],
      ["comms", () => expect(button("Link WhatsApp").disabled).toBe(true)],
    ];
    for (const [pane, check] of panes) {
      await r!.open(pane);
      check();
    }
    const reads = r!.sent("wake.get").length;
    r!.fk.emit("node:link", "up");
    await r!.flush();
    expect(r!.sent("wake.get").length).toBe(reads + 1);
  });
});

describe("idle", () => {
  it("leaves no timer and no call waiting once every pane has its answer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    try {
      r = settingsRig({ pane: "comms" });
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      expect(screen.getByText("2 mailboxes")).toBeTruthy();
      expect(waitingCount()).toBe(0);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      r?.done();
      r = undefined;
      vi.useRealTimers();
    }
  });
});

// Signed out, Settings still opens: this computer's own panes, with the sign-in card as the account.
describe("signed out", () => {
  const signedOut = () =>
    (statusStore.status.value = { auth: { state: "signed_out" }, speak: { state: "idle", read_aloud: false } } as never);

  it.each([
    ["signed_in", ["Account", "Notifications", "Microphone", "Talk", "Reading aloud", "Wake phrase", "Open at login", "Updates", "Messaging apps"]],
    ["signed_out", ["Account", "Microphone", "Talk", "Open at login", "Updates", "About"]],
  ])("%s lists %j", async (state, rows) => {
    r = settingsRig(state === "signed_out" ? { prepare: signedOut } : {});
    await r.flush();
    for (const title of rows) expect(rowTitles()).toContain(title);
    if (state === "signed_out") expect(rowTitles()).toHaveLength(rows.length);
  });

  it("the account is the sign-in card, and Open at login switches off as signed in", async () => {
    const asked: unknown[] = [];
    r = settingsRig({
      prepare: (fk) => {
        signedOut();
        fk.bound("LoginState", () => "enabled");
        fk.bound("SetLoginItem", (on: unknown) => (asked.push(on), "not_registered"));
      },
    });
    await r.flush();
    expect(screen.getByText("Not signed in")).toBeTruthy();
    await r.open("account");
    await r.flush();
    expect(await screen.findByRole("heading", { name: "Sign in to Quivlets" })).toBeTruthy();
    await r.open("login");
    const sw = switchNamed("Open at login");
    expect(sw.checked).toBe(true);
    fireEvent.click(sw);
    await r.flush();
    expect(asked).toEqual([false]);
    expect(switchNamed("Open at login").checked).toBe(false);
  });
});

// Every on/off setting is the switch: role "switch", its words beside the track, the whole row
// pressing it.
describe("switches", () => {
  it.each([
    ["login", "Open at login"],
    ["speak", "Read replies aloud"],
    ["pictures", "Load pictures from outside services"],
  ])("%s: %j flips from a press on its words", async (pane, name) => {
    r = settingsRig({
      pane: pane as SectionId,
      prepare: (fk) => {
        fk.bound("LoginState", () => "not_registered");
        fk.bound("SetLoginItem", () => "enabled");
      },
    });
    await r.flush();
    const sw = screen.queryByRole("switch", { name }) as HTMLInputElement | null;
    const row = sw!.closest("label")!;
    expect(row.classList.contains("settings-switch")).toBe(true);
    expect(row.querySelector(".settings-switch-track")).toBeTruthy();
    const before = sw!.checked;
    fireEvent.click(row.querySelector(".settings-switch-words")!);
    await r.flush();
    expect((screen.getByRole("switch", { name }) as HTMLInputElement).checked).toBe(!before);
  });
});

describe("this computer's name", () => {
  it.each([
    ["the name chosen here", "Desk", "Laptop in the list", "Desk"],
    ["none chosen: the list's", "", "Asha's <laptop>", "Asha's <laptop>"],
  ])("the box holds %s", async (_n, chosen, listed, shown) => {
    r = settingsRig({
      settings: settingsOf({ device_label: chosen }),
      prepare: (fk) =>
        fk.always("devices.list", {
          devices: [{ device_id: "d-1", label: listed, kind: "laptop", this_device: true, holds_key: "unknown", state: "online" }],
          server_has_devices: true,
        }),
    });
    await r.open("account");
    await r.flush();
    expect(textNamed("This computer's name").value).toBe(shown);
    // The name is said once: the box holds it, the device list's row says which computer it is.
    expect(document.querySelector(".settings-pane")!.textContent).not.toContain(listed);
  });
});
