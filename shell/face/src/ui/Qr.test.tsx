import { cleanup, render, screen } from "@testing-library/preact";
import jsQR from "jsqr";
import { afterEach, describe, expect, it } from "vitest";
import { paintQr } from "../../test/qrPaint";
import { encodeQr, Qr, QR_QUIET, qrPath, type QrMatrix } from "./Qr";

afterEach(cleanup);

function roundTrip(text: string): string | null {
  const m = encodeQr(text) as QrMatrix;
  const px = 5;
  const w = (m.size + 2 * QR_QUIET) * px;
  return jsQR(paintQr(qrPath(m), m.size + 2 * QR_QUIET, px), w, w)?.data ?? null;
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
