// Mounting the conversation with a long history in the store against a short one: the windowed
// list keeps the cost of the rows off-screen out of the mount.
import { render } from "preact";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Turn } from "../contract.gen";
import { setTurns } from "../stores/chat";
import { compare, report } from "./benchkit";
import { Conversation } from "./Conversation";
import { closePage, openPage, turnOf, type Page } from "./testing";

function history(n: number): Turn[] {
  const out: Turn[] = [];
  for (let i = n; i > 0; i--) {
    out.push(turnOf(`t${i}`, { reply_text: `An answer with **some** words, number ${i}.\n\n- one\n- two` }));
  }
  return out;
}

const LONG = history(10_000);
const SHORT = history(50);
const box = document.createElement("div");
document.body.appendChild(box);
let page: Page;

function mount(turns: Turn[]): number {
  setTurns(turns, false);
  const t0 = performance.now();
  render(<Conversation window="panel" />, box);
  const rows = box.querySelectorAll("[data-row]").length;
  const t1 = performance.now();
  render(null, box);
  if (rows === 0) throw new Error("bench: no rows were drawn");
  return t1 - t0;
}

beforeAll(() => {
  page = openPage();
  // The link is down: the mount's own history read fails at once instead of waiting.
  page.fk.emit("node:link", "down");
  const fig = compare(30, () => mount(LONG), () => mount(SHORT));
  report("history mount (10,000 turns against 50)", fig, 2);
});

afterAll(() => closePage(page));

describe("history mount", () => {
  bench("10,000 turns", () => void mount(LONG));
  bench("50 turns", () => void mount(SHORT));
});
