// Reading replies aloud: the switch, the voice, a sample of it.
import { useState } from "preact/hooks";
import type { FaceError } from "../../client/errors";
import type { SpeechProvider } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import { setSettings, shownSettings } from "../../stores/settings";
import { previewVoice, setReadAloud } from "./paneStore";
import { status } from "../../stores/status";
import { Note } from "../../ui/Note";
import { Section, Switch, useNote } from "./parts";

const VOICES: ReadonlyArray<[SpeechProvider, CopyKey]> = [
  ["sarvam", "settings.speak.default"],
  ["groq", "settings.speak.groq"],
  ["google", "settings.speak.google"],
];

export function ReadingPane() {
  const s = shownSettings.value;
  const down = linkDown.value;
  const [asked, setAsked] = useState<boolean | null>(null);
  const [note, setNote] = useNote();
  const provider = s?.read_aloud_voice?.provider ?? "sarvam";
  const flip = async (enabled: boolean) => {
    setAsked(enabled);
    setNote(null);
    try {
      if ((await setReadAloud(enabled)) !== "done") return;
    } catch (e) {
      setNote(e as FaceError);
    }
    setAsked(null);
  };
  const tryVoice = async () => {
    setNote(null);
    try {
      await previewVoice(s?.read_aloud_voice ?? { provider: "sarvam" });
    } catch (e) {
      setNote(e as FaceError);
    }
  };
  return (
    <Section id="speak" title={t("settings.speak")}>
      <Switch
        label={t("settings.speak.on")}
        checked={asked ?? s?.read_aloud ?? false}
        disabled={down || !s}
        onChange={(on) => void flip(on)}
      />
      <div class="settings-row">
        <label>
        <span>{t("settings.speak.voice")}</span>
        <select
          value={provider}
          disabled={down || !s}
          onChange={async (e) => {
            const p = (e.currentTarget as HTMLSelectElement).value as SpeechProvider;
            setNote(await setSettings({ read_aloud_voice: { provider: p } }));
          }}
        >
          {VOICES.map(([p, label]) => (
            <option key={p} value={p}>
              {t(label)}
            </option>
          ))}
        </select>
        </label>
        <button type="button" class="btn quiet" disabled={down || !s} onClick={() => void tryVoice()}>
          {t("settings.speak.try")}
        </button>
      </div>
      {status.value?.speak?.voice_fallback && <p>{t("settings.speak.fallback")}</p>}
      <Note text={note} block />
    </Section>
  );
}
