import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { METHOD_INFO, type MethodName } from "../contract.gen";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import {
  CALL_TIMEOUT_MS,
  LONG_CALL_TIMEOUT_MS,
  call,
  link,
  on,
  onLinkUp,
  resetClientForTests,
  startClient,
  waitingCount,
} from "./client";
import { FaceError, errorText } from "./errors";

let k: FakeKit;

beforeEach(() => {
  resetClientForTests();
  k = installFakeKit();
  startClient();
  k.emit("node:link", "up");
});

afterEach(() => {
  vi.useRealTimers();
  resetClientForTests();
  k.uninstall();
});

// Lets the fake's answers (sent after Send returned) and the client's handling run.
const settled = () => new Promise<void>((r) => setTimeout(r, 0));
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

async function rejection(p: Promise<unknown>): Promise<FaceError> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(FaceError);
    return e as FaceError;
  }
  throw new Error("the call did not fail");
}

describe("ids", () => {
  it("are the page's own: two pages draw different prefixes, none the app's sh- form", async () => {
    const pages: string[][] = [];
    for (let p = 0; p < 2; p++) {
      vi.resetModules();
      // A fresh module is a fresh page; it finds the runtime where the app puts it.
      window.winkit = k;
      const page = await import("./client");
      page.startClient();
      k.emit("node:link", "up");
      const before = k.lines.length;
      void page.call("status.get", {}).catch(() => {});
      void page.call("node.info", {}).catch(() => {});
      await flush();
      pages.push(k.lines.slice(before).map((l) => l.id));
      page.resetClientForTests();
    }
    delete window.winkit;
    const all = pages.flat();
    expect(all).toHaveLength(4);
    for (const id of all) {
      expect(id).toMatch(/^f[0-9a-f]{16}-[0-9]+$/);
      expect(id.startsWith("sh-")).toBe(false);
    }
    const prefix = (id: string) => id.slice(0, id.indexOf("-"));
    expect(prefix(pages[0]![0]!)).toBe(prefix(pages[0]![1]!));
    expect(prefix(pages[0]![0]!)).not.toBe(prefix(pages[1]![0]!));
    expect(new Set(all).size).toBe(4);
  });

  it("writes params always, {} for a method without members, and only the four members", async () => {
    void call("hands.resume", {}).catch(() => {});
    void call("status.get", {}).catch(() => {});
    // A caller that left them out still writes an object: the gate witnesses only such a call.
    void call("node.info", undefined as never).catch(() => {});
    await flush();
    const sends = k.calls.filter((c) => c.method === "Send");
    expect(sends).toHaveLength(3);
    for (const s of sends) {
      const line = JSON.parse(s.args[0] as string) as Record<string, unknown>;
      expect(Object.keys(line).sort()).toEqual(["id", "jsonrpc", "method", "params"]);
      expect(line["params"]).toEqual({});
      expect(line["jsonrpc"]).toBe("2.0");
    }
  });
});

describe("replies", () => {
  it.each([
    ["as an object", (id: string) => ({ jsonrpc: "2.0", id, result: { ok: 1 } })],
    ["as a string", (id: string) => JSON.stringify({ jsonrpc: "2.0", id, result: { ok: 1 } })],
  ])("a reply %s answers its call", async (_, line) => {
    const p = call("status.get", {});
    await flush();
    k.emit("node:rx", line(k.lines[0]!.id));
    await expect(p).resolves.toEqual({ ok: 1 });
    expect(waitingCount()).toBe(0);
  });

  it("ignores replies for ids not waiting here: another page's, the app's, a number", async () => {
    const p = call("status.get", {});
    await flush();
    const mine = k.lines[0]!.id;
    const other = "f0123456789abcdef-" + mine.slice(mine.indexOf("-") + 1);
    for (const id of [other, "sh-1", 7, mine + "0"]) {
      k.emit("node:rx", { jsonrpc: "2.0", id, result: "not yours" });
    }
    await flush();
    expect(waitingCount()).toBe(1);
    k.reply(mine, { result: "yours" });
    await expect(p).resolves.toBe("yours");
    // A second reply for an id already answered changes nothing.
    expect(() => k.reply(mine, { result: "again" })).not.toThrow();
  });

  it.each([
    ["-32602 invalid params", -32602],
    ["-32601 method not found", -32601],
    ["-32603 internal error", -32603],
  ])("%s is a protocol error with its log line", async (_, code) => {
    k.fail("status.get", { code });
    const e = await rejection(call("status.get", {}));
    expect(e.kind).toBe("protocol");
    expect(e.code).toBe(code);
    expect(k.logs).toContain(`error: status.get ${code}`);
    expect(errorText(e)).toBe("Something went wrong inside the app.");
  });

  it("-32000 is the daemon's problem, with its reason, args and retry hints", async () => {
    k.fail("room.open", { reason: "api_error", args: { status: "503" }, retryable: true, retry_after_ms: 2000 });
    const e = await rejection(call("room.open", { room: "circle" }));
    expect(e).toMatchObject({ kind: "problem", reason: "api_error", code: -32000, retryable: true, retryAfterMs: 2000 });
    expect(e.args).toEqual({ status: "503" });
    expect(errorText(e)).toBe("The Quivlets service answered with an error (503).");
    expect(k.logs).toEqual([]);
  });

  it("the gate's own refusal for a witnessed call reads as the hold's sentence", async () => {
    k.fail("hands.resume", { reason: "gesture_required" });
    const e = await rejection(call("hands.resume", {}));
    expect(errorText(e)).toBe("Hold the button until the ring fills.");
  });

  it.each([
    ["-32000 without a Problem", { code: -32000, message: "busy" }],
    ["an error that is no object", "nope"],
  ])("%s is a protocol error", async (_, error) => {
    const p = call("status.get", {});
    await flush();
    k.reply(k.lines[0]!.id, { error });
    expect((await rejection(p)).kind).toBe("protocol");
  });
});

describe("events", () => {
  it("hands each event's data to the listeners of its name only, in either form", () => {
    const got: unknown[] = [];
    const paused: unknown[] = [];
    const off = on("status.changed", (d) => got.push(d));
    on("status.changed", (d) => got.push(["second", d]));
    on("hands.paused", (d) => paused.push(d));
    k.event("status.changed", { n: 1 });
    k.emit("node:rx", JSON.stringify({ jsonrpc: "2.0", method: "status.changed", params: { seq: 2, data: { n: 2 } } }));
    off();
    k.event("status.changed", { n: 3 });
    expect(got).toEqual([{ n: 1 }, ["second", { n: 1 }], { n: 2 }, ["second", { n: 2 }], ["second", { n: 3 }]]);
    expect(paused).toEqual([]);
  });

  it("one listener that throws does not keep the event from the others", () => {
    const got: unknown[] = [];
    on("hands.paused", () => {
      throw new Error("boom");
    });
    on("hands.paused", (d) => got.push(d));
    expect(() => k.event("hands.paused", { paused: true })).not.toThrow();
    expect(got).toEqual([{ paused: true }]);
    expect(k.logs).toEqual(["error: event hands.paused"]);
  });

  it("never throws on lines it cannot use, and they disturb no waiting call", async () => {
    const p = call("status.get", {});
    await flush();
    const junk: unknown[] = [
      "not json {",
      "",
      42,
      null,
      [1, 2],
      { jsonrpc: "2.0", method: "no.such.event", params: { data: 1 } },
      { jsonrpc: "2.0", method: "status.changed" },
      { jsonrpc: "2.0", method: "status.changed", params: "x" },
      { jsonrpc: "2.0", method: 3 },
      { jsonrpc: "2.0", id: null },
      { jsonrpc: "2.0", id: { a: 1 }, result: 1 },
    ];
    for (const j of junk) expect(() => k.emit("node:rx", j)).not.toThrow();
    expect(waitingCount()).toBe(1);
    k.reply(k.lines[0]!.id, { result: 1 });
    await expect(p).resolves.toBe(1);
  });
});

describe("time-outs", () => {
  const longMethod = (Object.keys(METHOD_INFO) as MethodName[]).find((m) => METHOD_INFO[m].long);
  const plainMethod = (Object.keys(METHOD_INFO) as MethodName[]).find((m) => !METHOD_INFO[m].long)!;

  it.each([
    ["a plain method", plainMethod, undefined, CALL_TIMEOUT_MS],
    ["a long-running method", longMethod, undefined, LONG_CALL_TIMEOUT_MS],
    ["a method given its own time", plainMethod, 500, 500],
  ])("%s times out after its time, and its late reply is dropped", async (_, method, timeoutMs, ms) => {
    expect(method).toBeDefined();
    vi.useFakeTimers();
    const opts = timeoutMs === undefined ? {} : { timeoutMs };
    let outcome: unknown = "waiting";
    const p = call(method as "status.get", {} as never, opts).then(
      () => (outcome = "answered"),
      (e: unknown) => (outcome = e),
    );
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(outcome).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(outcome).toBeInstanceOf(FaceError);
    expect((outcome as FaceError).kind).toBe("timeout");
    expect(errorText(outcome)).toBe("Quivlets on this computer did not answer in time.");
    expect(() => k.reply(k.lines[0]!.id, { result: "late" })).not.toThrow();
    await flush();
    expect(outcome).toBeInstanceOf(FaceError);
    expect(waitingCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("an answered call leaves no timer behind", async () => {
    vi.useFakeTimers();
    k.answer("status.get", {});
    await call("status.get", {});
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the link", () => {
  it.each([
    ["down", "down"],
    ["fatal:version_mismatch", "fatal:version_mismatch"],
    ["a word it does not know", "down"],
  ])("%s fails the waiting calls and refuses new ones without sending", async (word, state) => {
    const waitingCall = call("status.get", {});
    await flush();
    k.emit("node:link", word === "a word it does not know" ? "sideways" : word);
    expect(link.value).toBe(state);
    const e = await rejection(waitingCall);
    expect(e.kind).toBe("link_down");
    expect(errorText(e)).toBe("Quivlets on this computer is not answering right now.");

    const sends = k.calls.filter((c) => c.method === "Send").length;
    const refused = await rejection(call("node.info", {}));
    expect(refused.kind).toBe("link_down");
    expect(k.calls.filter((c) => c.method === "Send").length).toBe(sends);
    expect(waitingCount()).toBe(0);
  });

  it("coming up after anything else calls the up listeners; up again does not", () => {
    let ups = 0;
    onLinkUp(() => (ups += 1));
    k.emit("node:link", "up");
    expect(ups).toBe(0);
    k.emit("node:link", "down");
    k.emit("node:link", "up");
    expect(ups).toBe(1);
    k.emit("node:link", "fatal:version_mismatch");
    k.emit("node:link", "up");
    expect(ups).toBe(2);
    expect(link.value).toBe("up");
  });

  it("the first up after start counts as a rise, and start asks the app to say its state", () => {
    resetClientForTests();
    k.reset();
    let ups = 0;
    onLinkUp(() => (ups += 1));
    startClient();
    expect(link.value).toBe("connecting");
    expect(k.calls.map((c) => c.method)).toEqual(["Attach"]);
    k.emit("node:link", "up");
    expect(ups).toBe(1);
  });

  it("calls go out again once the link is back", async () => {
    k.emit("node:link", "down");
    k.emit("node:link", "up");
    k.answer("status.get", { back: true });
    await expect(call("status.get", {})).resolves.toEqual({ back: true });
  });

  it("stop fails the waiting calls and hears no more lines", async () => {
    const stop = startClient();
    const p = call("status.get", {});
    await flush();
    stop();
    expect((await rejection(p)).kind).toBe("link_down");
    let heard = 0;
    on("status.changed", () => (heard += 1));
    k.event("status.changed", {});
    expect(heard).toBe(0);
  });
});

describe("Send refused", () => {
  it.each([
    ["a line over the limit", "nodelink: frame over 1 MiB", "refused", "This app could not send that."],
    ["no gate", "bridge: no gate, so no face line is sent", "refused", "This app could not send that."],
    [
      "no daemon link",
      "nodelink: the daemon is not reachable",
      "link_down",
      "Quivlets on this computer is not answering right now.",
    ],
  ])("%s fails the call at once", async (_, text, kind, sentence) => {
    vi.useFakeTimers();
    k.bound("Send", () => {
      throw new Error(text);
    });
    const e = await rejection(call("status.get", {}));
    expect(e.kind).toBe(kind);
    expect(errorText(e)).toBe(sentence);
    expect(errorText(e)).not.toContain(text);
    expect(waitingCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

it("a reply that comes before Send returned still answers its call", async () => {
  k.bound("Send", (line) => {
    const id = (JSON.parse(line as string) as { id: string }).id;
    k.reply(id, { result: "quick" });
    return null;
  });
  await expect(call("status.get", {})).resolves.toBe("quick");
  await settled();
});
