// How a day's health summary reads: only what the day holds, in km, kcal and local times.
import type { HealthDay, HealthDaySleep } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";

const num = (v: number, digits = 0) =>
  v.toLocaleString(undefined, { maximumFractionDigits: digits, minimumFractionDigits: 0 });

export function clock(ms: number): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
}

export function duration(min: number): string {
  const m = Math.max(0, Math.round(min));
  const h = Math.floor(m / 60);
  return h > 0 ? `${h} h ${m % 60} min` : `${m} min`;
}

/** The day's date in the person's own words; "Today" for today. */
export function dayTitle(date: string, today: string): string {
  if (date === today) return t("health.today");
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return date;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
}

const ok = (v: number | undefined): v is number => typeof v === "number" && Number.isFinite(v);

/** The day's readings, one line each, leaving out what the day does not hold. */
export function dayLines(d: HealthDay): string[] {
  const out: string[] = [];
  if (ok(d.steps)) out.push(t("health.steps", { n: num(d.steps) }));
  if (ok(d.distance_km)) out.push(t("health.distance", { km: num(d.distance_km, 1) }));
  if (ok(d.flights)) out.push(d.flights === 1 ? t("health.flight") : t("health.flights", { n: num(d.flights) }));
  if (ok(d.active_kcal)) out.push(t("health.energy", { kcal: num(d.active_kcal) }));
  if (ok(d.resting_hr)) out.push(t("health.resting", { bpm: num(d.resting_hr) }));
  if (ok(d.hrv_ms)) out.push(t("health.hrv", { ms: num(d.hrv_ms) }));
  if (ok(d.hr_min) && ok(d.hr_max)) out.push(t("health.range_hr", { min: num(d.hr_min), max: num(d.hr_max) }));
  return out;
}

export function nightLine(s: HealthDaySleep): string {
  return t("health.night", { dur: duration(s.asleep_min), bed: clock(s.bed), wake: clock(s.wake) });
}

export interface StagePart {
  readonly stage: "deep" | "rem" | "core" | "awake";
  readonly share: number;
  readonly label: string;
}

/** The night's bar: each stage's share of the time in bed, in order through the night when the stretches are known. */
export function stageBar(s: HealthDaySleep): StagePart[] {
  const span = s.wake - s.bed;
  if (s.stages && s.stages.length > 0 && span > 0) {
    return s.stages
      .filter((g) => g.end > g.start)
      .map((g) => ({
        stage: g.stage,
        share: (g.end - g.start) / span,
        label: t(`health.stage.${g.stage}` as CopyKey),
      }));
  }
  const mins: [StagePart["stage"], number | undefined][] = [
    ["deep", s.deep_min],
    ["core", s.core_min],
    ["rem", s.rem_min],
    ["awake", s.awake_min],
  ];
  const total = mins.reduce((a, [, v]) => a + (ok(v) ? v : 0), 0);
  if (total <= 0) return [];
  return mins
    .filter(([, v]) => ok(v) && v > 0)
    .map(([stage, v]) => ({ stage, share: (v as number) / total, label: t(`health.stage.${stage}` as CopyKey) }));
}

// The phone's activity names, in the forms it files them in ("running", "traditional_strength_training",
// "traditionalStrengthTraining"), to the words for them.
const KINDS: Readonly<Record<string, CopyKey>> = {
  running: "health.kind.running",
  run: "health.kind.running",
  walking: "health.kind.walking",
  walk: "health.kind.walking",
  hiking: "health.kind.hiking",
  cycling: "health.kind.cycling",
  biking: "health.kind.cycling",
  swimming: "health.kind.swimming",
  rowing: "health.kind.rowing",
  elliptical: "health.kind.elliptical",
  stair_climbing: "health.kind.stair_climbing",
  stairs: "health.kind.stair_climbing",
  strength_training: "health.kind.strength",
  traditional_strength_training: "health.kind.strength",
  functional_strength_training: "health.kind.strength",
  core_training: "health.kind.core",
  high_intensity_interval_training: "health.kind.intervals",
  hiit: "health.kind.intervals",
  yoga: "health.kind.yoga",
  pilates: "health.kind.pilates",
  dance: "health.kind.dance",
  tennis: "health.kind.tennis",
  soccer: "health.kind.soccer",
  basketball: "health.kind.basketball",
  downhill_skiing: "health.kind.skiing",
  cross_country_skiing: "health.kind.skiing",
  skiing: "health.kind.skiing",
};

/** A workout's kind in words: a known kind its own, any other (or none) the plain "Workout". */
export function workoutKind(kind: string): string {
  const k = kind
    .replace(/^HKWorkoutActivityType/, "")
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .toLowerCase()
    .replace(/[\s-]+/g, "_");
  const key = Object.prototype.hasOwnProperty.call(KINDS, k) ? KINDS[k] : undefined;
  return t(key ?? "health.kind.other");
}

/** The day's heart-rate readings, in time order, each "72 bpm at 09:15"; what is no reading is left out. */
export function readingLines(d: HealthDay): string[] {
  return (d.hr_samples ?? [])
    .filter((s) => ok(s.t) && ok(s.bpm))
    .map((s) => t("health.reading_at", { bpm: num(s.bpm), time: clock(s.t) }));
}

export function workoutLine(w: NonNullable<HealthDay["workouts"]>[number]): string {
  const kind = workoutKind(w.kind);
  const base = ok(w.km)
    ? t("health.workout_km", { kind, min: num(w.minutes), km: num(w.km, 1) })
    : t("health.workout", { kind, min: num(w.minutes) });
  return ok(w.kcal) ? base + t("health.workout_kcal", { kcal: num(w.kcal) }) : base;
}
