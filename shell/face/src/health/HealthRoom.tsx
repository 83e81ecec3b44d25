// Health: the phone's daily summaries for 7, 30 or 90 days, newest first, each with only what the
// day holds; the night as a bar of its stages.
import { useEffect } from "preact/hooks";
import type { HealthDay } from "../contract.gen";
import { t } from "../copy/copy";
import { Note } from "../ui/Note";
import { dayLines, dayTitle, nightLine, readingLines, stageBar, workoutLine } from "./format";
import "./health.css";
import { RANGES, range, read, readError, result, showHealth } from "./store";

export { RANGES, resetForTests, type Range } from "./store";

function Day({ d, today }: { d: HealthDay; today: string }) {
  const lines = dayLines(d);
  const bar = d.sleep ? stageBar(d.sleep) : [];
  const readings = readingLines(d);
  const readingsTitle = d.date === today ? t("health.readings") : t("health.readings_other");
  return (
    <li class="card health-day" data-date={d.date}>
      <h4>{dayTitle(d.date, today)}</h4>
      {lines.length > 0 && (
        <ul>
          {lines.map((l) => (
            <li key={l}>{l}</li>
          ))}
        </ul>
      )}
      {d.sleep && (
        <div>
          <p>{nightLine(d.sleep)}</p>
          {bar.length > 0 && (
            <div class="health-bar" role="img" aria-label={t("health.stages")}>
              {bar.map((p, i) => (
                <span key={i} data-stage={p.stage} title={p.label} style={{ width: `${(p.share * 100).toFixed(2)}%` }} />
              ))}
            </div>
          )}
          {typeof d.sleep.awake_count === "number" && d.sleep.awake_count > 0 && (
            <p class="faint">{t("health.woke", { n: d.sleep.awake_count })}</p>
          )}
        </div>
      )}
      {readings.length > 0 && (
        <div class="health-readings">
          <p class="dim">
            {readingsTitle} · {readings.length === 1 ? t("health.readings_one") : t("health.readings_n", { n: readings.length })}
          </p>
          <ol aria-label={readingsTitle}>
            {readings.map((l, i) => (
              <li key={i}>{l}</li>
            ))}
          </ol>
        </div>
      )}
      {d.workouts && d.workouts.length > 0 && (
        <ul>
          {d.workouts.map((w) => (
            <li key={w.start}>
              <bdi>{workoutLine(w)}</bdi>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

export function HealthRoom() {
  useEffect(showHealth, []);
  const r = result.value;
  const days = r ? [...r.days].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0)) : [];
  return (
    <div class="room plain-room health-room">
      <h2>{t("health.title")}</h2>
      <div class="health-range" role="group" aria-label={t("health.range")}>
        {RANGES.map((n) => (
          <button key={n} type="button" class="btn" aria-pressed={range.value === n} onClick={() => void read(n)}>
            {t("health.days", { n })}
          </button>
        ))}
      </div>
      <Note text={readError.value} block />
      {!r && !readError.value && <p>{t("health.reading")}</p>}
      {r && r.partial && <p class="dim">{t("health.partial")}</p>}
      {r && days.length === 0 && <p>{t("health.empty")}</p>}
      {days.length > 0 && (
        <ul class="health-days">
          {days.map((d) => (
            <Day key={d.date} d={d} today={r!.today} />
          ))}
        </ul>
      )}
    </div>
  );
}
