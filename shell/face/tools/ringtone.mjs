// The ring the app plays while a friend calls: public/ring.wav, written at build time so no sound
// file lives in the sources. 48 kHz mono 16-bit PCM, three seconds: a 440 + 480 Hz double tone for
// one second (10 ms fades, so the loop never clicks), then two seconds of silence. Plain Node.js
// (18.19 and newer), no packages.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const RATE = 48000;
export const ON_S = 1;
export const OFF_S = 2;
const FADE = RATE / 100;

// The samples, as 16-bit integers.
export function ringSamples() {
  const on = RATE * ON_S;
  const out = new Int16Array(RATE * (ON_S + OFF_S));
  for (let i = 0; i < on; i++) {
    const t = i / RATE;
    const fade = Math.min(1, i / FADE, (on - 1 - i) / FADE);
    const v = 0.25 * (Math.sin(2 * Math.PI * 440 * t) + Math.sin(2 * Math.PI * 480 * t)) * fade;
    out[i] = Math.round(v * 32767);
  }
  return out;
}

// A canonical 44-byte RIFF/WAVE header and the samples, little-endian.
export function ringWav() {
  const samples = ringSamples();
  const data = samples.length * 2;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0, "ascii");
  b.writeUInt32LE(36 + data, 4);
  b.write("WAVE", 8, "ascii");
  b.write("fmt ", 12, "ascii");
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); // PCM
  b.writeUInt16LE(1, 22); // mono
  b.writeUInt32LE(RATE, 24);
  b.writeUInt32LE(RATE * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36, "ascii");
  b.writeUInt32LE(data, 40);
  for (let i = 0; i < samples.length; i++) b.writeInt16LE(samples[i], 44 + 2 * i);
  return b;
}

const self = fileURLToPath(import.meta.url);
if (process.argv[1] && resolve(process.argv[1]) === self) {
  const out = resolve(process.argv[2] ?? "public/ring.wav");
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, ringWav());
}
