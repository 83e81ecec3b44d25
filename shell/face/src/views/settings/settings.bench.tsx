// The tray's "Settings…" to the settings view drawn with every pane's first answer, against the same
// ask to an empty view in the same frame: the panes' reads and drawing against the frame's own cost.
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

// Lets the answers and the renders they start run out.
async function settle(done: () => boolean): Promise<void> {
  for (let i = 0; i < 5_000; i++) {
    await Promise.resolve();
    if (i % 20 === 19) {
      if (done()) break;
      await yieldOnce();
    }
  }

  if (!done()) throw new Error("bench: the view was never drawn");
}

async function open(room: RoomDef, done: () => boolean): Promise<number> {
  setRoomsForTests([home, room]);
  settingsStore.resetSettingsForTests();
  resetPanesForTests();
  resetSettingsViewForTests();
  const off = settingsStore.subscribe();
  render(<Panel />);
  await settle(() => document.querySelector(".home") !== null);
  const t0 = performance.now();
  r.fk.emit("node:menu", "settings");
  await settle(done);
  const ms = performance.now() - t0;
  cleanup();
  off();
  return ms;
}

// Every pane has drawn its first answer: the log's line, WhatsApp's state, the microphones.
const settingsDrawn = () =>
  document.body.textContent!.includes("rpc: <i>hello</i>") &&
  document.body.textContent!.includes("2 mailboxes") &&
  document.querySelectorAll("option").length >= 3 &&
  document.body.textContent!.includes("Download the speech model");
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
  const line = `settings opened (every pane's first answer against an empty view): median ${m.toFixed(3)} ms, floor ${f.toFixed(3)} ms, ratio ${ratio.toFixed(2)} (at most 3)`;
  console.log(line);
  if (!(ratio <= 3)) throw new Error(`bench: ${line}`);
});

afterAll(() => {
  setRoomsForTests(null);
  r.done();
});

describe("settings opened", () => {
  bench("settings view", async () => void (await open(realRoom, settingsDrawn)));
  bench("empty view", async () => void (await open(emptyRoom, emptyDrawn)));
});
