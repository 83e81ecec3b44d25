// Health: the phone's daily summaries for 7, 30 or 90 days, newest first, each with only what the
// day holds; the night as a bar of its stages. The day switch comes once there are days to switch
// between; without the account key here, the room offers to bring it from the phone.
import { useEffect } from "preact/hooks";
import { BringKey } from "../account/KeyPane";
import type { HealthDay } from "../contract.gen";
import { t } from "../copy/copy";
import { keyShown } from "../stores/account";
import { has } from "../stores/node";
import { Note } from "../ui/Note";
import { dayLines, dayTitle, nightLine, readingLines, stageBar, workoutLine } from "./format";
import "./health.css";
import { hadData, RANGES, range, read, readError, readReason, result, showHealth } from "./store";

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
  // Without the account key the summaries can't be read here: the way to bring it stands with the
  // sentence, and the room reads again once the key is open.
  const noKey = readReason.value === "no_key" && has("keys");
  const keyOpen = keyShown.value?.state === "unlocked";
  useEffect(() => {
    if (keyOpen && readReason.value === "no_key") void read();
  }, [keyOpen]);
  return (
    <div class="room plain-room health-room">
      <h2>{t("health.title")}</h2>
      {hadData.value && (
        <div class="health-range" role="group" aria-label={t("health.range")}>
          {RANGES.map((n) => (
            <button key={n} type="button" class="btn" aria-pressed={range.value === n} onClick={() => void read(n)}>
              {t("health.days", { n })}
            </button>
          ))}
        </div>
      )}
      {noKey ? (
        <div class="card health-key" role="region" aria-label={t("key.title")}>
          <p>{readError.value}</p>
          <p class="dim">{t("health.key_why")}</p>
          <BringKey onKeyed={() => void read()} />
        </div>
      ) : (
        <Note text={readError.value} block />
      )}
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
