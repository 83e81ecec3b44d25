import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { approval, DIGEST, rig, wbState, type Rig } from "../../test/handsRig";
import type { WbSession, WbTranscriptItem } from "../contract.gen";
import { FaceError, reasonText } from "../client/errors";
import * as wb from "../stores/workbench";
import { prompts } from "../stores/prompts";
import { wbErrorText, wbWordText, type WbAbout } from "../workbench/errors";
import { fileStatus, size, when } from "../workbench/format";
import { InputQueue, readKeys, pasteOps } from "../workbench/keys";
import { PromptList } from "../workbench/PromptCard";
import { SessionTerminal } from "../workbench/Terminal";
import {
  ECHO_FRAMES_MS,
  EchoFrames,
  snapshotText,
  TermLink,
  decodeB64,
  type FrameClock,
  type Screen,
  type TermStatus,
} from "../workbench/term";
import { mergeItems, nextFrom } from "../workbench/transcript";
import { ItemRow } from "../workbench/Transcript";
import { ROOMS } from "./registry";
import { workbenchBadge } from "./workbench.badge";
import WorkbenchRoom from "./workbench";

// xterm draws on a canvas-less DOM that jsdom cannot lay out: a stand-in records what it is given.
const xt = vi.hoisted(() => ({ terms: [] as Array<Record<string, unknown>> }));
vi.mock("@xterm/xterm", () => {
  class Terminal {
    cols = 80;
    rows = 24;
    written: Array<string | Uint8Array> = [];
    resets = 0;
    focused = false;
    data: Array<(d: string) => void> = [];
    constructor() {
      xt.terms.push(this as unknown as Record<string, unknown>);
    }
    loadAddon() {}
    open() {}
    focus() {
      this.focused = true;
    }
    reset() {
      this.resets++;
      this.written = [];
    }
    write(d: string | Uint8Array, cb?: () => void) {
      this.written.push(d);
      cb?.();
    }
    onData(fn: (d: string) => void) {
      this.data.push(fn);
      return { dispose: () => {} };
    }
    dispose() {}
  }
  return { Terminal };
});
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    activate() {}
    dispose() {}
    fit() {}
    proposeDimensions() {
      return { cols: 80, rows: 24 };
    }
  },
}));

const b64 = (s: string) => btoa(s);
const text = (chunks: ReadonlyArray<string | Uint8Array>) =>
  chunks.map((c) => (typeof c === "string" ? c : new TextDecoder().decode(c))).join("");

function session(over: Partial<WbSession> = {}): WbSession {
  return {
    sid: "s-1",
    name: "api fixes",
    kind: "shell",
    created_by: "laptop",
    auth: "unknown",
    watched: true,
    sandbox: "on",
    state: "working",
    since: "2026-01-01T00:00:00Z",
    cwd: "/home/ann/src/api",
    ...over,
  };
}

let r: Rig;
let offWb: () => void;

beforeEach(() => {
  r = rig("rooms", ["hands", "workbench"]);
  wb.resetForTests();
  xt.terms.length = 0;
  offWb = wb.subscribe();
});
afterEach(() => {
  offWb();
  r.done();
});

describe("the key table", () => {
  it.each<[string, string, unknown]>([
    ["printable text", "ls -la", [{ text: "ls -la" }]],
    ["text beyond ASCII", "héllo ✓", [{ text: "héllo ✓" }]],
    ["Enter", "\r", [{ keys: ["enter"] }]],
    ["Esc", "\x1b", [{ keys: ["esc"] }]],
    ["Tab", "\t", [{ keys: ["tab"] }]],
    ["Shift+Tab", "\x1b[Z", [{ keys: ["shift_tab"] }]],
    ["the arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", [{ keys: ["up", "down", "right", "left"] }]],
    ["the arrows in application mode", "\x1bOA\x1bOD", [{ keys: ["up", "left"] }]],
    ["Backspace", "\x7f", [{ keys: ["backspace"] }]],
    ["Ctrl+H as Backspace", "\b", [{ keys: ["backspace"] }]],
    ["Ctrl+C", "\x03", [{ keys: ["ctrl_c"] }]],
    ["Ctrl+D", "\x04", [{ keys: ["ctrl_d"] }]],
    ["text then Enter, in separate calls", "ls\r", [{ text: "ls" }, { keys: ["enter"] }]],
    ["Ctrl+Z", "\x1a", null],
    ["Ctrl+L", "\x0c", null],
    ["a line feed", "\n", null],
    ["Delete", "\x1b[3~", null],
    ["a function key", "\x1bOP", null],
    ["Alt+x", "\x1bx", null],
    ["a C1 control", "a\x9bb", null],
  ])("%s", (_name, data, want) => {
    expect(readKeys(data)).toEqual(want);
  });

  it.each<[string, string, unknown]>([
    ["one line is its text", "echo hi", [{ text: "echo hi" }]],
    [
      "three lines are each line, then Enter",
      "a\r\nb\nc\n",
      [{ text: "a" }, { keys: ["enter"] }, { text: "b" }, { keys: ["enter"] }, { text: "c" }, { keys: ["enter"] }],
    ],
    ["a tab is a space, other controls go", "x\ty\x07z", [{ text: "x yz" }]],
  ])("a paste: %s", (_name, data, want) => {
    expect(pasteOps(data)).toEqual(want);
  });

  it("the queue merges what waits, within one call's limits", () => {
    const q = new InputQueue();
    q.push({ text: "a" });
    q.push({ text: "b" });
    q.push({ keys: ["enter"] });
    for (let i = 0; i < 40; i++) q.push({ keys: ["up"] });
    q.push({ text: "é".repeat(9000) });
    const ops = [q.take(), q.take(), q.take(), q.take(), q.take(), q.take()];
    expect(ops[0]).toEqual({ text: "ab" });
    expect(ops[1]).toEqual({ keys: ["enter", ...Array(31).fill("up")] });
    expect(ops[2]).toEqual({ keys: Array(9).fill("up") });
    // 9,000 two-byte characters: 8,000 fit in one call's 16,000 bytes.
    expect(ops[3]).toEqual({ text: "é".repeat(8000) });
    expect(ops[4]).toEqual({ text: "é".repeat(1000) });
    expect(ops[5]).toBeUndefined();
  });
});

// A terminal controller over a recording screen.
function termRig() {
  const screenLog: Array<string | Uint8Array> = [];
  let resets = 0;
  const scr: Screen = {
    reset: () => {
      resets++;
      screenLog.length = 0;
    },
    write: (d) => void screenLog.push(d),
  };
  const notes: Array<string | null> = [];
  const states: TermStatus[] = [];
  const link = new TermLink("s-1", scr, { note: (n) => notes.push(n), status: (s) => states.push(s) });
  return { link, screenLog, notes, states, resets: () => resets };
}

const snap = (seq: number, ansi: string) => ({
  attach_id: `at-${seq}`,
  snapshot: { sid: "s-1", cols: 80, rows: 24, seq, ansi },
});

describe("the terminal's output", () => {
  it.each<[string, number[]]>([
    ["ASCII with control bytes", [0x1b, 0x5b, 0x33, 0x31, 0x6d, 0x79, 0x0a, 0x0d, 0x00, 0x7f]],
    ["UTF-8 and lone high bytes", [0xe2, 0x94, 0x80, 0x68, 0xff, 0x80, 0xc3]],
    ["nothing", []],
  ])("a chunk of %s decodes to its very bytes", (_name, want) => {
    const data = btoa(String.fromCharCode(...want));
    expect([...decodeB64(data)]).toEqual(want);
  });

  it("a chunk that is not base64 is refused", () => {
    expect(() => decodeB64("not base64!")).toThrow();
  });

  it("writes the snapshot after a reset, its line feeds as CR LF, then chunks in seq order", async () => {
    const tr = termRig();
    r.fk.answer("wb.attach", snap(100, "$ one\n$ two\r\n$ "));
    await tr.link.attach(90, 30);
    await r.flush();
    expect(r.sent("wb.attach").map((l) => l.params)).toEqual([{ sid: "s-1", cols: 90, rows: 30 }]);
    expect(tr.resets()).toBe(1);
    expect(text(tr.screenLog)).toBe("$ one\r\n$ two\r\n$ ");
    r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-100", seq: 103, data: b64("abc") });
    r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-100", seq: 105, data: b64("de") });
    await r.flush();
    expect(text(tr.screenLog)).toBe("$ one\r\n$ two\r\n$ abcde");
    tr.link.close();
  });

  // tmux gives every row of the pane and no cursor: the cursor belongs where the last line ends.
  it.each<[string, string, string]>([
    ["a prompt over blank rows", "bash$ echo hi\nhi\nbash$ \n\n\n\n", "bash$ echo hi\r\nhi\r\nbash$ "],
    ["blank rows holding only colour escapes", "\x1b[32mok\x1b[0m\n\x1b[0m\n\x1b[39m\x1b[49m\n", "\x1b[32mok\x1b[0m"],
    ["a blank row between lines stays", "a\n\nb\n", "a\r\n\r\nb"],
    ["a screen with nothing on it", "\n\n\n", ""],
  ])("a snapshot of %s leaves the cursor after its last line", (_n, ansi, written) => {
    expect(snapshotText(ansi)).toBe(written);
  });

  it.each<[string, Array<Record<string, unknown>>, string, number]>([
    ["a repeat is dropped", [{ seq: 103, data: "abc" }, { seq: 103, data: "abc" }, { seq: 101, data: "a" }], "abc", 1],
    ["another attachment's chunk is ignored", [{ seq: 103, data: "xyz", attach_id: "at-7" }], "", 1],
    ["another session's chunk is ignored", [{ seq: 103, data: "xyz", sid: "s-2" }], "", 1],
    ["a gap attaches again", [{ seq: 104, data: "abc" }], "", 2],
    ["an overlap attaches again", [{ seq: 103, data: "abc" }, { seq: 105, data: "xyz" }], "abc", 2],
  ])("%s", async (_name, chunks, written, attaches) => {
    const tr = termRig();
    r.fk.answer("wb.attach", snap(100, ""));
    await tr.link.attach(80, 24);
    await r.flush();
    for (const c of chunks)
      r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-100", ...c, data: b64(String(c["data"])) });
    await r.flush();
    expect(text(tr.screenLog)).toBe(written);
    expect(r.sent("wb.attach")).toHaveLength(attaches);
    tr.link.close();
  });

  it("a long burst waits for the screen's write callbacks and keeps its order", async () => {
    const done: Array<() => void> = [];
    const got: number[] = [];
    const scr: Screen = {
      reset: () => {},
      write: (d, cb) => {
        if (typeof d !== "string") got.push(d[0] ?? -1);
        if (cb) done.push(cb);
      },
    };
    const link = new TermLink("s-1", scr, { note: () => {}, status: () => {} });
    r.fk.answer("wb.attach", snap(0, ""));
    await link.attach(80, 24);
    await r.flush();
    const MiB = 1024 * 1024;
    for (let i = 1; i <= 6; i++) {
      const chunk = new Uint8Array(MiB).fill(i);
      let bin = "";
      for (const b of chunk) bin += String.fromCharCode(b);
      r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-0", seq: i * MiB, data: btoa(bin) });
    }
    await r.flush();
    // Four MiB given, two waiting for room.
    expect(got).toEqual([1, 2, 3, 4]);
    expect(link.waiting).toBe(2 * MiB);
    done.splice(0, 2).forEach((f) => f());
    expect(got).toEqual([1, 2, 3, 4, 5, 6]);
    expect(link.waiting).toBe(0);
    link.close();
  });

  it("a chunk that came before its attach answered is written after the snapshot", async () => {
    const tr = termRig();
    const done = tr.link.attach(80, 24);
    r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-100", seq: 102, data: b64("hi") });
    await r.flush();
    r.fk.answer("wb.attach", snap(100, "$ "));
    await done;
    await r.flush();
    expect(text(tr.screenLog)).toBe("$ hi");
    tr.link.close();
  });

  it("a link down says so, drops the attachment and attaches again with a fresh snapshot on the rise", async () => {
    const tr = termRig();
    r.fk.answer("wb.attach", snap(100, "old"));
    await tr.link.attach(80, 24);
    await r.flush();
    r.fk.emit("node:link", "down");
    await r.flush();
    expect(tr.notes.at(-1)).toBe("Disconnected. Reattaching when Quivlets Node is back.");
    expect(tr.link.attachment).toBeNull();
    r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-100", seq: 101, data: b64("x") });
    tr.link.input("ls");
    await r.flush();
    expect(r.sent("wb.input")).toHaveLength(0);
    r.fk.answer("wb.attach", snap(500, "new"));
    r.fk.emit("node:link", "up");
    await r.flush();
    expect(r.sent("wb.attach")).toHaveLength(2);
    expect(tr.link.attachment).toBe("at-500");
    expect(text(tr.screenLog)).toBe("new");
    expect(tr.resets()).toBe(2);
    tr.link.close();
  });

  it("closing detaches, and output after it is dropped", async () => {
    const tr = termRig();
    r.fk.answer("wb.attach", snap(100, ""));
    await tr.link.attach(80, 24);
    await r.flush();
    tr.link.close();
    await r.flush();
    expect(r.sent("wb.detach").map((l) => l.params)).toEqual([{ attach_id: "at-100" }]);
    r.fk.event("wb.session.output", { sid: "s-1", attach_id: "at-100", seq: 101, data: b64("x") });
    await r.flush();
    expect(text(tr.screenLog)).toBe("");
  });
});

describe("the terminal's refusals", () => {
  it.each<[string, string, TermStatus]>([
    ["not_found", "This session has ended.", "ended"],
    ["peer_not_trusted", "Only the Quivlets app can do this.", "failed"],
    ["workbench_off", "Transcripts and changes are read as your phone reads them: they show while phone use is on.", "failed"],
  ])("an attach refused %s reads %j", async (reason, words, status) => {
    const tr = termRig();
    r.fk.fail("wb.attach", { reason });
    await tr.link.attach(80, 24);
    await r.flush();
    expect(tr.notes.at(-1)).toBe(words);
    expect(tr.states.at(-1)).toBe(status);
    tr.link.close();
  });

  it.each<[string, string]>([
    ["not_found", "That session has ended."],
    ["peer_not_trusted", "Only the Quivlets app can do this."],
  ])("typing refused %s reads %j", async (reason, words) => {
    const tr = termRig();
    r.fk.answer("wb.attach", snap(100, ""));
    await tr.link.attach(80, 24);
    await r.flush();
    r.fk.fail("wb.input", { reason });
    tr.link.input("ls");
    await r.flush();
    expect(tr.notes.at(-1)).toBe(words);
    tr.link.close();
  });
});

describe("the echo's frames", () => {
  // A frame clock run by hand: frames come only when the test says, time moves only when it says.
  function frameClock() {
    let t = 0;
    let next = 1;
    const asked = new Map<number, () => void>();
    const clock: FrameClock = {
      request: (cb) => (asked.set(next, cb), next++),
      cancel: (id) => void asked.delete(id),
      now: () => t,
    };
    return {
      clock,
      asked: () => asked.size,
      // Moves time on by ms, then runs the frames asked for until then, as the page would.
      frame(ms: number) {
        t += ms;
        const due = [...asked.values()];
        asked.clear();
        for (const cb of due) cb();
      },
    };
  }

  it.each<[string, Array<["key"] | ["frame", number, boolean]>]>([
    ["frames run from a key until the echo's time has passed", [["key"], ["frame", 16, true], ["frame", ECHO_FRAMES_MS - 32, true], ["frame", 15, true], ["frame", 16, false]]],
    ["each key makes the time start again", [["key"], ["frame", 400, true], ["key"], ["frame", 400, true], ["frame", 99, true], ["frame", 2, false]]],
    ["keys while frames run ask for no second frame", [["key"], ["key"], ["key"], ["frame", 16, true]]],
    ["a key after the frames stopped starts them again", [["key"], ["frame", ECHO_FRAMES_MS + 1, false], ["key"], ["frame", 16, true]]],
  ])("%s", (_name, steps) => {
    const fc = frameClock();
    const frames = new EchoFrames(fc.clock);
    expect(frames.running).toBe(false);
    expect(fc.asked()).toBe(0);
    for (const st of steps) {
      if (st[0] === "key") {
        frames.typed();
        expect(fc.asked()).toBe(1); // one frame asked for, however many keys
      } else {
        fc.frame(st[1]);
        expect(frames.running).toBe(st[2]);
        expect(fc.asked()).toBe(st[2] ? 1 : 0);
      }
    }
    frames.stop();
    expect(frames.running).toBe(false);
    expect(fc.asked()).toBe(0);
  });

  it.each<[string, Array<["key"] | ["out", number, boolean]>]>([
    ["a key's first output is its echo, drawn at once", [["key"], ["out", 3, true], ["out", 1, false]]],
    ["output nobody typed for waits for the frame", [["out", 0, false], ["out", 50, false]]],
    ["output after the echo's time waits for the frame", [["key"], ["out", ECHO_FRAMES_MS, false]]],
    ["each key has its own echo", [["key"], ["out", 2, true], ["key"], ["key"], ["out", 2, true], ["out", 2, false]]],
  ])("%s", (_name, steps) => {
    const fc = frameClock();
    const frames = new EchoFrames(fc.clock);
    for (const st of steps) {
      if (st[0] === "key") frames.typed();
      else {
        fc.frame(st[1]);
        expect(frames.takeEcho()).toBe(st[2]);
      }
    }
    frames.stop();
  });

  it("the terminal keeps frames only while it is typed into", async () => {
    const raf = vi.spyOn(window, "requestAnimationFrame");
    const caf = vi.spyOn(window, "cancelAnimationFrame");
    r.fk.answer("wb.attach", snap(100, ""));
    r.fk.answer("wb.input", { sent: true });
    const { unmount } = render(<SessionTerminal sid="s-1" name="Shell" ended={false} />);
    await r.flush();
    const before = raf.mock.calls.length;
    const term = xt.terms.at(-1) as unknown as { data: Array<(d: string) => void> };
    term.data.forEach((fn) => fn("x"));
    expect(raf.mock.calls.length).toBe(before + 1);
    unmount();
    expect(caf).toHaveBeenCalled();
    raf.mockRestore();
    caf.mockRestore();
  });
});

describe("typing", () => {
  async function attached() {
    const tr = termRig();
    r.fk.answer("wb.attach", snap(100, ""));
    await tr.link.attach(80, 24);
    await r.flush();
    return tr;
  }

  it("keeps one wb.input in flight; what is typed meanwhile joins the next call", async () => {
    const tr = await attached();
    tr.link.input("l");
    tr.link.input("s");
    tr.link.input(" -a");
    tr.link.input("\r");
    await r.flush();
    expect(r.sent("wb.input").map((l) => l.params)).toEqual([{ attach_id: "at-100", text: "l" }]);
    r.fk.answer("wb.input", { sent: true });
    await r.flush();
    expect(r.sent("wb.input").map((l) => l.params)).toHaveLength(2);
    expect(r.sent("wb.input")[1]?.params).toEqual({ attach_id: "at-100", text: "s -a" });
    r.fk.answer("wb.input", { sent: true });
    await r.flush();
    expect(r.sent("wb.input")[2]?.params).toEqual({ attach_id: "at-100", keys: ["enter"] });
    tr.link.close();
  });

  // The pane settles at a new size (a wrapped header, a card above it) and attaches again: the
  // keys typed meanwhile are the person's and go on the new attachment, none lost, in order.
  it.each<[string, boolean]>([
    ["typed while the new attachment is asked for", false],
    ["on its way when the old attachment went", true],
  ])("a key %s goes on the new attachment after what was typed before it", async (_name, inFlight) => {
    const tr = await attached();
    tr.link.input("B");
    await r.flush();
    r.fk.answer("wb.input", { sent: true });
    await r.flush();
    if (inFlight) tr.link.input("a");
    await r.flush();
    tr.link.resize(100, 30);
    if (!inFlight) tr.link.input("a");
    tr.link.input("s");
    tr.link.input("h");
    await r.flush();
    if (inFlight) r.fk.fail("wb.input", { reason: "not_found" });
    await r.flush();
    r.fk.answer("wb.attach", snap(200, "$ Ba"));
    for (let i = 0; i < 4; i++) {
      await r.flush();
      if (r.fk.unanswered().some((l) => l.method === "wb.input")) r.fk.answer("wb.input", { sent: true });
    }
    await r.flush();
    const typed = r.sent("wb.input").map((l) => [l.params["attach_id"], l.params["text"]]);
    expect(typed).toEqual(
      inFlight
        ? [["at-100", "B"], ["at-100", "a"], ["at-200", "a"], ["at-200", "sh"]]
        : [["at-100", "B"], ["at-200", "ash"]],
    );
    expect(tr.notes.filter((n) => n !== null)).toEqual([]);
    tr.link.close();
  });

  it.each<[string, unknown, string]>([
    ["a held prompt", { sent: false, held_reason: "prompt_pending" }, "The agent is waiting for your answer above."],
    ["a dropped Enter", { sent: true, held_reason: "enter_dropped" }, "A prompt came up, so your Enter was held back."],
  ])("%s is said beside the terminal", async (_name, answer, note) => {
    const tr = await attached();
    tr.link.input("y");
    await r.flush();
    r.fk.answer("wb.input", answer);
    await r.flush();
    expect(tr.notes.at(-1)).toBe(note);
    tr.link.close();
  });

  it("a control key is not sent, and says where it works", async () => {
    const tr = await attached();
    tr.link.input("\x1a");
    await r.flush();
    expect(r.sent("wb.input")).toHaveLength(0);
    expect(tr.notes.at(-1)).toBe("That key works only in a terminal window. Open in a terminal.");
    tr.link.close();
  });

  it("a paste of several lines asks first, then sends each line and Enter", async () => {
    const tr = await attached();
    expect(tr.link.paste("a\nb\nc")).toBe(3);
    await r.flush();
    expect(r.sent("wb.input")).toHaveLength(0);
    expect(tr.link.paste("a\nb\nc", true)).toBe(0);
    for (let i = 0; i < 6; i++) {
      await r.flush();
      r.fk.answer("wb.input", { sent: true });
    }
    await r.flush();
    expect(r.sent("wb.input").map((l) => l.params["text"] ?? l.params["keys"])).toEqual([
      "a",
      ["enter"],
      "b",
      ["enter"],
      "c",
      ["enter"],
    ]);
    tr.link.close();
  });
});

describe("held prompts", () => {
  it.each<[string, Record<string, unknown>, string[], string]>([
    ["permission", { needs: "permission" }, ["Hold to allow", "Deny"], "wants to use a tool"],
    ["plan", { needs: "plan", tool_name: undefined }, ["Hold to allow", "Deny"], "has a plan for you"],
    ["question", { needs: "question" }, ["Show terminal"], "has a question"],
    ["trust", { needs: "trust" }, ["Show terminal"], "asks to trust this folder"],
    ["alarm", { needs: "alarm" }, ["Show terminal"], "ran a tool that was waiting for you"],
  ])("a %s card", async (needs, over, buttons, words) => {
    wb.sessions.value = [session()];
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval({ ...over, more: 1204 } as never) });
    await r.flush();
    const card = document.querySelector(`[data-needs="${needs}"]`)!;
    expect(card.querySelector("h3")?.textContent).toBe(`api fixes ${words}`);
    expect([...card.querySelectorAll("button")].map((b) => b.textContent)).toEqual(buttons);
    expect(card.textContent).toContain("From the terminal");
    expect(card.textContent).toContain("… 1,204 more characters");
    expect(card.textContent).toContain("10 min left");
    const arms = r.arms();
    if (buttons.includes("Hold to allow")) {
      expect(arms.at(-1)).toMatchObject({ method: "wb.approve", subject: "pend-1", window: "rooms" });
      expect(card.textContent).not.toContain("Answer this in the terminal");
    } else {
      expect(arms).toEqual([]);
      expect(card.textContent).toContain("Answer this in the terminal");
    }
  });

  it("allows by a full hold with the digest as the event gave it, and says so when it left", async () => {
    wb.sessions.value = [session()];
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval({ sandbox_off: true, title: "Run it?", choices: [{ n: 1, label: "<b>Yes</b>" }] }) });
    await r.flush();
    expect(screen.getByText("The sandbox is off for this folder")).toBeTruthy();
    expect(screen.getByText("<b>Yes</b>")).toBeTruthy();
    const hold = screen.getByRole("button", { name: "Hold to allow" });
    // A press of 200 ms does nothing.
    fireEvent.pointerDown(hold, { button: 0 });
    await r.wait(200);
    fireEvent.pointerUp(hold);
    await r.wait(1000);
    expect(r.sent("wb.approve")).toHaveLength(0);
    fireEvent.pointerDown(hold, { button: 0 });
    await r.wait(800);
    expect(r.sent("wb.approve").map((l) => ({ ...l.params, gesture: undefined }))).toEqual([
      { pending_id: "pend-1", digest: DIGEST, gesture: undefined },
    ]);
    r.fk.answer("wb.approve", {});
    await r.flush();
    fireEvent.pointerUp(hold);
    r.fk.event("wb.needs_you.gone", { pending_id: "pend-1", sid: "s-1", reason: "answered_laptop" });
    await r.flush();
    expect(prompts.value).toEqual([]);
    expect(screen.getByRole("status").textContent).toBe("api fixes: Allowed");
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(document.querySelector(".wb-needs")).toBeNull();
  });

  it("only the approve button offers the shortcut", async () => {
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval() });
    await r.flush();
    const hold = screen.getByRole("button", { name: "Hold to allow" });
    hold.focus();
    await r.flush();
    expect(r.arms().at(-1)).toMatchObject({ method: "wb.approve", shortcut: true });
  });

  it("denies with the note", async () => {
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval() });
    await r.flush();
    fireEvent.input(screen.getByLabelText("Note for the agent (optional)"), { target: { value: " use make clean " } });
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await r.flush();
    expect(r.sent("wb.deny").map((l) => l.params)).toEqual([{ pending_id: "pend-1", note: "use make clean" }]);
    r.fk.answer("wb.deny", {});
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe("s-1: Denied");
  });

  it.each([
    ["answered_phone", "Answered on your phone"],
    ["timed_out", "Timed out"],
    ["approved_elsewhere", "Ran without your answer: check the terminal"],
    ["session_ended", "The session ended"],
    ["killed", "The session ended"],
    ["answered_laptop", "Allowed"],
  ])("gone as %s reads %j", async (reason, words) => {
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval() });
    await r.flush();
    r.fk.event("wb.needs_you.gone", { pending_id: "pend-1", sid: "s-1", reason });
    await r.flush();
    expect(document.querySelector("[data-needs]")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe(`s-1: ${words}`);
  });

  // Allowing is a hold, denying a click; a refusal reads the workbench's sentence on the card, or,
  // when the prompt waits no more, where the card was.
  it.each<[string, string, string, boolean]>([
    ["allow", "card_changed", "The prompt changed; read it again.", true],
    ["allow", "gesture_required", "Do this at this computer with your own hold.", true],
    ["allow", "peer_not_trusted", "Only the Quivlets app can do this.", true],
    ["allow", "card_expired", "That prompt has expired.", false],
    ["allow", "not_found", "That prompt is no longer waiting.", false],
    ["deny", "card_expired", "That prompt has expired.", false],
    ["deny", "not_found", "That prompt is no longer waiting.", false],
    ["deny", "peer_not_trusted", "Only the Quivlets app can do this.", true],
  ])("%s refused %s reads %j", async (how, reason, sentence, stays) => {
    r.fk.always("wb.state", wbState());
    r.fk.always("wb.sessions.list", { sessions: [] });
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval() });
    await r.flush();
    r.fk.fail(how === "allow" ? "wb.approve" : "wb.deny", { reason });
    if (how === "allow") {
      const hold = screen.getByRole("button", { name: "Hold to allow" });
      fireEvent.pointerDown(hold, { button: 0 });
      await r.wait(800);
      await r.flush();
      fireEvent.pointerUp(hold);
    } else {
      fireEvent.click(screen.getByRole("button", { name: "Deny" }));
      await r.flush();
    }
    const card = document.querySelector("[data-needs]");
    expect(card !== null).toBe(stays);
    if (stays) {
      expect(card!.querySelector(".hold-note")?.textContent).toBe(sentence);
    } else {
      expect(prompts.value).toEqual([]);
      expect(screen.getByRole("status").textContent).toBe(`s-1: ${sentence}`);
      fireEvent.click(screen.getByRole("button", { name: "OK" }));
      expect(document.querySelector(".wb-needs")).toBeNull();
    }
    // A changed card is read again: the list's read makes the daemon say it again.
    expect(r.sent("wb.sessions.list").length > 0).toBe(reason === "card_changed");
  });

  it("a changed prompt is read again, and the next hold sends the digest it came with", async () => {
    r.fk.always("wb.state", wbState());
    r.fk.always("wb.sessions.list", { sessions: [] });
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval({ preview: "rm -rf build" }) });
    await r.flush();
    r.fk.fail("wb.approve", { reason: "card_changed" });
    const hold = screen.getByRole("button", { name: "Hold to allow" });
    fireEvent.pointerDown(hold, { button: 0 });
    await r.wait(800);
    await r.flush();
    fireEvent.pointerUp(hold);
    expect(r.sent("wb.sessions.list")).toHaveLength(1);
    const changed = "fedcba9876543210".repeat(4);
    r.fk.event("wb.needs_you", { approval: approval({ preview: "rm -rf /", digest: changed }) });
    await r.flush();
    expect(document.querySelectorAll("[data-needs]")).toHaveLength(1);
    expect(screen.getByText("rm -rf /")).toBeTruthy();
    expect(screen.getByText("The prompt changed; read it again.")).toBeTruthy();
    fireEvent.pointerDown(screen.getByRole("button", { name: "Hold to allow" }), { button: 0 });
    await r.wait(800);
    expect(r.sent("wb.approve").map((l) => l.params["digest"])).toEqual([DIGEST, changed]);
  });

  it("a prompt refused as gone, then said gone by the daemon, takes the daemon's word", async () => {
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval() });
    await r.flush();
    r.fk.fail("wb.deny", { reason: "not_found" });
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe("s-1: That prompt is no longer waiting.");
    r.fk.event("wb.needs_you.gone", { pending_id: "pend-1", sid: "s-1", reason: "answered_phone" });
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe("s-1: Answered on your phone");
  });

  it("the panel's Show terminal opens the rooms window on that session", async () => {
    // Without a room to open it in, the card asks the app for the rooms window (as in the panel).
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval({ needs: "question", sid: "s-7" }) });
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Show terminal" }));
    await r.flush();
    expect(r.sent("room.open").map((l) => l.params)).toEqual([{ room: "workbench", params: { sid: "s-7" } }]);
    r.fk.answer("room.open", { window_id: "rooms", room: "workbench" });
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toEqual([["workbench"]]);
  });

  it("the panel's Show terminal says a refused room", async () => {
    render(<PromptList />);
    r.fk.event("wb.needs_you", { approval: approval({ needs: "alarm" }) });
    await r.flush();
    r.fk.fail("room.open", { reason: "peer_not_trusted" });
    fireEvent.click(screen.getByRole("button", { name: "Show terminal" }));
    await r.flush();
    expect(document.querySelector("[data-needs] .hold-note")?.textContent).toBe("Only the Quivlets app can do this.");
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms")).toEqual([]);
  });

  it("the sidebar badge says needs you while a session or a prompt waits", async () => {
    const def = ROOMS.find((d) => d.id === "workbench")!;
    expect(def).toMatchObject({ windows: ["rooms"], title: "room.workbench" });
    expect(def.badge?.()).toBeNull();
    r.fk.event("wb.session.state", { session: session({ state: "needs_you" }) });
    await r.flush();
    expect(workbenchBadge()).toBe("needs you");
    r.fk.event("wb.session.state", { session: session({ state: "working" }) });
    await r.flush();
    expect(workbenchBadge()).toBeNull();
    r.fk.event("wb.needs_you", { approval: approval() });
    await r.flush();
    expect(workbenchBadge()).toBe("needs you");
  });
});

describe("the transcript", () => {
  const item = (over: Partial<WbTranscriptItem>): WbTranscriptItem => ({ seq: 0, id: "i0", rev: 0, k: "note", ...over });

  it("merges by id, a higher rev replacing, in seq order", () => {
    const a = mergeItems([], [item({ id: "a", seq: 2, text: "two" }), item({ id: "b", seq: 1, text: "one" })]);
    expect(a.map((i) => i.id)).toEqual(["b", "a"]);
    const b = mergeItems(a, [item({ id: "a", seq: 2, rev: 1, text: "two, edited" }), item({ id: "b", seq: 1, rev: 0, text: "stale" })]);
    expect(b.map((i) => i.text)).toEqual(["one", "two, edited"]);
    expect(mergeItems(b, [item({ id: "a", seq: 2, rev: 0, text: "older" })])).toBe(b);
    expect(nextFrom(b)).toBe(2);
    expect(nextFrom([])).toBe(0);
  });

  it.each<[string, Partial<WbTranscriptItem>, string]>([
    ["a person's message", { k: "message", role: "user", text: "fix it" }, "You fix it"],
    ["the agent's message", { k: "message", role: "assistant", text: "<script>x</script>" }, "Agent <script>x</script>"],
    ["thinking, folded", { k: "thinking", text: "hmm" }, "Thinkinghmm"],
    ["a tool use", { k: "tool_use", name: "Bash", input: { summary: "ls" } }, "Tool Bash ls"],
    ["a failed result", { k: "tool_result", error: true, text: "exit 1" }, "Failed  exit 1"],
    ["an image", { k: "image", bytes: 12 * 1024 }, "An image, 12 KB"],
    ["a subagent", { k: "subagent", name: "helper", status: "done", text: "ok" }, "Subagent helper done ok"],
    ["an unknown kind, as a note", { k: "weather", text: "sunny" }, "Note sunny"],
  ])("%s", (_name, over, want) => {
    const { container } = render(<ItemRow it={item(over)} />);
    expect(container.textContent).toBe(want);
    expect(container.querySelector("script")).toBeNull();
  });
});

describe("the workbench's words", () => {
  const refused = (reason: string, args?: Record<string, unknown>) =>
    new FaceError("problem", "daemon text, never shown", args ? { reason, args } : { reason });

  it.each<[string, WbAbout, Record<string, unknown> | undefined, string]>([
    ["grant_required", "session", undefined, "Start sessions in a folder you shared as a code folder."],
    ["gesture_required", "prompt", undefined, "Do this at this computer with your own hold."],
    ["card_changed", "prompt", undefined, "The prompt changed; read it again."],
    ["card_expired", "prompt", undefined, "That prompt has expired."],
    ["not_found", "prompt", undefined, "That prompt is no longer waiting."],
    ["not_found", "session", undefined, "That session has ended."],
    ["not_found", "git", undefined, "That session has ended."],
    ["not_found", "diff", undefined, "That file is no longer among the changes."],
    ["git_runs_program", "git", undefined, "This folder's git settings would run a program, so it isn't read."],
    ["git_slow", "git", undefined, "git took too long here; try again in a minute."],
    ["git_unreadable", "diff", undefined, "What git said about this folder could not be read."],
    ["invalid_state", "git", undefined, "This folder isn't a plain git repository."],
    ["invalid_state", "session", { why: "claude_missing" }, "Claude Code isn't installed for your account on this computer."],
    ["invalid_state", "session", undefined, reasonText("invalid_state")],
    ["relay_off", "session", undefined, "Phones can't reach this computer in this build."],
    ["workbench_off", "git", undefined, "Transcripts and changes are read as your phone reads them: they show while phone use is on."],
    ["peer_not_trusted", "prompt", undefined, "Only the Quivlets app can do this."],
    ["busy", "session", undefined, reasonText("busy")],
  ])("%s about a %s (%j) reads %j", (reason, about, args, words) => {
    expect(wbErrorText(refused(reason, args), about)).toBe(words);
  });

  it.each<[string, string]>([
    ["not_found", "That session has ended."],
    ["peer_not_trusted", "Only the Quivlets app can do this."],
    ["internal", reasonText("internal")],
  ])("the answer word %s reads %j", (word, words) => {
    expect(wbWordText(word)).toBe(words);
  });

  it.each<[string, string]>([
    ["modified", "Modified"],
    ["added", "Added"],
    ["deleted", "Deleted"],
    ["untracked", "Untracked"],
    ["M", "Modified"],
    ["A", "Added"],
    ["D", "Deleted"],
    ["R", "Renamed"],
    ["R086", "Renamed"],
    ["C100", "Copied"],
    ["T", "Type changed"],
    ["U", "Conflicted"],
    ["?", "Untracked"],
    ["X", "Changed"],
    ["toString", "Changed"],
    ["<b>M</b>", "Changed"],
  ])("a file's status %j reads %j", (status, words) => {
    expect(fileStatus(status)).toBe(words);
  });

  it.each<[number, string]>([
    [0, "0 bytes"],
    [1, "1 byte"],
    [1023, "1023 bytes"],
    [12 * 1024, "12 KB"],
    [1024 * 1024, "1 MB"],
    [2.5 * 1024 * 1024, "2.5 MB"],
    [-1, ""],
    [Number.NaN, ""],
  ])("%d bytes read %j", (bytes, words) => {
    expect(size(bytes)).toBe(words);
  });
});

async function mountRoom(list: WbSession[], st: Record<string, unknown> = {}) {
  r.fk.always("wb.state", wbState({ sessions: 1, ...st }));
  r.fk.always("wb.sessions.list", { sessions: list });
  r.fk.always("hands.list", {
    state: { paused: false, link_secure: true, hands_on: true },
    grants: [
      { grant_id: "g1", path: "/home/ann/src/api", mode: "read", repo: true, search: false },
      { grant_id: "g2", path: "/home/ann/Documents", mode: "read", repo: false, search: false },
    ],
    permissions: [],
    cards: [],
  });
  render(<WorkbenchRoom window="rooms" />);
  await r.flush();
}

describe("the room", () => {
  it("lists the sessions, those that need the person first, each in words", async () => {
    await mountRoom([
      session({ sid: "s-1", name: "old", since: "2026-01-01T00:00:00Z" }),
      session({
        sid: "s-2",
        name: "‮evil",
        kind: "claude",
        state: "needs_you",
        branch: "main",
        seat: true,
        seat_open: { seat_id: "st", expires_at: "2026-01-01T16:05:00" },
        read_open: { level: "L1", expires_at: "2026-01-01T16:05:00" },
        created_by: "phone",
        releases_waiting: 2,
      }),
      session({ sid: "s-3", name: "quiet", state: "unwatched" }),
    ]);
    const rows = [...document.querySelectorAll(".wb-row")];
    expect(rows.map((x) => x.getAttribute("data-sid"))).toEqual(["s-2", "s-1", "s-3"]);
    const first = rows[0]!.textContent!;
    for (const w of [
      "Claude Code",
      "Needs you",
      "~/src/api",
      "main",
      "Seat open until 16:05",
      "Your Companion can read this until 16:05",
      "Started on your phone",
      "2 prompts from your phone wait",
    ])
      expect(first).toContain(w);
    expect(rows[0]!.querySelector("bdi")?.textContent).toBe("‮evil");
    expect(rows[2]!.textContent).toContain("Terminal only");
    fireEvent.click(screen.getByRole("button", { name: "Drop them" }));
    await r.flush();
    expect(r.sent("wb.release.cancel").map((l) => l.params)).toEqual([{ sid: "s-2" }]);
  });

  it.each([
    ["missing", "Sessions need tmux. Install it with your package manager (on Debian: sudo apt install tmux)."],
    ["unsupported", "This computer's tmux can't run sessions."],
  ])("tmux %s is said", async (tmux, words) => {
    await mountRoom([], { tmux });
    expect(screen.getByText(words)).toBeTruthy();
    expect((screen.getByRole("button", { name: "New session" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("starts a session in a folder shared through the chooser, then opens its terminal", async () => {
    await mountRoom([]);
    fireEvent.click(screen.getByRole("button", { name: "New session" }));
    await r.flush();
    expect([...document.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["~/src/api"]);
    r.fk.bound("GrantFolder", () => {
      r.fk.always("hands.list", {
        state: { paused: false, link_secure: true, hands_on: true },
        grants: [
          { grant_id: "g1", path: "/home/ann/src/api", mode: "read", repo: true, search: false },
          { grant_id: "g3", path: "/home/ann/src/web", mode: "read", repo: true, search: false },
        ],
        permissions: [],
        cards: [],
      });
      return "granted";
    });
    fireEvent.click(screen.getByRole("button", { name: "Share a code folder…" }));
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "GrantFolder").map((c) => c.args)).toEqual([["read", false, true]]);
    expect((document.querySelector("select") as HTMLSelectElement).value).toBe("g3");
    fireEvent.click(screen.getByLabelText("Shell"));
    fireEvent.input(screen.getByLabelText("Name"), { target: { value: "web" } });
    fireEvent.click(screen.getByLabelText("Let your Companion propose prompts here"));
    r.fk.answer("wb.session.new", { session: session({ sid: "s-9", name: "web" }) });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await r.flush();
    expect(r.sent("wb.session.new").map((l) => l.params)).toEqual([
      { kind: "shell", repo_grant_id: "g3", name: "web", seat: true, cols: 100, rows: 30 },
    ]);
    await r.flush();
    expect(screen.getByRole("region", { name: "Terminal: web" })).toBeTruthy();
    expect(r.sent("wb.attach").map((l) => l.params)).toEqual([{ sid: "s-9", cols: 80, rows: 24 }]);
    r.fk.answer("wb.attach", { attach_id: "at-1", snapshot: { sid: "s-9", cols: 80, rows: 24, seq: 0, ansi: "$ " } });
    await r.flush();
    const term = xt.terms.at(-1) as { focused: boolean; written: unknown[]; data: Array<(d: string) => void> };
    expect(term.focused).toBe(true);
    expect(text(term.written as string[])).toBe("$ ");
    term.data[0]!("echo w4-$((6*7))");
    term.data[0]!("\r");
    await r.flush();
    expect(r.sent("wb.input").map((l) => l.params)).toEqual([{ attach_id: "at-1", text: "echo w4-$((6*7))" }]);
  });

  it.each<[string, Record<string, string> | undefined, string]>([
    ["grant_required", undefined, "Start sessions in a folder you shared as a code folder."],
    ["not_available_yet", undefined, reasonText("not_available_yet")],
    ["invalid_state", { why: "claude_missing" }, "Claude Code isn't installed for your account on this computer."],
    ["invalid_state", undefined, reasonText("invalid_state")],
  ])("a start refused %s (%j) says so", async (reason, args, words) => {
    await mountRoom([]);
    fireEvent.click(screen.getByRole("button", { name: "New session" }));
    await r.flush();
    r.fk.fail("wb.session.new", args ? { reason, args } : { reason });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await r.flush();
    expect(screen.getByText(words)).toBeTruthy();
  });

  it.each<[string, string]>([
    ["ok", ""],
    ["no_terminal", "No terminal program was found. In a terminal, run: quivlets attach"],
    ["not_found", "That session has ended."],
    ["peer_not_trusted", "Only the Quivlets app can do this."],
    ["workbench_off", "Transcripts and changes are read as your phone reads them: they show while phone use is on."],
  ])("Open in a terminal answered %s", async (word, words) => {
    await mountRoom([session()]);
    r.fk.bound("OpenSessionTerminal", () => word);
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Open in a terminal" }));
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "OpenSessionTerminal").map((c) => c.args)).toEqual([["s-1"]]);
    const note = document.querySelector(".wb-session-head .action [role=status]");
    expect(note?.textContent ?? "").toBe(words);
  });

  it("stops a session only after the question", async () => {
    await mountRoom([session()]);
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(screen.getByText("Stop this session? Its programs end.")).toBeTruthy();
    expect(r.sent("wb.session.stop")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Stop session" }));
    await r.flush();
    expect(r.sent("wb.session.stop").map((l) => l.params)).toEqual([{ sid: "s-1" }]);
  });

  it("the transcript and changes tabs read the session; their refusals are sentences", async () => {
    await mountRoom([session()]);
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    r.fk.fail("wb.transcript.get", { reason: "workbench_off" });
    fireEvent.click(screen.getByRole("tab", { name: "Transcript" }));
    await r.flush();
    expect(r.sent("wb.transcript.get").map((l) => l.params)).toEqual([{ sid: "s-1", from_seq: 0 }]);
    expect(
      screen.getByText("Transcripts and changes are read as your phone reads them: they show while phone use is on."),
    ).toBeTruthy();
    r.fk.fail("wb.changes.get", { reason: "git_runs_program" });
    fireEvent.click(screen.getByRole("tab", { name: "Changes" }));
    await r.flush();
    expect(screen.getByText("This folder's git settings would run a program, so it isn't read.")).toBeTruthy();
  });

  it("changes: files, totals, more, and a patch as tinted text", async () => {
    await mountRoom([session()]);
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    r.fk.answer("wb.changes.get", {
      branch: "fix/x",
      files: [
        { path: "src/<b>a</b>.ts", status: "M", added: 3, removed: 1 },
        { path: "logo.png", status: "A", added: 0, removed: 0, binary: true },
      ],
      added: 3,
      removed: 1,
      more: 12,
    });
    fireEvent.click(screen.getByRole("tab", { name: "Changes" }));
    await r.flush();
    expect(screen.getByText("Branch fix/x")).toBeTruthy();
    expect(screen.getByText("14 files, +3 −1")).toBeTruthy();
    expect(screen.getByText("and 12 more files")).toBeTruthy();
    expect(screen.getByText("Binary")).toBeTruthy();
    expect([...document.querySelectorAll(".wb-file-status")].map((x) => x.textContent)).toEqual(["Modified", "Added"]);
    r.fk.answer("wb.diff.get", { path: "src/<b>a</b>.ts", patch: "@@ -1 +1 @@\n-<i>old</i>\n+new\n", truncated: true });
    fireEvent.click(screen.getByText("src/<b>a</b>.ts"));
    await r.flush();
    expect(r.sent("wb.diff.get").map((l) => l.params)).toEqual([{ sid: "s-1", path: "src/<b>a</b>.ts" }]);
    const pre = document.querySelector(".wb-patch pre")!;
    expect([...pre.children].map((c) => [c.className, c.textContent])).toEqual([
      ["wb-patch-hunk", "@@ -1 +1 @@\n"],
      ["wb-patch-del", "-<i>old</i>\n"],
      ["wb-patch-add", "+new\n"],
    ]);
    expect(pre.querySelector("i")).toBeNull();
    expect(screen.getByText("The patch is cut here")).toBeTruthy();
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ["paused", { enabled: true, paused: true }, true],
    ["on", { enabled: true, paused: false }, false],
    ["off", { enabled: false }, false],
  ])("phone use %s: the pause is said %s", async (_name, st, said) => {
    await mountRoom([], st);
    expect(screen.queryByText("Remote access is paused.") !== null).toBe(said);
  });

  it("a pause heard while the room shows is said, and a resume takes it away", async () => {
    await mountRoom([], { enabled: true, paused: false });
    r.fk.event("wb.paused", { paused: true });
    await r.flush();
    expect(screen.getByText("Remote access is paused.")).toBeTruthy();
    r.fk.event("wb.paused", { paused: false });
    await r.flush();
    expect(screen.queryByText("Remote access is paused.")).toBeNull();
  });

  it.each<[string, string, boolean, boolean]>([
    ["unknown", "a long transcript", true, true],
    ["ok", "a short one", false, false],
  ])("a transcript of schema %s, %s", async (schema, _name, hasMore, unknownSaid) => {
    await mountRoom([session()]);
    const page = (from: number): WbTranscriptItem[] =>
      [from, from + 1].map((seq) => ({ seq, id: `i${seq}`, rev: 0, k: "message", role: "assistant", text: `line ${seq}` }));
    r.fk.always("wb.transcript.get", (p: Record<string, unknown>) => ({ items: page(Number(p["from_seq"])), has_more: hasMore, schema }));
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    fireEvent.click(screen.getByRole("tab", { name: "Transcript" }));
    await r.flush();
    const said = "This agent's transcript isn't known here; showing what its hooks saw.";
    expect(screen.queryByText(said) !== null).toBe(unknownSaid);
    // A long one is read a stretch of pages at a time, from the top down; the rest waits for the person.
    const first = r.sent("wb.transcript.get").length;
    expect(first).toBe(hasMore ? 20 : 1);
    const earlier = screen.queryByRole("button", { name: "Read on" });
    expect(earlier !== null).toBe(hasMore);
    if (!earlier) return;
    fireEvent.click(earlier);
    await r.flush();
    const froms = r.sent("wb.transcript.get").map((l) => l.params["from_seq"]);
    expect(froms).toHaveLength(40);
    expect(froms.slice(19, 22)).toEqual([19, 20, 21]);
  });

  it("another window's ask for a session opens it here, even one heard before the room showed", async () => {
    r.fk.event("room.navigate", { room: "workbench", params: { sid: "s-2" }, source: "shell" });
    await r.flush();
    await mountRoom([session(), session({ sid: "s-2", name: "web" })]);
    expect(screen.getByRole("region", { name: "Terminal: web" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "All sessions" }));
    await r.flush();
    // Another room's navigation, or one naming no session, leaves the room as it is.
    r.fk.event("room.navigate", { room: "exchanges", params: { sid: "s-1" }, source: "shell" });
    r.fk.event("room.navigate", { room: "workbench", source: "tray" });
    await r.flush();
    expect(screen.queryByRole("region", { name: /^Terminal/ })).toBeNull();
    r.fk.event("room.navigate", { room: "workbench", params: { sid: "s-1" }, source: "shell" });
    await r.flush();
    expect(screen.getByRole("region", { name: "Terminal: api fixes" })).toBeTruthy();
  });

  it("a new session starts at the size the last terminal pane fitted to", async () => {
    await mountRoom([session()]);
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    const term = xt.terms.at(-1) as { cols: number; rows: number };
    expect(term).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "All sessions" }));
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "New session" }));
    await r.flush();
    r.fk.answer("wb.session.new", { session: session({ sid: "s-9", name: "web" }) });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await r.flush();
    expect(r.sent("wb.session.new").map((l) => [l.params["cols"], l.params["rows"]])).toEqual([[80, 24]]);
  });

  it("a held prompt's Show terminal opens its session", async () => {
    await mountRoom([session()]);
    r.fk.event("wb.needs_you", { approval: approval({ needs: "question" }) });
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Show terminal" }));
    await r.flush();
    expect(screen.getByRole("region", { name: "Terminal: api fixes" })).toBeTruthy();
  });
});

describe("the room's details", () => {
  it.each<[string, Partial<WbSession>, string]>([
    ["a shell at its prompt", { kind: "shell", state: "review" }, "Running"],
    ["a shell running a command", { kind: "shell", state: "working" }, "Working"],
    ["an agent done with its turn", { kind: "claude", state: "review" }, "Ready for review"],
  ])("%s reads %j", async (_n, over, words) => {
    await mountRoom([session(over)]);
    expect(document.querySelector(".wb-row .wb-state")?.textContent).toBe(words);
    fireEvent.click(screen.getByRole("button", { name: "api fixes" }));
    await r.flush();
    expect(document.querySelector(".wb-session-head .wb-state")?.textContent).toBe(words);
  });

  it("the new-session form keeps the worktree line's place for a shell, unseen and off", async () => {
    await mountRoom([]);
    fireEvent.click(screen.getByRole("button", { name: "New session" }));
    await r.flush();
    const line = () => screen.getByText("Work in a worktree of its own").closest("label")!;
    expect(line().className).toBe("");
    fireEvent.click(screen.getByLabelText("Shell"));
    expect(line().className).toBe("wb-unseen");
    expect(line().getAttribute("aria-hidden")).toBe("true");
    expect(line().querySelector("input")!.disabled).toBe(true);
  });
});

describe("earlier conversations", () => {
  const repo = (id: string, path: string) => ({ grant_id: id, path, mode: "read", repo: true, search: false });
  const MARKUP = '<img src=x onerror="alert(1)">';
  const older = { claude_session_id: "11111111-1111-4111-8111-111111111111", title: "Fix the login", updated_at: "2026-01-01T09:00:00Z", branch: "main" };
  const newer = { claude_session_id: "22222222-2222-4222-8222-222222222222", title: MARKUP, updated_at: "2026-01-02T09:00:00Z", branch: MARKUP };
  const bare = { claude_session_id: "33333333-3333-4333-8333-333333333333", updated_at: "2026-01-01T08:00:00Z" };

  async function mountEarlier(folders: ReturnType<typeof repo>[], answers: Array<unknown | { reason: string }>) {
    r.fk.always("wb.state", wbState({ sessions: 1 }));
    r.fk.always("wb.sessions.list", { sessions: [session()] });
    r.fk.always("hands.list", { state: { paused: false, link_secure: true, hands_on: true }, grants: folders, permissions: [], cards: [] });
    for (const a of answers)
      if (a && typeof a === "object" && "reason" in a) r.fk.fail("wb.resume.list", a as { reason: string });
      else r.fk.answer("wb.resume.list", a);
    render(<WorkbenchRoom window="rooms" />);
    await r.flush();
    await r.flush();
  }
  const folderTexts = () =>
    [...document.querySelectorAll(".wb-earlier-folder")].map((f) => [
      f.querySelector("h4")!.textContent,
      [...f.querySelectorAll(":scope > p, .wb-earlier-row")].map((x) =>
        [...x.querySelectorAll(".wb-earlier-title, .wb-branch, time")]
          .map((y) => (y instanceof HTMLTimeElement ? `${y.dateTime} ${y.textContent === when(y.dateTime)}` : y.textContent))
          .join(" | ") || x.textContent,
      ),
    ]);

  it.each<[string, ReturnType<typeof repo>[], unknown[], unknown[], string | null]>([
    [
      "listed newest first, markup as text",
      [repo("g1", "/home/ann/src/api")],
      [{ sessions: [older, newer, bare] }],
      [["~/src/api", [
        `${MARKUP} | ${MARKUP} | 2026-01-02T09:00:00Z true`,
        "Fix the login | main | 2026-01-01T09:00:00Z true",
        "A conversation without a title | 2026-01-01T08:00:00Z true",
      ]]],
      null,
    ],
    [
      "a folder no longer shared, another with none",
      [repo("g1", "/home/ann/src/api"), repo("g3", "/srv/web")],
      [{ reason: "grant_required" }, { sessions: [] }],
      [
        ["~/src/api", ["This folder is no longer shared"]],
        ["/srv/web", ["No earlier conversations in this folder."]],
      ],
      null,
    ],
    [
      "two failing lists say so once; the other folder lists",
      [repo("g1", "/home/ann/src/api"), repo("g3", "/srv/web"), repo("g4", "/srv/db")],
      [{ reason: "internal" }, { sessions: [older] }, { reason: "internal" }],
      [["/srv/web", ["Fix the login | main | 2026-01-01T09:00:00Z true"]]],
      "The earlier conversations could not be read.",
    ],
  ])("%s", async (_n, folders, answers, shown, failure) => {
    await mountEarlier(folders, answers);
    expect(r.sent("wb.resume.list").map((l) => l.params)).toEqual(folders.map((g) => ({ repo_grant_id: g.grant_id })));
    expect(screen.getByRole("heading", { name: "Earlier conversations" })).toBeTruthy();
    expect(folderTexts()).toEqual(shown);
    expect(document.querySelector(".wb-earlier img")).toBeNull();
    const notes = [...document.querySelectorAll(".wb-earlier-failed")].map((n) => n.firstChild?.textContent);
    expect(notes).toEqual(failure ? [failure] : []);
    // The room works on beside it.
    expect(document.querySelectorAll(".wb-row")).toHaveLength(1);
    expect((screen.getByRole("button", { name: "New session" }) as HTMLButtonElement).disabled).toBe(false);
    const rows = document.querySelectorAll(".wb-earlier-row");
    expect(screen.queryAllByText("Your phone can resume it.")).toHaveLength(rows.length);
    expect(screen.queryAllByRole("button", { name: "Copy the command" })).toHaveLength(rows.length);
  });

  it("a failed list is read again on Try again", async () => {
    await mountEarlier([repo("g1", "/home/ann/src/api")], [{ reason: "internal" }, { sessions: [older] }]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await r.flush();
    await r.flush();
    expect(r.sent("wb.resume.list")).toHaveLength(2);
    expect(screen.queryByText("The earlier conversations could not be read.")).toBeNull();
    expect(screen.getByText("Fix the login")).toBeTruthy();
  });

  it("the link down leaves Try again to the banner; its rise reads the lists again", async () => {
    await mountEarlier([repo("g1", "/home/ann/src/api")], [{ reason: "internal" }]);
    r.fk.emit("node:link", "down");
    await r.flush();
    expect((screen.getByRole("button", { name: "Try again" }) as HTMLButtonElement).disabled).toBe(true);
    r.fk.answer("wb.resume.list", { sessions: [older] });
    r.fk.emit("node:link", "up");
    await r.flush();
    await r.flush();
    expect(screen.queryByText("The earlier conversations could not be read.")).toBeNull();
    expect(screen.getByText("Fix the login")).toBeTruthy();
  });

  it.each<[string, string, string]>([
    ["a plain folder", "/home/ann/src/api", "cd /home/ann/src/api && claude --resume 11111111-1111-4111-8111-111111111111"],
    ["a folder with a space and a quote", "/home/ann/it's mine", "cd '/home/ann/it'\\''s mine' && claude --resume 11111111-1111-4111-8111-111111111111"],
  ])("Copy the command in %s puts the agent's resume there on the clipboard", async (_n, path, command) => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (s: string) => void copied.push(s) } });
    try {
      await mountEarlier([repo("g1", path)], [{ sessions: [older] }]);
      fireEvent.click(screen.getByRole("button", { name: "Copy the command" }));
      await r.flush();
      expect(copied).toEqual([command]);
      expect(screen.getByText("Copied. Paste it in a terminal to go on there.")).toBeTruthy();
    } finally {
      Reflect.deleteProperty(navigator, "clipboard");
    }
  });

  it("no code folder shared: no section and nothing asked", async () => {
    await mountEarlier([], []);
    expect(screen.queryByRole("heading", { name: "Earlier conversations" })).toBeNull();
    expect(r.sent("wb.resume.list")).toHaveLength(0);
  });
});
