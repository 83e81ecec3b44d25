// The face's theme, read from its stylesheet as the build ships it: every text colour on every
// surface a text sits on reads at 4.5:1 or more.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// Vitest runs in the face's folder (the source, or its mirror in the build).
const css = readFileSync(join(process.cwd(), "src/ui/theme.css"), "utf8");
function colour(name) {
  const m = new RegExp(`--${name}:\\s*(#[0-9a-fA-F]{6})\\s*;`).exec(css);
  if (!m) throw new Error(`theme.css has no --${name}`);
  return m[1];
}

function luminance(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [lo, hi] = [luminance(a), luminance(b)].sort((x, y) => x - y);
  return (hi + 0.05) / (lo + 0.05);
}

describe("The theme", () => {
  // The hovered and chosen sidebar rows among the surfaces; the faintest text ("Test build", times,
  // hints) among the texts.
  const texts = ["text", "text-dim", "text-faint"];
  const surfaces = ["bg", "bg-raised", "bg-sunken", "bg-hover", "bg-active"];
  it.each(texts.flatMap((tx) => surfaces.map((s) => [tx, s])))("--%s on --%s reads at 4.5:1 or more", (tx, s) => {
    expect(contrast(colour(tx), colour(s))).toBeGreaterThanOrEqual(4.5);
  });

  it("measures as the guideline does", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });
});
