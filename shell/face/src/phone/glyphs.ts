// Whether this computer can draw an emoji at all: without an emoji font the web view draws the same
// "no glyph" box for every one, so the four emoji of a pairing could not be compared. The test draws
// the emoji and a code point no font has, and calls them the same when their pixels are.
const PROBE = "\u{10FFFD}";
const SIZE = 32;

function pixels(ctx: CanvasRenderingContext2D, text: string): Uint8ClampedArray {
  ctx.clearRect(0, 0, SIZE * 2, SIZE * 2);
  ctx.fillText(text, 4, SIZE + 4);
  return ctx.getImageData(0, 0, SIZE * 2, SIZE * 2).data;
}

/** false: drawn as the missing glyph; true: drawn; null: this page cannot tell (no canvas). */
export function canDraw(text: string): boolean | null {
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    const c = document.createElement("canvas");
    c.width = SIZE * 2;
    c.height = SIZE * 2;
    ctx = c.getContext("2d", { willReadFrequently: true });
  } catch {
    return null;
  }
  if (!ctx) return null;
  try {
    ctx.font = `${SIZE}px sans-serif`;
    ctx.textBaseline = "alphabetic";
    ctx.fillStyle = "#000";
    const missing = pixels(ctx, PROBE);
    const drawn = pixels(ctx, text);
    if (drawn.every((v) => v === 0)) return false;
    for (let i = 0; i < drawn.length; i++) if (drawn[i] !== missing[i]) return true;
    return false;
  } catch {
    return null;
  }
}
