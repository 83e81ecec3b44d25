// A held "Approve", from its ring filling (800 ms) to its hands.approve line at the page runtime,
// against the floor of a plain button's click to its line, interleaved in the same run on real
// timers. The ring's fill is marked by a timer of the same 800 ms started just before the press, so
// it fires first; the line's moment is when the page runtime takes it. The ratio of the medians
// must stay at or under 1.5.
import { fireEvent, render } from "@testing-library/preact";
import { bench, describe, vi } from "vitest";
import { card, rig, type Rig } from "../../test/handsRig";
import { call } from "../client/client";
import { HOLD_MS } from "../ui/HoldButton";
import { HandCard } from "./HandCard";

const MAX_RATIO = 1.5;
let r: Rig | null = null;
let approve: HTMLElement;
let plain: HTMLElement;
let held: number[] = [];
let clicked: number[] = [];
let onLine: ((method: string, at: number) => void) | null = null;
let verdict: string | null = null;

async function init(): Promise<Rig> {
  const k = rig();
  vi.useRealTimers();
  // The runtime's Send: note the moment of each line and answer it, as the app would.
  k.fk.bound("Send", (text: unknown) => {
    const at = performance.now();
    const line = JSON.parse(String(text)) as { id: string; method: string };
    onLine?.(line.method, at);
    const result = line.method === "hands.approve" ? { card_id: "card-1", state: "approved" } : {};
    void Promise.resolve().then(() => k.fk.reply(line.id, { result }));
    return null;
  });
  render(
    <div>
      <HandCard card={card({ expires_at: "2999-01-01T00:00:00Z" })} />
      <button type="button" onClick={() => void call("hands.decline", { card_id: "card-1" }).catch(() => {})}>
        Plain
      </button>
    </div>,
  );
  for (let i = 0; i < 20; i++) await Promise.resolve();
  approve = document.querySelector(".hand-card .hold-btn") as HTMLElement;
  plain = [...document.querySelectorAll("button")].find((b) => b.textContent === "Plain") as HTMLElement;
  return k;
}

function nextLine(method: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const guard = setTimeout(() => reject(new Error(`approve: no ${method} line`)), 5000);
    onLine = (m, at) => {
      if (m !== method) return;
      clearTimeout(guard);
      onLine = null;
      resolve(at);
    };
  });
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? 0;
}

describe("approve", () => {
  bench(
    "held Approve (ring full to its line) against a plain click (to its line)",
    async () => {
      r ??= await init();
      let full = 0;
      const line = nextLine("hands.approve");
      setTimeout(() => (full = performance.now()), HOLD_MS);
      fireEvent.pointerDown(approve);
      const approved = await line;
      held.push(approved - full);
      fireEvent.pointerUp(approve);
      await pause(5);

      const clickLine = nextLine("hands.decline");
      const t0 = performance.now();
      fireEvent.click(plain);
      clicked.push((await clickLine) - t0);
      await pause(5);
    },
    {
      time: 0,
      iterations: 15,
      warmupTime: 0,
      warmupIterations: 2,
      setup: () => {
        held = [];
        clicked = [];
      },
      teardown: (_task, mode) => {
        if (mode !== "run") return;
        const h = median(held);
        const c = median(clicked);
        const ratio = c > 0 ? h / c : Infinity;
        console.log(
          `approve: held Approve ${(h * 1000).toFixed(1)} µs from the full ring to its line; floor, a plain click ` +
            `${(c * 1000).toFixed(1)} µs to its line; ratio ${ratio.toFixed(2)} (goal <= ${MAX_RATIO}, ${held.length} rounds)`,
        );
        r?.done();
        r = null;
        verdict = ratio <= MAX_RATIO ? "" : `approve: ratio ${ratio.toFixed(2)} is over ${MAX_RATIO}`;
      },
    },
  );

  // Runs after the measurement: fails the run when the ratio is over its budget.
  bench(
    "the ratio is within its budget",
    () => {
      if (verdict === null) throw new Error("approve: nothing was measured");
      if (verdict) throw new Error(verdict);
    },
    { time: 0, iterations: 1, warmupTime: 0, warmupIterations: 0 },
  );
});
