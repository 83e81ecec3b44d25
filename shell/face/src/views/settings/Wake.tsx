// The wake phrase: the switch, the phrase, and what the listener is doing now.
import { useEffect, useState } from "preact/hooks";
import { FaceError } from "../../client/errors";
import { LIMITS, type WakePauseReason, type WakeSetParams } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import { Note } from "../../ui/Note";
import { setWake, wake, wakeError } from "./paneStore";
import { Section, Switch, useNote } from "./parts";

/** 4 to 40 characters of letters, spaces and apostrophes, with at least four letters. */
export function phraseOk(p: string): boolean {
  const v = p.trim().replace(/\s+/g, " ");
  return v.length <= LIMITS.WakePhrase.max_chars && /^[\p{L}' ]+$/u.test(v) && (v.match(/\p{L}/gu) ?? []).length >= 4;
}

const WHY: Readonly<Record<WakePauseReason, CopyKey>> = {
  call: "settings.wake.why.call",
  locked: "settings.wake.why.locked",
  sleep: "settings.wake.why.sleep",
  low_power: "settings.wake.why.low_power",
  user: "settings.wake.why.user",
  esc: "settings.wake.why.esc",
  engine: "settings.wake.why.engine",
  model_missing: "settings.wake.why.model_missing",
  no_mic: "settings.wake.why.no_mic",
  mic_in_use: "settings.wake.why.mic_in_use",
  no_input: "settings.wake.why.no_input",
};

export function wakeStateText(w: { state: string; phrase: string; reason?: string }): string {
  if (w.state === "listening") return t("settings.wake.listening", { phrase: w.phrase });
  if (w.state === "off") return t("settings.wake.off");
  if (w.state === "paused") {
    const why = w.reason && Object.prototype.hasOwnProperty.call(WHY, w.reason) ? WHY[w.reason as WakePauseReason] : null;
    return why ? t("settings.wake.paused", { why: t(why) }) : t("settings.unknown");
  }
  return t("settings.unknown");
}

export function WakePane() {
  const w = wake.value;
  const err = wakeError.value;
  const down = linkDown.value;
  const [note, setNote] = useNote();
  const [text, setText] = useState(w?.phrase ?? "");
  const [dirty, setDirty] = useState(false);
  useEffect(() => {
    if (!dirty) setText(w?.phrase ?? "");
  }, [w?.phrase, dirty]);
  const unavailable = (w && !w.available) || (err?.kind === "problem" && err.reason === "not_available_yet");
  const send = async (params: WakeSetParams): Promise<boolean> => {
    setNote(null);
    try {
      return (await setWake(params)) !== "overtaken";
    } catch (e) {
      // The daemon refuses a phrase it can't listen for as invalid params.
      if (e instanceof FaceError && e.kind === "protocol" && e.code === -32602) setNote(t("settings.wake.bad"));
      else setNote(e as FaceError);
      return false;
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!phraseOk(text)) {
      setNote(t("settings.wake.bad"));
      return;
    }
    if (await send({ phrase: text.trim().replace(/\s+/g, " ") })) setDirty(false);
  };
  return (
    <Section id="wake" title={t("settings.wake")}>
      <Switch
        label={t("settings.wake.on")}
        checked={!unavailable && (w?.enabled ?? false)}
        disabled={down || !w || !!unavailable}
        onChange={(on) => void send({ enabled: on })}
      />
      {unavailable ? (
        <p>{t("settings.wake.unavailable")}</p>
      ) : (
        <>
          <form class="settings-row" onSubmit={(e) => void save(e)}>
            <label>
              <span>{t("settings.wake.phrase")}</span>
              <input
                type="text"
                maxLength={LIMITS.WakePhrase.max_chars}
                value={text}
                disabled={down || !w}
                onInput={(e) => {
                  setText((e.currentTarget as HTMLInputElement).value);
                  setDirty(true);
                }}
              />
            </label>
            <button type="submit" class="btn" disabled={down || !w || !dirty}>
              {t("settings.save")}
            </button>
          </form>
          {w && <p role="status">{wakeStateText(w)}</p>}
        </>
      )}
      <Note text={note} block />
    </Section>
  );
}
