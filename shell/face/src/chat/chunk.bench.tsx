// A streamed chunk, from the client's dispatch of the daemon's event to the reply's text in the
// page, against the plainest way to grow a text: `textContent +=` on a bare element.
import { act, cleanup } from "@testing-library/preact";
import { afterAll, beforeAll, bench, describe } from "vitest";
import { turnById } from "../stores/chat";
import { compare, report } from "./benchkit";
import { closePage, openPage, turnOf, type Page } from "./testing";

const BASE = "lorem ip".repeat(2_500); // 20,000 characters
const CHUNK = "dolor si"; // 8 characters
const CHUNKS = 500;

let page: Page;
let live: HTMLElement;
const plain = document.createElement("div");
document.body.appendChild(plain);

function viaClient(): number {
  const e = turnById("t1")!;
  e.reply.value = BASE;
  const t0 = performance.now();
  for (let i = 0; i < CHUNKS; i++) page.fk.event("stream.chunk", { turn_id: "t1", text: CHUNK });
  const n = live.textContent?.length ?? 0;
  const t1 = performance.now();
  if (n !== BASE.length + CHUNKS * CHUNK.length) throw new Error(`bench: the reply has ${n} characters`);
  return t1 - t0;
}

function floor(): number {
  plain.textContent = BASE;
  const t0 = performance.now();
  for (let i = 0; i < CHUNKS; i++) plain.textContent += CHUNK;
  const n = plain.textContent?.length ?? 0;
  const t1 = performance.now();
  if (n !== BASE.length + CHUNKS * CHUNK.length) throw new Error("bench: the floor lost text");
  return t1 - t0;
}

beforeAll(async () => {
  page = openPage({ turns: [turnOf("t1", { state: "streaming", reply_text: BASE })] });
  await act(async () => {});
  await act(async () => {});
  const el = document.querySelector<HTMLElement>('[data-turn="t1"] .reply-live');
  if (!el) throw new Error("bench: the streaming reply is not in the page");
  live = el;
  const fig = compare(40, viaClient, floor);
  report(`chunk append (${CHUNKS} chunks of 8 into 20,000 characters)`, fig, 8);
  console.log(`chunk append: median per chunk ${((fig.median / CHUNKS) * 1000).toFixed(2)} µs (one frame is 16,667 µs)`);
});

afterAll(() => {
  cleanup();
  closePage(page);
});

describe("chunk append", () => {
  bench("500 stream.chunk events through the client", () => void viaClient());
  bench("floor: textContent += on a plain node", () => void floor());
});
