// Paints a drawn QR path (not the encoder's matrix) into pixels, so a check reads what the person's
// phone would see: `units` squares a side, each `px` pixels, dark runs as the path gives them.
export function paintQr(path: string, units: number, px: number): Uint8ClampedArray {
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
