// A transcript of 5,000 items scrolled by 200 wheel steps: each step's work (the scroll handled and
// the rows near the view drawn) against the plainest drawing of the same rows at each step (the
// slice in view rendered into a bare element, no list around it). A step over one frame (16.7 ms)
// would show as a dropped frame: at most 1 % of them may be. The same scroll by real wheel steps in
// the real app's web view, frame by frame, is bench_face_workbench's.
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { render as draw } from "preact";
import { afterAll, beforeAll, bench, describe } from "vitest";
import { report } from "../chat/benchkit";
import type { WbTranscriptItem } from "../contract.gen";
import { WindowedList } from "../ui/WindowedList";
import { ItemRow } from "./Transcript";

const STEPS = 200;
const WHEEL = 120;
const FRAME_MS = 1000 / 60;

function items(n: number): WbTranscriptItem[] {
  const kinds = ["message", "tool_use", "tool_result", "thinking", "turn_end"] as const;
  return Array.from({ length: n }, (_, i) => ({
    seq: i,
    id: `i${i}`,
    rev: 0,
    k: kinds[i % kinds.length] as string,
    role: i % 2 ? "assistant" : "user",
    text: `Item ${i}: the agent read the file and changed two lines of it.`,
    name: "Bash",
    input: { summary: `ls -la src/${i}` },
    at: "2026-01-01T10:42:00Z",
  }));
}

// The steps' times, in ms, for a transcript of `n` items.
function scroll(n: number): number[] {
  const view = render(
    <WindowedList items={items(n)} keyOf={(it) => it.id} render={(it) => <ItemRow it={it} />} label="Transcript" follow={false} estimate={40} />,
  );
  const list = view.getByRole("list");
  const out: number[] = [];
  for (let i = 1; i <= STEPS; i++) {
    const t0 = performance.now();
    act(() => {
      list.scrollTop = i * WHEEL;
      fireEvent.scroll(list);
    });
    out.push(performance.now() - t0);
  }
  if (list.querySelectorAll("[data-row]").length === 0) throw new Error("bench: no rows were drawn");
  cleanup();
  return out;
}

// The floor: at each step, the rows a 900 px view shows at that offset drawn into a bare element.
const bare = document.createElement("div");
document.body.appendChild(bare);
function plain(n: number): number[] {
  const all = items(n);
  const out: number[] = [];
  for (let i = 1; i <= STEPS; i++) {
    const first = Math.floor((i * WHEEL) / 40);
    const t0 = performance.now();
    draw(
      <>
        {all.slice(first, first + 23).map((it) => (
          <div key={it.id} data-row={it.id}>
            <ItemRow it={it} />
          </div>
        ))}
      </>,
      bare,
    );
    out.push(performance.now() - t0);
  }
  draw(null, bare);
  return out;
}

function median(xs: number[]): number {
  const v = [...xs].sort((p, q) => p - q);
  return v[v.length >> 1] as number;
}

beforeAll(() => {
  scroll(5_000);
  plain(5_000);
  const long: number[] = [];
  const short: number[] = [];
  for (let r = 0; r < 3; r++) {
    long.push(...scroll(5_000));
    short.push(...plain(5_000));
  }
  const over = long.filter((ms) => ms > FRAME_MS).length;
  const share = over / long.length;
  const m = median(long);
  const f = median(short);
  report("transcript scroll (a wheel step over 5,000 items, against its rows drawn bare)", { median: m, floor: f, ratio: m / Math.max(f, 1e-3) }, 3);
  const line = `transcript scroll: ${over} of ${long.length} steps over one frame (${(share * 100).toFixed(1)} %, at most 1 %)`;
  console.log(line);
  if (share > 0.01) throw new Error(`bench: ${line}`);
}, 600_000);

afterAll(() => cleanup());

describe("transcript scroll", () => {
  bench("200 steps over 5,000 items", () => void scroll(5_000), { iterations: 3 });
  bench("the same rows drawn bare", () => void plain(5_000), { iterations: 3 });
});
