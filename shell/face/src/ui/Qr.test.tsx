import { cleanup, render, screen } from "@testing-library/preact";
import jsQR from "jsqr";
import { afterEach, describe, expect, it } from "vitest";
import { encodeQr, Qr, QR_QUIET, qrPath, type QrMatrix } from "./Qr";

afterEach(cleanup);

// Paints the drawn path (not the encoder's matrix) into pixels, so the round trip checks what the
// person's phone would see.
function paint(path: string, size: number, px: number): Uint8ClampedArray {
  const units = size + 2 * QR_QUIET;
  const w = units * px;
  const img = new Uint8ClampedArray(w * w * 4).fill(255);
  for (const m of path.matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
    const [x, y, len] = [Number(m[1]), Number(m[2]), Number(m[3])];
    for (let yy = y * px; yy < (y + 1) * px; yy++)
      for (let xx = x * px; xx < (x + len) * px; xx++) {
        const i = (yy * w + xx) * 4;
        img[i] = img[i + 1] = img[i + 2] = 0;
      }
  }
  return img;
}

function roundTrip(text: string): string | null {
  const m = encodeQr(text) as QrMatrix;
  const px = 5;
  const w = (m.size + 2 * QR_QUIET) * px;
  return jsQR(paint(qrPath(m), m.size, px), w, w)?.data ?? null;
}

describe("Qr", () => {
  it.each([
    ["a pairing address", "quivlets://pair?v=1&relay=wss%3A%2F%2Frelay.test%2Fr&id=AbC123xyz&k=Zq-9_Lm0PqRsTuVw"],
    ["a 146-character hand-off", "qk1:" + "A1b2C3d4E5f6G7h8".repeat(8) + "zY9xW8vU7t"],
    ["text outside ASCII", "Bø’s phone ✓"],
  ])("reads back %s exactly, case and all", (_, text) => {
    expect(roundTrip(text)).toBe(text);
  });

  it("keeps the text out of the DOM and names the image", () => {
    const secret = "qk1:SECRET-handoff-text";
    const { container } = render(<Qr text={secret} />);
    const img = screen.getByRole("img", { name: "QR code" });
    expect(container.innerHTML).not.toContain("SECRET");
    expect(Number(img.getAttribute("width"))).toBeGreaterThanOrEqual((encodeQr(secret)!.size + 8) * 5);
  });

  it.each([
    ["empty", ""],
    ["over the limit", "x".repeat(1025)],
  ])("does not draw a text that is %s", (_, text) => {
    render(<Qr text={text} />);
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByRole("status").textContent).toMatch(/Try again/);
  });
});
