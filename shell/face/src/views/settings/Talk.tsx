// Talk: the global keys (each with a recorder), how the talk key works, and where speech is
// written down, with the local speech model fetched only after the person agreed to its size.
import { useEffect, useRef, useState } from "preact/hooks";
import { reasonText, type FaceError } from "../../client/errors";
import type { HotkeysPatch, Problem, VoiceMode } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import { keys, setSettings, shownSettings } from "../../stores/settings";
import { Note } from "../../ui/Note";
import { cancelModel, deleteModel, downloadModel, setVoiceMode, talkMode, talkModeError, watchTalkMode } from "./paneStore";
import { Section, sizeText, useNote } from "./parts";
import { keyLabel, readPress } from "./keys";

type KeyName = keyof HotkeysPatch;

const KEY_ROWS: ReadonlyArray<[KeyName, CopyKey]> = [
  ["summon", "settings.keys.summon"],
  ["push_to_talk", "settings.keys.push_to_talk"],
  ["immersive", "settings.keys.immersive"],
];

// The canvas key the app binds while none is chosen.
const IMMERSIVE_DEFAULT = "option+shift+space";

const KEY_WORDS: Readonly<Record<string, CopyKey>> = {
  unsupported: "settings.keys.unsupported",
  invalid: "settings.keys.invalid",
  failed: "settings.keys.failed",
};

export function TalkPane() {
  useEffect(() => watchTalkMode(), []);
  const s = shownSettings.value;
  const down = linkDown.value;
  const [note, setNote] = useNote();
  return (
    <Section id="talk" title={t("settings.talk")}>
      {KEY_ROWS.map(([name, label]) => (
        <KeyRow
          key={name}
          name={name}
          label={t(label)}
          accel={s ? (s.hotkeys[name] ?? (name === "immersive" ? IMMERSIVE_DEFAULT : "")) : ""}
          disabled={down || !s}
        />
      ))}
      <fieldset class="settings-group" disabled={down || !s}>
        <legend>{t("settings.talk_style")}</legend>
        {(["toggle", "hold"] as const).map((style) => (
          <label key={style} class="settings-choice">
            <input
              type="radio"
              name="talk_style"
              checked={s?.talk_style === style}
              onChange={async () => setNote(await setSettings({ talk_style: style }))}
            />
            <span>{t(style === "toggle" ? "settings.talk_style.toggle" : "settings.talk_style.hold")}</span>
          </label>
        ))}
      </fieldset>
      <Note text={note} block />
      <VoiceChoice />
      <LocalModel />
    </Section>
  );
}

function KeyRow({ name, label, accel, disabled }: { name: KeyName; label: string; accel: string; disabled: boolean }) {
  const [recording, setRecording] = useState(false);
  const [note, setNote] = useNote();
  const box = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!recording) return;
    box.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = readPress(e);
      if (r === "wait") return;
      if (r === "cancel") {
        setRecording(false);
        return;
      }
      if (r === "bad") {
        setNote(t("settings.keys.needs_modifier"));
        return;
      }
      setRecording(false);
      setNote(null);
      void setSettings({ hotkeys: { [name]: r.accel } }).then((err) => setNote(err));
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [recording]);
  const bound = keys.value?.[name];
  const word = typeof bound === "string" ? KEY_WORDS[bound] : undefined;
  return (
    <div class="settings-row key-row">
      <span>{label}</span>
      {recording ? (
        <button type="button" ref={box} class="btn key-recorder" onClick={() => setRecording(false)}>
          {t("settings.keys.recording")}
        </button>
      ) : (
        <>
          <kbd class="key-label">{accel ? keyLabel(accel) : ""}</kbd>
          <button
            type="button"
            class="btn quiet"
            aria-label={`${t("settings.keys.change")}: ${label}`}
            disabled={disabled}
            onClick={() => {
              setNote(null);
              setRecording(true);
            }}
          >
            {t("settings.keys.change")}
          </button>
        </>
      )}
      {word && <span class="hold-note">{t(word)}</span>}
      <Note text={note} />
    </div>
  );
}

function VoiceChoice() {
  const m = talkMode.value;
  const [asked, setAsked] = useState<VoiceMode | null>(null);
  const [note, setNote] = useNote();
  // The settings carry the mode too, so a change made elsewhere moves this choice.
  const shown = asked ?? shownSettings.value?.voice_mode ?? m?.mode ?? null;
  const choose = async (mode: VoiceMode) => {
    setAsked(mode);
    setNote(null);
    try {
      if ((await setVoiceMode(mode)) !== "done") return;
    } catch (e) {
      setNote(e as FaceError);
    }
    setAsked(null);
  };
  return (
    <fieldset class="settings-group" disabled={linkDown.value || !m}>
      <legend>{t("settings.voice")}</legend>
      {(["sarvam", "local"] as const).map((mode) => (
        <label key={mode} class="settings-choice">
          <input type="radio" name="voice_mode" checked={shown === mode} onChange={() => void choose(mode)} />
          <span>{t(mode === "sarvam" ? "settings.voice.sarvam" : "settings.voice.local")}</span>
        </label>
      ))}
      <Note text={note ?? (talkModeError.value && !m ? reasonOf(talkModeError.value) : null)} block />
    </fieldset>
  );
}

function reasonOf(e: FaceError): string {
  return e.kind === "problem" && e.reason ? reasonText(String(e.reason), e.args) : "";
}

// The daemon's words for a download that had nowhere to come from: this installation carries no
// model and no model server is set. Its reason says only that the download failed (and may be
// retried), so the words are read to keep the person from trying again in vain.
const NO_SOURCE = new Set(["bad model url", "the model is not part of this installation"]);

/** Whether the model's problem says this build has nowhere to get the model from. */
export function modelHasNoSource(p: Problem | null | undefined): boolean {
  return !!p && p.reason === "download_failed" && NO_SOURCE.has(p.message);
}

/** The sentence for the model's problem. */
export function modelProblemText(p: Problem): string {
  return modelHasNoSource(p) ? t("settings.model.no_source") : reasonText(p.reason, p.args);
}

function LocalModel() {
  const model = talkMode.value?.local_model;
  const [consent, setConsent] = useState(false);
  const [note, setNote] = useNote();
  const down = linkDown.value;
  if (!model) return null;
  const size = sizeText(model.size_bytes);
  const act = async (run: () => Promise<void>) => {
    setNote(null);
    try {
      await run();
    } catch (e) {
      setNote(e as FaceError);
    }
  };
  const download = () => act(() => downloadModel(model.model_id, model.size_bytes)).then(() => setConsent(false));
  let body;
  if (model.state === "downloading") {
    const done = model.downloaded_bytes ?? 0;
    body = (
      <>
        <progress
          aria-label={t("settings.model.progress_label")}
          max={Math.max(1, model.size_bytes)}
          value={Math.min(done, model.size_bytes)}
        />
        <span>{t("settings.model.progress", { done: sizeText(done), size })}</span>
        <button type="button" class="btn" disabled={down} onClick={() => void act(cancelModel)}>
          {t("settings.model.cancel")}
        </button>
      </>
    );
  } else if (model.state === "ready") {
    body = (
      <>
        <span>{t("settings.model.ready", { size })}</span>
        <button type="button" class="btn" disabled={down} onClick={() => void act(deleteModel)}>
          {t("settings.model.delete")}
        </button>
      </>
    );
  } else if (consent) {
    body = (
      <div role="group" aria-label={t("settings.model.consent", { size })}>
        <p>{t("settings.model.consent", { size })}</p>
        <button type="button" class="btn primary" disabled={down} onClick={() => void download()}>
          {t("settings.model.agree", { size })}
        </button>
        <button type="button" class="btn quiet" onClick={() => setConsent(false)}>
          {t("settings.model.not_now")}
        </button>
      </div>
    );
  } else if (model.state === "absent" && modelHasNoSource(model.problem)) {
    // Nothing to download from: the sentence below says so, and no button offers it again.
    body = null;
  } else {
    body = (
      <>
        {model.state === "damaged" && <p>{t("settings.model.damaged")}</p>}
        <button type="button" class="btn" disabled={down} onClick={() => setConsent(true)}>
          {t("settings.model.download", { size })}
        </button>
      </>
    );
  }
  return (
    <div class="settings-row model-row">
      {body}
      {model.problem && <p role="status">{modelProblemText(model.problem)}</p>}
      <Note text={note} />
    </div>
  );
}
