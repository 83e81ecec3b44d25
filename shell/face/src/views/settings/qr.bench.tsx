// Encoding and drawing the 146-character key hand-off text as a QR code, against drawing an SVG of
// one path in the same run: what the encoder and the module path cost over the drawing itself. It
// prints its figures and never fails the run; a draw that showed nothing prints "missed".
import { render } from "preact";
import { afterAll, bench, beforeAll, describe } from "vitest";
import { compare } from "../../chat/benchkit";
import { Qr } from "../../ui/Qr";

// A hand-off text of the daemon's shape: scheme, flow, key share and check, 146 characters.
const HANDOFF = ("quivlets://handoff/v1?f=hf-0123456789abcdef&k=" + "Zm9vYmFyYmF6cXV4".repeat(6) + "&c=Ab12").slice(0, 146);

const box = document.createElement("div");
document.body.appendChild(box);

// Draws that showed no path, by kind.
const blank = { qr: 0, path: 0 };

function drawQr(): number {
  const t0 = performance.now();
  render(<Qr text={HANDOFF} />, box);
  const drawn = box.querySelector("path") !== null;
  const t1 = performance.now();
  render(null, box);
  if (!drawn || HANDOFF.length !== 146) blank.qr += 1;
  return t1 - t0;
}

function drawPath(): number {
  const t0 = performance.now();
  render(
    <svg viewBox="0 0 41 41" width={246} height={246}>
      <rect width={41} height={41} fill="#fff" />
      <path d="M4 4h7v7h-7z" fill="#000" />
    </svg>,
    box,
  );
  const drawn = box.querySelector("path") !== null;
  const t1 = performance.now();
  render(null, box);
  if (!drawn) blank.path += 1;
  return t1 - t0;
}

beforeAll(() => {
  const fig = compare(60, drawQr, drawPath);
  const why = blank.qr || blank.path ? `: missed (${blank.qr} QR and ${blank.path} path draws showed nothing)` : "";
  console.log(
    `qr draw (146 characters against one path): median ${fig.median.toFixed(3)} ms, one-path floor ${fig.floor.toFixed(3)} ms, ratio ${fig.ratio.toFixed(2)} (no ratio is asked; printed)${why}`,
  );
});

afterAll(() => box.remove());

describe("qr draw", () => {
  bench("146-character hand-off QR", () => void drawQr());
  bench("one-path SVG", () => void drawPath());
});
