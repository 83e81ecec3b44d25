import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import { errorText } from "../client/errors";
import * as hands from "./hands";
import { startStores } from "./index";
import { fatalReason, linkDown } from "./link";
import * as node from "./node";
import * as status from "./status";

let k: FakeKit;
let stopStores: () => void;

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

// Only the members the stores read; the rest of a snapshot does not matter here.
const snapshot = (over: Record<string, unknown> = {}) =>
  ({ auth: { state: "signed_in" }, droplet: { state: "connected", secure: true }, queued: 0, ...over }) as never;

const list = (paused: boolean, grants: Array<{ grant_id: string }> = []) => ({
  state: { paused, link_secure: true, hands_on: true },
  grants: grants.map((g) => ({ path: "/home/a/" + g.grant_id, mode: "read", repo: false, search: false, ...g })),
  permissions: [],
  cards: [],
});

beforeEach(() => {
  resetClientForTests();
  k = installFakeKit();
  startClient();
  stopStores = startStores();
  status.status.value = null;
  node.info.value = null;
  hands.paused.value = null;
  hands.grants.value = [];
});

afterEach(() => {
  stopStores();
  resetClientForTests();
  k.uninstall();
});

describe("reading on every rise of the link", () => {
  it("reads status, node, hands and drafts when the link comes up, and again after it was down", async () => {
    const reads = () => k.lines.map((l) => l.method).sort();
    k.always("status.get", snapshot());
    k.always("node.info", { features: ["hands", "chat"] });
    k.always("hands.list", list(true, [{ grant_id: "g1" }]));
    k.always("drafts.list", { drafts: [] });
    k.emit("node:link", "up");
    await flush();
    expect(reads()).toEqual(["drafts.list", "hands.list", "node.info", "status.get"]);
    expect(status.status.value).toMatchObject({ auth: { state: "signed_in" } });
    expect(node.has("hands")).toBe(true);
    expect(node.has("workbench")).toBe(false);
    expect(node.has(null)).toBe(true);
    expect(hands.paused.value).toBe(true);
    expect(hands.grants.value.map((g) => g.grant_id)).toEqual(["g1"]);

    k.emit("node:link", "up");
    await flush();
    expect(k.lines).toHaveLength(4);

    k.emit("node:link", "down");
    expect(linkDown.value).toBe(true);
    k.emit("node:link", "up");
    await flush();
    expect(k.lines).toHaveLength(8);
    expect(linkDown.value).toBe(false);
  });

  it("a fatal link names its reason and reads nothing", async () => {
    k.emit("node:link", "fatal:version_mismatch");
    await flush();
    expect(fatalReason.value).toBe("version_mismatch");
    expect(linkDown.value).toBe(true);
    expect(k.lines).toEqual([]);
  });

  it("a refused read keeps the last value and its sentence", async () => {
    k.answer("status.get", snapshot());
    await status.refresh();
    k.fail("status.get", { reason: "internal" });
    await status.refresh();
    expect(status.status.value).not.toBeNull();
    expect(errorText(status.statusError.value)).toBe("Something went wrong in Quivlets on this computer.");
  });
});

describe("status", () => {
  it("follows status.changed", () => {
    k.event("status.changed", snapshot({ queued: 2 }));
    expect(status.status.value).toMatchObject({ queued: 2 });
  });

  it("a read answered after a newer event does not undo it", async () => {
    const read = status.refresh();
    await flush();
    k.event("status.changed", snapshot({ queued: 3 }));
    k.reply(k.lines[0]!.id, { result: snapshot({ queued: 1 }) });
    await read;
    expect(status.status.value).toMatchObject({ queued: 3 });
  });
});

describe("hands", () => {
  it.each([
    ["hands.paused", (p: boolean) => k.event("hands.paused", { paused: p, reason: "tray", scope: "hands" })],
    ["status.changed", (p: boolean) => k.event("status.changed", snapshot({ hands: { paused: p, grants: 0, pending_cards: 0, link_secure: true } }))],
  ])("follows the pause through %s", (_, send) => {
    send(true);
    expect(hands.paused.value).toBe(true);
    send(false);
    expect(hands.paused.value).toBe(false);
    expect(hands.pauseReason.value).toBeNull();
  });

  it("keeps the pause reason while paused", () => {
    k.event("hands.paused", { paused: true, reason: "stop_button", scope: "all" });
    expect(hands.pauseReason.value).toBe("stop_button");
  });

  it("a list answered after a newer pause event does not undo it", async () => {
    const read = hands.refresh();
    await flush();
    k.event("hands.paused", { paused: false, reason: "tray", scope: "hands" });
    k.reply(k.lines[0]!.id, { result: list(true) });
    await read;
    expect(hands.paused.value).toBe(false);
  });

  it("moves a folder's index with hands.index", async () => {
    k.answer("hands.list", list(false, [{ grant_id: "g1" }, { grant_id: "g2" }]));
    await hands.refresh();
    k.event("hands.index", { grant_id: "g2", state: "ready", files: 12 });
    expect(hands.grants.value.map((g) => g.index ?? null)).toEqual([null, { state: "ready", files: 12 }]);
  });

  it.each([
    ["granted", "granted", ["hands.list"]],
    ["cancelled", "cancelled", []],
    ["refused", "refused:droplet_away", []],
  ])("sharing a folder, %s, logs the app's word", async (_, word, reads) => {
    k.bound("GrantFolder", () => word);
    k.answer("hands.list", list(false, [{ grant_id: "g9" }]));
    await expect(hands.shareFolder()).resolves.toBe(word);
    expect(k.calls.find((c) => c.method === "GrantFolder")?.args).toEqual(["read", false, false]);
    expect(k.logs).toEqual([`grant: ${word}`]);
    expect(k.lines.map((l) => l.method)).toEqual(reads);
  });

  it("pause and revoke go to the daemon and show at once", async () => {
    k.answer("hands.list", list(false, [{ grant_id: "g1" }, { grant_id: "g2" }]));
    await hands.refresh();
    k.answer("hands.pause", { paused: true });
    await hands.pause();
    expect(hands.paused.value).toBe(true);
    k.answer("hands.revoke", { wiped_index: true });
    await hands.revoke("g1");
    expect(k.lines.at(-1)).toMatchObject({ method: "hands.revoke", params: { grant_id: "g1" } });
    expect(hands.grants.value.map((g) => g.grant_id)).toEqual(["g2"]);
  });
});

it("stopping the stores stops their events", () => {
  stopStores();
  k.event("hands.paused", { paused: true, reason: "tray", scope: "hands" });
  expect(hands.paused.value).toBeNull();
  stopStores = () => {};
});
