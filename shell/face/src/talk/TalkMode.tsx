// The panel's talk mode, in place of the composer: "Hold to talk" (the press starts a voice turn,
// the release sends it, Escape drops it), the microphone's level, the words as they are heard and
// the turn's state. A turn the app started (the talk key, the wake phrase) is followed the same way.
import { useEffect, useRef } from "preact/hooks";
import { t, type CopyKey } from "../copy/copy";
import { linkDown } from "../stores/link";
import * as talkStore from "../stores/talk";
import { heard, level, mode, running, talk, transcript, transcriptFinal, type TalkPhase } from "../stores/talk";
import "./talk.css";

const PHASE_TEXT: { readonly [P in TalkPhase]: CopyKey } = {
  idle: "talk.idle",
  starting: "talk.starting",
  listening: "talk.listening",
  transcribing: "talk.transcribing",
  sending: "talk.sending",
  sent: "talk.sent",
  empty: "talk.empty",
  cancelled: "talk.cancelled",
  failed: "talk.failed",
};

export function TalkMode() {
  const holding = useRef(false);
  const now = talk.value;
  const busy = running.value;

  useEffect(() => {
    // Escape ends a running turn; it is taken before the panel's own Escape (which hides it).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !talkStore.running.value) return;
      e.preventDefault();
      e.stopPropagation();
      holding.current = false;
      void talkStore.cancel();
    };
    // A release away from the button still ends the press (where the pointer was not captured).
    const onUp = () => {
      if (!holding.current) return;
      holding.current = false;
      void talkStore.release();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerup", onUp);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerup", onUp);
    };
  }, []);

  function down(e: PointerEvent): void {
    if ((e.button ?? 0) !== 0 || linkDown.value || holding.current) return;
    holding.current = true;
    (e.currentTarget as HTMLElement | null)?.setPointerCapture?.(e.pointerId);
    void talkStore.press();
  }

  // Space or Enter held on the focused button works as the press does.
  function keyDown(e: KeyboardEvent): void {
    if (e.key !== " " && e.key !== "Enter") return;
    e.preventDefault();
    if (e.repeat || linkDown.value || holding.current) return;
    holding.current = true;
    void talkStore.press();
  }

  function keyUp(e: KeyboardEvent): void {
    if (e.key !== " " && e.key !== "Enter") return;
    e.preventDefault();
    up();
  }

  function up(): void {
    if (!holding.current) return;
    holding.current = false;
    void talkStore.release();
  }

  const words = transcript.value;
  const m = mode.value;
  const lv = level.value;
  const listening = now.phase === "listening";
  // A turn the page did not start by a press has no release to end it, so it gets a button.
  const followed = listening && !holding.current;
  const sentence = now.phase === "failed" ? (now.problem ?? t("talk.failed")) : t(PHASE_TEXT[now.phase]);

  return (
    <section class="talk" aria-label={t("talk.label")}>
      {heard.value !== null && <p class="talk-heard">{t("talk.heard", { phrase: heard.value })}</p>}
      <div class="talk-meter" role="meter" aria-label={t("talk.level")} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(lv.rms * 100)}>
        <span class="talk-rms" style={{ width: `${Math.round(lv.rms * 100)}%` }} />
        <span class="talk-peak" style={{ left: `${Math.round(lv.peak * 100)}%` }} />
      </div>
      <p class="talk-state" role="status" data-phase={now.phase}>
        {sentence}
      </p>
      {now.problem !== null && now.phase !== "failed" && (
        <p class="talk-problem" role="alert">
          {now.problem}
        </p>
      )}
      {words !== "" && (
        <p class="talk-words" aria-label={t("talk.transcript")} data-final={transcriptFinal.value ? "" : undefined}>
          {words}
        </p>
      )}
      <div class="talk-actions">
        <button
          type="button"
          class="btn primary talk-hold"
          data-holding={listening || now.phase === "starting" ? "" : undefined}
          disabled={linkDown.value || (busy && !listening && now.phase !== "starting")}
          onPointerDown={down}
          onPointerUp={up}
          onPointerCancel={up}
          onKeyDown={keyDown}
          onKeyUp={keyUp}
          onBlur={up}
          onContextMenu={(e) => e.preventDefault()}
        >
          {t("talk.hold")}
        </button>
        {followed && (
          <button type="button" class="btn" onClick={() => void talkStore.release()}>
            {t("talk.stop")}
          </button>
        )}
        {busy && (
          <button type="button" class="btn quiet" onClick={() => void talkStore.cancel()}>
            {t("talk.cancel")}
          </button>
        )}
        {!busy && (
          <button type="button" class="btn quiet" onClick={() => void talkStore.close()}>
            {t("talk.type")}
          </button>
        )}
      </div>
      {m !== null && <p class="talk-mode">{t(m === "local" ? "talk.mode_local" : "talk.mode_cloud")}</p>}
    </section>
  );
}

export default TalkMode;
