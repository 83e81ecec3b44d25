// About: what runs here (the node's and the desktop app's versions, the build, the service's
// uptime), the details to copy into a report, and the service's recent log as plain text.
import { useEffect, useState } from "preact/hooks";
import type { FaceError } from "../../client/errors";
import type { DiagInfoResult, DiagLogsTailParamsLevel, LogLine } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import { info } from "../../stores/node";
import { setSettings, shownSettings, update, updated } from "../../stores/settings";
import { readDiag, readLogTail } from "./paneStore";
import { copyText } from "../../ui/copyText";
import { Note } from "../../ui/Note";
import { Section, Switch, useNote } from "./parts";

const LEVELS: ReadonlyArray<[DiagLogsTailParamsLevel, CopyKey]> = [
  ["debug", "settings.about.level.debug"],
  ["info", "settings.about.level.info"],
  ["warn", "settings.about.level.warn"],
  ["error", "settings.about.level.error"],
];

export function PicturesPane() {
  const s = shownSettings.value;
  const [note, setNote] = useNote();
  return (
    <Section id="pictures" title={t("settings.pictures")}>
      <Switch
        label={t("settings.pictures.switch")}
        checked={s ? s.outside_pictures !== false : false}
        disabled={linkDown.value || !s}
        onChange={async (on) => setNote(await setSettings({ outside_pictures: on }))}
      />
      <Note text={note} block />
    </Section>
  );
}

/** "3 h 4 min", "12 min", "40 s". */
export function uptimeText(s: number): string {
  const v = Math.max(0, Math.floor(s));
  const d = Math.floor(v / 86400);
  const h = Math.floor((v % 86400) / 3600);
  const m = Math.floor((v % 3600) / 60);
  if (d > 0) return t("settings.time.days", { d, h });
  if (h > 0) return t("settings.time.hours", { h, m });
  if (m > 0) return t("settings.time.minutes", { m });
  return t("settings.time.seconds", { s: v });
}

/** The desktop app's own version, as its updater says it (the running one, or the one it just
 *  updated to); none while updates come with the package manager and no update was told. */
export function appVersion(): string {
  return update.value?.current || updated.value?.version || "";
}

function platformText(p: string | undefined): string {
  if (p === "linux") return t("settings.about.platform.linux");
  return t("settings.unknown");
}

export function logText(lines: readonly LogLine[]): string {
  return lines.map((l) => `${l.at} ${l.level} ${l.module}: ${l.msg}`).join("\n");
}

export function AboutPane() {
  const n = info.value;
  const [diag, setDiag] = useState<DiagInfoResult | null>(null);
  const [note, setNote] = useNote();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let live = true;
    readDiag().then(
      (d) => live && setDiag(d),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [linkDown.value]);
  const version = n?.daemon.version ?? diag?.daemon_version ?? "";
  const test = diag ? diag.build_tags.length > 0 : n?.daemon.build === "test";
  const app = appVersion();
  const lines = [
    version ? t("settings.about.version", { version }) : "",
    app ? t("settings.about.app", { version: app }) : "",
    n?.contract || diag?.contract ? t("settings.about.contract", { version: n?.contract ?? diag?.contract ?? "" }) : "",
    platformText(n?.daemon.platform ?? diag?.platform),
    test ? t("settings.about.test") : t("settings.about.release"),
    diag ? t("settings.about.uptime", { time: uptimeText(diag.uptime_s) }) : "",
  ].filter((l) => l !== "");
  const copy = async () => {
    setNote(null);
    setCopied(false);
    const text = lines.join("\n") + (diag && diag.build_tags.length ? `\n${diag.build_tags.join(", ")}` : "");
    if (await copyText(text)) setCopied(true);
    else setNote(t("settings.about.copy_failed"));
  };
  return (
    <Section id="about" title={t("settings.about")}>
      {lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
      <div class="settings-row">
        <button type="button" class="btn" onClick={() => void copy()}>
          {t("settings.about.copy")}
        </button>
        {copied && <span role="status">{t("settings.about.copied")}</span>}
        <Note text={note} />
      </div>
      <RecentLog />
    </Section>
  );
}

function RecentLog() {
  const [level, setLevel] = useState<DiagLogsTailParamsLevel>("info");
  const [lines, setLines] = useState<LogLine[] | null>(null);
  const [note, setNote] = useNote();
  const read = async (lv: DiagLogsTailParamsLevel) => {
    setNote(null);
    try {
      const r = await readLogTail(lv);
      setLines(r.lines);
    } catch (e) {
      setNote(e as FaceError);
    }
  };
  useEffect(() => {
    void read(level);
  }, [level]);
  return (
    <div class="recent-log">
      <h4>{t("settings.about.log")}</h4>
      <div class="settings-row">
        <label>
          <span>{t("settings.about.level")}</span>
          <select
            value={level}
            onChange={(e) => setLevel((e.currentTarget as HTMLSelectElement).value as DiagLogsTailParamsLevel)}
          >
            {LEVELS.map(([lv, k]) => (
              <option key={lv} value={lv}>
                {t(k)}
              </option>
            ))}
          </select>
        </label>
        <button type="button" class="btn quiet" disabled={linkDown.value} onClick={() => void read(level)}>
          {t("settings.about.refresh")}
        </button>
      </div>
      <Note text={note} block />
      {lines && (lines.length ? <pre class="log-lines">{logText(lines)}</pre> : <p class="dim">{t("settings.about.no_lines")}</p>)}
    </div>
  );
}
