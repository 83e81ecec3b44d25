import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { rig, type Rig } from "../../test/handsRig";
import type { HealthDay } from "../contract.gen";
import { dayLines, stageBar } from "../health/format";
import { resetForTests } from "../health/HealthRoom";
import Health from "./health";

let r: Rig;
beforeEach(() => {
  r = rig("rooms", ["health"]);
  resetForTests();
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
    expect(screen.getByText("<b>run</b>, 30 min, 5 km")).toBeTruthy();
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
      "The link to your Companion is not protected, so this is not allowed.",
    );
  });
});
