// A session's output burst, `yes | head -c 16M` as the daemon sends it (96 KiB chunks, base64, in
// "node:rx" event lines): from the client's dispatch through the attachment's order check and decode
// into xterm, against xterm writing the same bytes from memory. Both wait for xterm's own write
// callback of the last chunk, so each figure is the time until xterm has taken every byte in; both
// keep the same number of bytes in flight. The same burst from a real shell through the daemon into
// the real app's web view is bench_face_workbench's.
import { Terminal } from "@xterm/xterm";
import { afterAll, beforeAll, bench, describe } from "vitest";
import { resetClientForTests, startClient } from "../client/client";
import { report, type Figure } from "../chat/benchkit";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { HIGH_WATER, TermLink, type Screen } from "./term";

const TOTAL = 16 * 1024 * 1024;
const CHUNK = 96 * 1024;
const bytes = new TextEncoder().encode("y\n".repeat(CHUNK / 2));
let b64 = "";
{
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  b64 = btoa(bin);
}
// 16 MiB in whole chunks (the last one full, as `head -c` leaves it a little over).
const CHUNKS = Math.ceil(TOTAL / CHUNK);
const SENT = CHUNKS * CHUNK;

let fk: FakeKit;
let stop: () => void;
let term: Terminal;
let link: TermLink;
let seq = 0;

// Resolves once xterm has processed everything written so far.
function drained(t: Terminal): Promise<void> {
  return new Promise((resolve) => t.write("", resolve));
}

async function viaClient(): Promise<number> {
  term.reset();
  const t0 = performance.now();
  for (let i = 0; i < CHUNKS; i++) {
    seq += CHUNK;
    fk.event("wb.session.output", { sid: "s-1", attach_id: "at-1", seq, data: b64 });
  }
  // What the attachment still holds goes in as xterm takes in what it was given.
  while (link.waiting > 0) await drained(term);
  await drained(term);
  const t1 = performance.now();
  if (term.buffer.active.length < 5000) throw new Error("bench: the session's output never reached xterm");
  return t1 - t0;
}

// xterm's own rate: the same chunks written as fast as its write callbacks take them, with as many
// bytes in flight as the face allows itself.
async function fromMemory(): Promise<number> {
  term.reset();
  const t0 = performance.now();
  await new Promise<void>((resolve) => {
    let given = 0;
    let pending = 0;
    const more = () => {
      while (given < CHUNKS && pending < HIGH_WATER) {
        given++;
        pending += bytes.length;
        term.write(bytes, () => {
          pending -= bytes.length;
          if (given === CHUNKS && pending === 0) resolve();
          else more();
        });
      }
    };
    more();
  });
  await drained(term);
  const t1 = performance.now();
  if (term.buffer.active.length < 5000) throw new Error("bench: xterm lost the bytes");
  return t1 - t0;
}

function median(xs: number[]): number {
  const v = [...xs].sort((p, q) => p - q);
  return v[v.length >> 1] as number;
}

// The two alternated round by round after a warm-up, as the other benchmarks compare theirs. The
// ratio is the median of each round's own (its two runs side by side): a shared machine's speed
// moves by a third within seconds, and a ratio of the medians compares runs up to half a minute apart.
async function compareAsync(rounds: number, a: () => Promise<number>, b: () => Promise<number>): Promise<Figure> {
  await a();
  await b();
  const xs: number[] = [];
  const ys: number[] = [];
  for (let i = 0; i < rounds; i++) {
    if (i % 2) {
      ys.push(await b());
      xs.push(await a());
    } else {
      xs.push(await a());
      ys.push(await b());
    }
  }
  const ratios = xs.map((x, i) => x / Math.max(ys[i] as number, 1e-3));
  return { median: median(xs), floor: median(ys), ratio: median(ratios) };
}

beforeAll(async () => {
  resetClientForTests();
  fk = installFakeKit();
  stop = startClient();
  fk.emit("node:link", "up");
  // xterm's core without a renderer: the parse and the buffer, which is the write callback's work.
  term = new Terminal({ cols: 100, rows: 30, scrollback: 5000, allowProposedApi: true });
  const screen: Screen = { reset: () => term.reset(), write: (d, done) => term.write(d, done) };
  link = new TermLink("s-1", screen, { note: () => {}, status: () => {} });
  fk.answer("wb.attach", { attach_id: "at-1", snapshot: { sid: "s-1", cols: 100, rows: 30, seq: 0, ansi: "" } });
  await link.attach(100, 30);
  if (link.attachment !== "at-1") throw new Error("bench: not attached");
  // Five rounds: one round of either moves by a tenth or more from the next on a shared machine.
  const fig = await compareAsync(5, viaClient, fromMemory);
  // Throughput through the face at least 0.9 of xterm's own: the time at most 1 / 0.9 of it.
  report("terminal output (16 MiB of yes through the client, against xterm from memory)", fig, 1.11);
  console.log(
    `terminal output: ${((SENT / fig.median) * 1000 / 1048576).toFixed(1)} MiB/s through the face, ` +
      `${((SENT / fig.floor) * 1000 / 1048576).toFixed(1)} MiB/s from memory, ` +
      `ratio ${(1 / fig.ratio).toFixed(2)} of xterm's own (at least 0.9)`,
  );
}, 600_000);

afterAll(() => {
  link.close();
  term.dispose();
  stop();
  resetClientForTests();
  fk.uninstall();
});

describe("terminal output", () => {
  bench("16 MiB through the client", async () => void (await viaClient()), { iterations: 1 });
  bench("16 MiB from memory", async () => void (await fromMemory()), { iterations: 1 });
});
