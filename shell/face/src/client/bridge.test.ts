import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { BOUND, bridge, onApp, type BoundName } from "./bridge";
import { FaceError, errorText } from "./errors";
import { APP_EVENTS } from "./events";

let k: FakeKit;

beforeEach(() => {
  k = installFakeKit();
});

afterEach(() => {
  k.uninstall();
});

describe("the bound methods", () => {
  it("BOUND has every method the face calls, with its argument kinds and a function beside it", () => {
    const names = Object.keys(BOUND);
    expect(names).toHaveLength(46);
    for (const kinds of Object.values(BOUND)) for (const k of kinds) expect(["string", "boolean"]).toContain(k);
    expect(names).not.toContain("NotifyPermission");
    expect(Object.keys(bridge).sort()).toEqual([...names].sort());
    for (const n of names) expect(bridge[n as BoundName].length, n).toBe(BOUND[n as BoundName].length);
  });

  it("each function calls main.Bridge.<its name> with its arguments in order", async () => {
    const sample = { string: "x", boolean: true, number: 1 } as const;
    for (const name of Object.keys(BOUND) as BoundName[]) {
      const args = BOUND[name].map((kind) => sample[kind]);
      k.bound(name, () => (name === "ClearNotices" ? 2 : "{}"));
      await (bridge[name] as (...a: unknown[]) => Promise<unknown>)(...args).catch(() => {});
      expect(k.calls.at(-1), name).toEqual({ method: name, args });
    }
  });

  it("ArmBless writes its target record as the JSON text the app reads", async () => {
    const target = { window: "panel", method: "hands.resume", subject: "resume", x: 1, y: 2, w: 3, h: 4, shortcut: true };
    await bridge.ArmBless(target);
    expect(JSON.parse(k.calls.at(-1)!.args[0] as string)).toEqual(target);
  });

  it.each([
    ["PanelFrame", () => bridge.PanelFrame(), { pinned: true, detached: false }],
    ["Material", () => bridge.Material(), { glass: "", kind: "none", reduce_transparency: true }],
    ["MicInfo", () => bridge.MicInfo(), { devices: [{ uid: "u1", name: "Desk" }], chosen: "u1", open: false }],
    ["VoiceNoteStop", () => bridge.VoiceNoteStop(), { mime: "audio/ogg", data: "AAAA", ms: 1200 }],
    [
      "GroupCallKeys",
      () => bridge.GroupCallKeys("c1", true),
      { call_id: "c1", epoch: 2, self: "a1", keys: [{ identity: "a1", key: "k" }] },
    ],
  ] as const)("%s: its JSON text answer is read into the record", async (name, run, value) => {
    k.bound(name, () => JSON.stringify(value));
    await expect(run()).resolves.toEqual(value);
  });

  it("MicInfo without a device list answers an empty one", async () => {
    k.bound("MicInfo", () => '{"devices":null}');
    await expect(bridge.MicInfo()).resolves.toEqual({ devices: [] });
  });

  it.each([
    ["an answer that is no JSON", () => "{pinned"],
    ["a JSON answer that is no record", () => "[1]"],
    ["the app's refusal", () => {
      throw new Error("bridge: not this window");
    }],
  ])("%s fails as the app's error, its text kept for the log only", async (_, answer) => {
    k.bound("PanelFrame", answer);
    const e = await bridge.PanelFrame().then(
      () => null,
      (x: unknown) => x,
    );
    expect(e).toBeInstanceOf(FaceError);
    expect((e as FaceError).kind).toBe("app");
    expect((e as FaceError).method).toBe("PanelFrame");
    expect(errorText(e)).toBe("This app could not do that.");
  });

  it("keeps the app's error text exactly, for the log", async () => {
    k.bound("ArmBless", () => {
      throw new Error("bridge: not a place a Bless can be given");
    });
    await expect(bridge.ArmBless("{}")).rejects.toMatchObject({
      kind: "app",
      message: "bridge: not a place a Bless can be given",
    });
  });

  it("the words come back as words", async () => {
    k.bound("GrantFolder", () => "refused:droplet_away");
    await expect(bridge.GrantFolder("read", false, false)).resolves.toBe("refused:droplet_away");
    await expect(bridge.BlessMode()).resolves.toBe("hold+shortcut");
    await expect(bridge.ClearNotices("dm")).resolves.toBe(0);
  });
});

describe("the app's events", () => {
  it("APP_EVENTS is the app's 22 node:* names", () => {
    for (const name of APP_EVENTS) expect(name).toMatch(/^node:[a-z-]+$/);
    expect(new Set(APP_EVENTS).size).toBe(22);
  });

  it.each([
    ["a JSON event as its value", "node:panel-frame", { pinned: true, detached: true }, { pinned: true, detached: true }],
    ["a JSON event as its text", "node:mic-level", '{"level":0.5,"done":false}', { level: 0.5, done: false }],
    ["a word", "node:panel", "shown", "shown"],
    ["an empty room id", "node:rooms-go", "", ""],
  ] as const)("hands on %s", (_, name, detail, want) => {
    const got: unknown[] = [];
    onApp(name, (d) => got.push(d));
    k.emit(name, detail);
    expect(got).toEqual([want]);
  });

  it.each([
    ["text that is no JSON for a JSON event", "node:update", "{state"],
    ["a list for a JSON event", "node:material", [1]],
    ["a record for a word event", "node:link", { state: "up" }],
    ["nothing", "node:immersive", null],
  ] as const)("drops %s without throwing", (_, name, detail) => {
    const got: unknown[] = [];
    onApp(name, (d) => got.push(d));
    expect(() => k.emit(name, detail)).not.toThrow();
    expect(got).toEqual([]);
  });

  it("stops listening when asked", () => {
    const got: unknown[] = [];
    const off = onApp("node:menu", (d) => got.push(d));
    k.emit("node:menu", "settings");
    off();
    k.emit("node:menu", "sign_out");
    expect(got).toEqual(["settings"]);
  });
});
