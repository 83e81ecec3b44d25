// The microphone: which one talk uses, a test with its level, and the desktop's sound settings.
// The test runs in the panel only (the app answers it there), so the rooms window sends the person
// to the panel for it.
import { useEffect, useState } from "preact/hooks";
import { bridge } from "../../client/bridge";
import { reasonText, type FaceError } from "../../client/errors";
import { t } from "../../copy/copy";
import type { WindowName } from "../../client/route";
import { linkDown } from "../../stores/link";
import { mic, micLevel, setSettings, shownSettings } from "../../stores/settings";
import { Note } from "../../ui/Note";
import { desktopPaneText, Section, useNote } from "./parts";
import { InPanel } from "./InPanel";

export function MicrophonePane({ window }: { window: WindowName }) {
  const info = mic.value;
  const s = shownSettings.value;
  const [note, setNote] = useNote();
  useEffect(() => {
    let live = true;
    bridge.MicInfo().then(
      (m) => live && (mic.value = m),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const chosen = s?.mic_uid ?? info?.chosen ?? "";
  const devices = info?.devices ?? [];
  const pick = async (uid: string) => {
    const d = devices.find((x) => x.uid === uid);
    setNote(await setSettings({ mic_uid: uid, mic_name: uid === "" ? "" : (d?.name ?? "") }));
  };
  const fellBack = info?.fell_back && info.using?.name;
  return (
    <Section id="mic" title={t("settings.mic")}>
      <label class="settings-row">
        <span>{t("settings.mic.pick")}</span>
        <select
          value={chosen}
          disabled={linkDown.value || !s}
          onChange={(e) => void pick((e.currentTarget as HTMLSelectElement).value)}
        >
          <option value="">{t("settings.mic.default")}</option>
          {devices.map((d) => (
            <option key={d.uid} value={d.uid}>
              {d.name}
            </option>
          ))}
          {chosen !== "" && !devices.some((d) => d.uid === chosen) && (
            <option value={chosen}>{s?.mic_name || info?.chosen_name || chosen}</option>
          )}
        </select>
      </label>
      <Note text={note} block />
      {fellBack && <p>{t("settings.mic.fell_back", { name: info.using!.name })}</p>}
      {window === "panel" ? <MicTest /> : <InPanel label={t("settings.mic.test_in_panel")} />}
      <SoundSettings />
    </Section>
  );
}

function MicTest() {
  const [testing, setTesting] = useState(false);
  const [note, setNote] = useNote();
  const level = micLevel.value;
  useEffect(() => {
    if (testing && level?.done) {
      running = false;
      setTesting(false);
    }
  }, [level, testing]);
  useEffect(
    () => () => {
      // A test left running when the view goes would keep the microphone open.
      if (running) void bridge.MicTestStop().catch(() => {});
    },
    [],
  );
  const start = async () => {
    setNote(null);
    micLevel.value = null;
    try {
      const word = await bridge.MicTestStart();
      if (word === "ok") {
        running = true;
        setTesting(true);
      } else setNote(reasonText(word));
    } catch (e) {
      setNote(e as FaceError);
    }
  };
  const stop = async () => {
    running = false;
    setTesting(false);
    await bridge.MicTestStop().catch(() => {});
  };
  const pct = Math.round(Math.min(1, Math.max(0, level?.level ?? 0)) * 100);
  return (
    <div class="settings-row">
      {testing ? (
        <>
          <div
            class="mic-meter"
            role="meter"
            aria-label={t("settings.mic.level")}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct}
          >
            <div class="mic-meter-bar" style={{ width: `${pct}%` }} />
          </div>
          <span class="dim">{t("settings.mic.speak")}</span>
          <button type="button" class="btn" onClick={() => void stop()}>
            {t("settings.mic.stop")}
          </button>
        </>
      ) : (
        <button type="button" class="btn" onClick={() => void start()}>
          {t("settings.mic.test")}
        </button>
      )}
      <Note text={note} />
    </div>
  );
}

// Whether this page started a test that has not been stopped (the app ends it by itself too).
let running = false;

function SoundSettings() {
  const [note, setNote] = useNote();
  return (
    <div class="settings-row">
      <button
        type="button"
        class="btn quiet"
        onClick={async () => {
          setNote(null);
          try {
            await bridge.OpenMicSettings();
          } catch (e) {
            setNote(desktopPaneText(e));
          }
        }}
      >
        {t("settings.mic.sound")}
      </button>
      <Note text={note} />
    </div>
  );
}
