import { fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { rig, type Rig } from "../../test/handsRig";
import type { HealthDay } from "../contract.gen";
import { dayLines, stageBar, workoutLine } from "../health/format";
import { resetForTests } from "../health/HealthRoom";
import * as account from "../stores/account";
import Health from "./health";

let r: Rig;
beforeEach(() => {
  r = rig("rooms", ["health", "keys"]);
  resetForTests();
  account.resetAccountForTests();
});
afterEach(() => r.done());

const H = 3_600_000;
const BED = Date.UTC(2026, 0, 1, 22);

describe("Health room", () => {
  it.each<[string, Partial<HealthDay>, string[]]>([
    ["nothing", {}, []],
    ["steps and distance", { steps: 8123, distance_km: 6.04 }, ["8,123 steps", "6 km"]],
    ["one flight", { flights: 1 }, ["1 flight climbed"]],
    ["the heart", { resting_hr: 58, hrv_ms: 41, hr_min: 52, hr_max: 141 }, ["Resting 58 bpm", "Variability 41 ms", "Heart rate 52–141 bpm"]],
    ["a range missing its top", { hr_min: 52 }, []],
    ["energy", { active_kcal: 512.4 }, ["512 kcal active"]],
  ])("a day with %s reads only what it holds", (_n, day, want) => {
    expect(dayLines({ date: "2026-01-02", ...day })).toEqual(want);
  });

  it.each([
    ["running", "Running"],
    ["traditional_strength_training", "Strength training"],
    ["functionalStrengthTraining", "Strength training"],
    ["high_intensity_interval_training", "Interval training"],
    ["Cycling", "Cycling"],
    ["stair-climbing", "Stair climbing"],
    ["underwater_basket_weaving", "Workout"],
    ["", "Workout"],
    ["__proto__", "Workout"],
    ["<img src=x onerror=alert(1)>", "Workout"],
  ])("a workout of kind %j reads as %j", (kind, want) => {
    expect(workoutLine({ start: BED, kind, minutes: 30 })).toBe(`${want}, 30 min`);
  });

  it("lists every reading today holds, in order, and none for a day without them", async () => {
    const at = (h: number, m: number) => new Date(2026, 0, 3, h, m).getTime();
    r.fk.always("health.read", {
      today: "2026-01-03",
      days: [
        { date: "2026-01-02", steps: 5 },
        { date: "2026-01-03", hr_samples: [{ t: at(8, 5), bpm: 61 }, { t: at(12, 30), bpm: 97 }, { t: at(18, 45), bpm: 72 }] },
      ],
    });
    render(<Health window="rooms" />);
    await r.flush();
    const list = screen.getByRole("list", { name: "Today's heart rate" });
    const clock = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      `61 bpm at ${clock(at(8, 5))}`,
      `97 bpm at ${clock(at(12, 30))}`,
      `72 bpm at ${clock(at(18, 45))}`,
    ]);
    expect(screen.getByText("Today's heart rate · 3 readings")).toBeTruthy();
    const yesterday = document.querySelector('[data-date="2026-01-02"]') as HTMLElement;
    expect(yesterday.querySelector("ol")).toBeNull();
  });

  it("draws the night's stages in order through the night, else by their minutes", () => {
    const night = { bed: BED, wake: BED + 8 * H, asleep_min: 450 };
    expect(
      stageBar({
        ...night,
        stages: [
          { stage: "core", start: BED, end: BED + 2 * H },
          { stage: "deep", start: BED + 2 * H, end: BED + 4 * H },
          { stage: "awake", start: BED + 4 * H, end: BED + 4 * H },
        ],
      }).map((p) => [p.stage, p.share]),
    ).toEqual([
      ["core", 0.25],
      ["deep", 0.25],
    ]);
    expect(stageBar({ ...night, deep_min: 100, core_min: 300, rem_min: 100 }).map((p) => [p.stage, p.share])).toEqual([
      ["deep", 0.2],
      ["core", 0.6],
      ["rem", 0.2],
    ]);
    expect(stageBar(night)).toEqual([]);
  });

  it("reads 7 days, then 30 on the person's choice, newest first, and says when older days are missing", async () => {
    r.fk.always("health.read", (p: Record<string, unknown>) => ({
      today: "2026-01-03",
      partial: p["days"] === 30,
      days: [
        { date: "2026-01-01", steps: 100 },
        { date: "2026-01-03", steps: 300, workouts: [{ start: BED, kind: "<b>run</b>", minutes: 30, km: 5 }] },
      ],
    }));
    render(<Health window="rooms" />);
    await r.flush();
    expect(r.sent("health.read")[0]?.params).toEqual({ days: 7 });
    const days = [...document.querySelectorAll("[data-date]")].map((e) => e.getAttribute("data-date"));
    expect(days).toEqual(["2026-01-03", "2026-01-01"]);
    expect(screen.getByRole("heading", { name: "Today" })).toBeTruthy();
    // A kind the table does not name reads as a workout, never as the phone's own text.
    expect(screen.getByText("Workout, 30 min, 5 km")).toBeTruthy();
    expect(document.body.textContent).not.toContain("<b>run</b>");
    expect(screen.queryByText("Some older days are missing")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "30 days" }));
    await r.flush();
    expect(r.sent("health.read")[1]?.params).toEqual({ days: 30 });
    expect(screen.getByText("Some older days are missing")).toBeTruthy();
    expect(screen.getByRole("button", { name: "30 days" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("a refusal reads as its sentence", async () => {
    r.fk.fail("health.read", { reason: "insecure_link" });
    render(<Health window="rooms" />);
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe(
      "This room needs the encrypted link to your Companion, and it isn't up.",
    );
  });
});

describe("Health room's rows", () => {
  const SWITCH = { name: "Days shown" };
  const BRING = { name: "Bring the key from my phone" };
  const NO_KEY = "This computer doesn't hold your account key yet.";
  // What the room offers on its first read: the sentence, the key's door, the day switch.
  it.each<[string, (fk: Rig["fk"]) => void, string | null, boolean, boolean]>([
    ["no key here", (fk) => fk.fail("health.read", { reason: "no_key" }), NO_KEY, true, false],
    ["the key locked", (fk) => fk.fail("health.read", { reason: "key_locked" }), "Your account key is locked on this computer. Unlock it to read and send messages.", false, false],
    ["no days yet", (fk) => fk.always("health.read", { today: "2026-01-03", days: [] }), "No health summaries for these days.", false, false],
    ["a day", (fk) => fk.always("health.read", { today: "2026-01-03", days: [{ date: "2026-01-03", steps: 5 }] }), null, false, true],
  ])("%s", async (_n, world, sentence, bring, days) => {
    world(r.fk);
    render(<Health window="rooms" />);
    await r.flush();
    if (sentence) expect(screen.getByText(sentence)).toBeTruthy();
    expect(!!screen.queryByRole("button", BRING)).toBe(bring);
    expect(!!screen.queryByRole("group", SWITCH)).toBe(days);
  });

  it("brings the key by the panel's hand-off, then reads the days, and the switch stays once there were days", async () => {
    // The app's account store follows the key, as it does in every window.
    const off = account.subscribe();
    r.fk.fail("health.read", { reason: "no_key" });
    r.fk.always("settings.get", { device_label: "Desk" });
    render(<Health window="rooms" />);
    await r.flush();
    fireEvent.click(screen.getByRole("button", BRING));
    await r.flush();
    expect(r.sent("key.handoff.open")).toHaveLength(1);
    // The phone brought the key: the room reads again, by itself.
    r.fk.always("health.read", (p: Record<string, unknown>) => ({
      today: "2026-01-03",
      days: p["days"] === 7 ? [{ date: "2026-01-03", steps: 5 }] : [],
    }));
    r.fk.event("key.changed", { key: { state: "unlocked", store: "fake" } });
    await r.flush();
    await r.flush();
    expect(r.sent("health.read")).toHaveLength(2);
    expect(screen.queryByText(NO_KEY)).toBeNull();
    expect(screen.getByRole("heading", { name: "Today" })).toBeTruthy();
    fireEvent.click(within(screen.getByRole("group", SWITCH)).getByRole("button", { name: "30 days" }));
    await r.flush();
    expect(screen.getByText("No health summaries for these days.")).toBeTruthy();
    expect(screen.getByRole("group", SWITCH)).toBeTruthy();
    off();
  });
});
