// Encoding and drawing the key hand-off text as a QR code, against drawing an SVG of one path in
// the same run: what the encoder and the module path cost over the drawing itself. The daemon's
// hand-off text has one length, 115 characters ("ZVK-HANDOFF.1.", the flow's UUID, a dot and the
// 64 hex digits of the flow's public key), so that is what is drawn, not a longer made-up text. It
// prints its figures and never fails the run; a draw that showed nothing prints "missed".
import { render } from "preact";
import { afterAll, bench, beforeAll, describe } from "vitest";
import { QR_TEXT } from "../../account/HandoffFlow";
import { compare } from "../../chat/benchkit";
import { Qr } from "../../ui/Qr";

const HANDOFF = "ZVK-HANDOFF.1.3b9e6f0c-52d1-4a8e-9c47-0d2f1e8a6b35." + "9f3c07a1e2d45b68".repeat(4);
const SHAPED = QR_TEXT.key_handoff.test(HANDOFF);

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
  if (!drawn) blank.qr += 1;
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
  const missed = [
    ...(blank.qr || blank.path ? [`${blank.qr} QR and ${blank.path} path draws showed nothing`] : []),
    ...(SHAPED ? [] : ["the text is not of the hand-off's shape"]),
  ];
  const why = missed.length ? `: missed (${missed.join("; ")})` : "";
  console.log(
    `qr draw (the ${HANDOFF.length}-character key hand-off against one path): median ${fig.median.toFixed(3)} ms, one-path floor ${fig.floor.toFixed(3)} ms, ratio ${fig.ratio.toFixed(2)} (no ratio is asked; printed)${why}`,
  );
});

afterAll(() => box.remove());

describe("qr draw", () => {
  bench(`${HANDOFF.length}-character key hand-off QR`, () => void drawQr());
  bench("one-path SVG", () => void drawPath());
});
