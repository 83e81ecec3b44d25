import { describe, expect, it } from "vitest";
import { RATE, ringSamples, ringWav } from "./ringtone.mjs";

// The power of one frequency in a run of samples (Goertzel), against the run's own power.
function share(samples, hz) {
  const w = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  let energy = 0;
  for (const x of samples) {
    const s = x + c * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += x * x;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / ((energy * samples.length) / 2 || 1);
}

describe("the ring", () => {
  it("is a 48 kHz mono PCM WAVE of three seconds", () => {
    const b = ringWav();
    expect(b.toString("ascii", 0, 4)).toBe("RIFF");
    expect(b.toString("ascii", 8, 16)).toBe("WAVEfmt ");
    expect([b.readUInt16LE(20), b.readUInt16LE(22), b.readUInt32LE(24), b.readUInt16LE(34)]).toEqual([1, 1, 48000, 16]);
    expect(b.readUInt32LE(40)).toBe(3 * RATE * 2);
    expect(b.length).toBe(44 + 3 * RATE * 2);
  });

  it("holds 440 and 480 Hz for one second, then two seconds of silence", () => {
    const s = Array.from(ringSamples(), (v) => v / 32768);
    const on = s.slice(RATE / 4, (3 * RATE) / 4);
    expect(share(on, 440)).toBeGreaterThan(0.3);
    expect(share(on, 480)).toBeGreaterThan(0.3);
    expect(share(on, 1000)).toBeLessThan(0.01);
    expect(s.slice(RATE).every((v) => v === 0)).toBe(true);
    expect(Math.abs(s[0])).toBeLessThan(0.001);
    expect(Math.abs(s[RATE - 1])).toBeLessThan(0.001);
  });
});
