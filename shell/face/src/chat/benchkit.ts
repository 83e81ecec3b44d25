// The conversation's benchmarks: each figure against a floor measured in the same run, alternated
// round by round so that a slow spell of the machine weighs on both alike.
export interface Figure {
  median: number;
  floor: number;
  ratio: number;
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? (s[m] as number) : ((s[m - 1] as number) + (s[m] as number)) / 2;
}

/** Runs both `rounds` times (after a few warm-up rounds) and compares their medians. */
export function compare(rounds: number, measured: () => number, floor: () => number): Figure {
  for (let i = 0; i < 5; i++) {
    measured();
    floor();
  }
  const a: number[] = [];
  const b: number[] = [];
  for (let i = 0; i < rounds; i++) {
    if (i % 2) {
      b.push(floor());
      a.push(measured());
    } else {
      a.push(measured());
      b.push(floor());
    }
  }
  const m = median(a);
  const f = median(b);
  return { median: m, floor: f, ratio: m / Math.max(f, 1e-3) };
}

/** Prints the figure and fails the run when it is over its ratio. */
export function report(name: string, fig: Figure, maxRatio: number, unit = "ms"): void {
  const line =
    `${name}: median ${fig.median.toFixed(3)} ${unit}, floor ${fig.floor.toFixed(3)} ${unit}, ` +
    `ratio ${fig.ratio.toFixed(2)} (at most ${maxRatio})`;
  console.log(line);
  if (!(fig.ratio <= maxRatio)) throw new Error(`bench: ${line}`);
}
