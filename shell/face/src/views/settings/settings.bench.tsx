// The tray's "Settings…" to the settings list drawn with every section's line from its pane's first
// answer, against the same ask to an empty view in the same frame: the reads and the list's drawing
// against the frame's own cost. It prints its figures and the floor, and a miss prints "missed"
// rather than failing the run.
import { options } from "preact";
import { cleanup, render } from "@testing-library/preact";
import { afterAll, beforeAll, bench, describe } from "vitest";
import { statusOf } from "../../chat/testing";
import { Panel } from "../../frames/Panel";
import { status } from "../../stores/status";
import { setRoomsForTests, ROOMS, type RoomDef } from "../../rooms/registry";
import * as settingsStore from "../../stores/settings";
import { resetPanesForTests } from "./paneStore";
import SettingsView, { resetSettingsViewForTests } from "./Settings";
import { settingsRig, type SettingsRig } from "./testRig";

function Empty() {
  return <section data-empty="" />;
}

const realRoom: RoomDef = { id: "settings", windows: ["panel", "rooms"], title: "room.settings", load: async () => ({ default: SettingsView }) };
const emptyRoom: RoomDef = { ...realRoom, load: async () => ({ default: Empty }) };
const home = ROOMS.find((d) => d.id === "")!;

let r: SettingsRig;

// jsdom paints no frames: effects run right after the render that queued them, for both views.
(options as { requestAnimationFrame?: (cb: () => void) => void }).requestAnimationFrame = (cb) =>
  void Promise.resolve().then(cb);

// A macrotask without the timers' clamp where the runtime has one.
const immediate = (globalThis as { setImmediate?: (cb: () => void) => void }).setImmediate;
const yieldOnce = () => new Promise<void>((res) => (immediate ? immediate(res) : setTimeout(res, 0)));

// Lets the answers and the renders they start run out; false when the view never got there.
async function settle(done: () => boolean): Promise<boolean> {
  for (let i = 0; i < 5_000; i++) {
    await Promise.resolve();
    if (i % 20 === 19) {
      if (done()) return true;
      await yieldOnce();
    }
  }
  return done();
}

// Views that never drew, by kind; any makes the figures a miss.
const undrawn = { settings: 0, empty: 0 };

async function open(room: RoomDef, done: () => boolean): Promise<number> {
  setRoomsForTests([home, room]);
  settingsStore.resetSettingsForTests();
  resetPanesForTests();
  resetSettingsViewForTests();
  const off = settingsStore.subscribe();
  // What the app says on attach, before anyone opens settings.
  r.fk.emit("node:update", { state: "idle" });
  r.fk.emit("node:notify-permission", "granted");
  render(<Panel />);
  await settle(() => document.querySelector(".home") !== null);
  const t0 = performance.now();
  r.fk.emit("node:menu", "settings");
  const drawn = await settle(done);
  const ms = performance.now() - t0;
  if (!drawn) undrawn[room === realRoom ? "settings" : "empty"] += 1;
  cleanup();
  off();
  return ms;
}

// Every section the node serves is listed with its line, each from its pane's first answer.
const SECTIONS_SHOWN = 11;
const settingsDrawn = () => {
  const lines = [...document.querySelectorAll(".settings-list > small")].map((e) => e.textContent ?? "");
  return lines.length === SECTIONS_SHOWN && lines.every((l) => l !== "") && lines.includes("WhatsApp: Not linked");
};
const emptyDrawn = () => document.querySelector("[data-empty]") !== null;

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m]! : (s[m - 1]! + s[m]!) / 2;
}

beforeAll(async () => {
  r = settingsRig({ mount: false });
  status.value = statusOf({ auth: { state: "signed_in", atom: { id: "7", name: "Asha" } } });
  const a: number[] = [];
  const b: number[] = [];
  for (let i = 0; i < 5; i++) {
    await open(realRoom, settingsDrawn);
    await open(emptyRoom, emptyDrawn);
  }
  for (let i = 0; i < 30; i++) {
    if (i % 2) {
      b.push(await open(emptyRoom, emptyDrawn));
      a.push(await open(realRoom, settingsDrawn));
    } else {
      a.push(await open(realRoom, settingsDrawn));
      b.push(await open(emptyRoom, emptyDrawn));
    }
  }
  const m = median(a);
  const f = median(b);
  const ratio = m / Math.max(f, 1e-3);
  const met = ratio <= 3 && undrawn.settings === 0 && undrawn.empty === 0;
  const why = undrawn.settings || undrawn.empty ? ` (${undrawn.settings} settings and ${undrawn.empty} empty views never drawn)` : "";
  console.log(
    `settings opened (the list with every section's first answer, against an empty view): median ${m.toFixed(3)} ms, empty view ${f.toFixed(3)} ms, ratio ${ratio.toFixed(2)}, floor: ratio at most 3: ${met ? "met" : "missed"}${why}`,
  );
});

afterAll(() => {
  setRoomsForTests(null);
  r.done();
});

describe("settings opened", () => {
  bench("settings view", async () => void (await open(realRoom, settingsDrawn)));
  bench("empty view", async () => void (await open(emptyRoom, emptyDrawn)));
});
