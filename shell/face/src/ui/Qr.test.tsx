import { cleanup, render, screen } from "@testing-library/preact";
import jsQR from "jsqr";
import { afterEach, describe, expect, it } from "vitest";
import { ADD_QR, HANDOFF_QR } from "../../test/accountRig";
import { paintQr } from "../../test/qrPaint";
import { QR_TEXT } from "../account/HandoffFlow";
import { encodeQr, Qr, QR_QUIET, qrPath, type QrMatrix } from "./Qr";

afterEach(cleanup);

function roundTrip(text: string): string | null {
  const m = encodeQr(text) as QrMatrix;
  const px = 5;
  const w = (m.size + 2 * QR_QUIET) * px;
  return jsQR(paintQr(qrPath(m), m.size + 2 * QR_QUIET, px), w, w)?.data ?? null;
}

describe("Qr", () => {
  // Each text of the size and shape it is named by: a text that drifted from its name fails here
  // rather than passing for what it is not.
  it.each<[string, string, number | null, RegExp | null]>([
    ["a pairing address", "quivlets://pair?v=1&relay=wss%3A%2F%2Frelay.test%2Fr&id=AbC123xyz&k=Zq-9_Lm0PqRsTuVw", null, null],
    ["the daemon's key hand-off, 115 characters", HANDOFF_QR, 115, QR_TEXT.key_handoff],
    ["the daemon's add-this-computer code, 111 characters", ADD_QR, 111, QR_TEXT.add_laptop],
    ["a 146-character text in mixed case", "A1b2C3d4E5f6G7h8".repeat(9) + "zY", 146, null],
    ["text outside ASCII", "Bø’s phone ✓", null, null],
  ])("reads back %s exactly, case and all", (_, text, length, shape) => {
    if (length !== null) expect(text).toHaveLength(length);
    if (shape) expect(text).toMatch(shape);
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
