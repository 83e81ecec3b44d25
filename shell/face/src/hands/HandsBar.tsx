// The hands' chip in the panel's line of chips: whether the Companion's hands can act on this
// computer or why they are paused, opening the hands room; while they are on, "Stop everything"
// beside it pauses the hands and the workbench at once (it only narrows, so it needs no hold).
// Resuming stays the status row's hold button.
import { useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import { errorText } from "../client/errors";
import { t, type CopyKey } from "../copy/copy";
import { handsOn, linkSecure, pause, paused, pauseReason } from "../stores/hands";
import { downReason, linkDown } from "../stores/link";
import { has } from "../stores/node";
import { Note } from "../ui/Note";

export function pausedText(reason: string | null): string {
  switch (reason) {
    case "esc":
    case "tray":
    case "quivctl":
    case "stop_button":
    case "phone":
    case "restart":
    case "kill_switch":
      return t(`hands.paused.${reason}` as CopyKey);
    default:
      return t("hands.paused.other");
  }
}

/** What the hands' chip says now, or "" while nothing is known yet. */
export function handsState(): string {
  const p = paused.value;
  if (!handsOn.value) return t("hands.not_offered");
  if (!linkSecure.value) return t("hands.insecure");
  if (p === true) return pausedText(pauseReason.value);
  if (p === false) return t("hands.on");
  return "";
}

export function HandsBar() {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!has("hands")) return null;
  const p = paused.value;

  async function stop(): Promise<void> {
    setBusy(true);
    setNote(null);
    try {
      await pause("all", "stop_button");
    } catch (e) {
      setNote(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  const state = handsState();
  return (
    <>
      {state && (
        <button
          type="button"
          class="chip-btn"
          data-tone={p === true ? "warn" : p === false && handsOn.value && linkSecure.value ? "ok" : undefined}
          title={state}
          aria-label={t("hands.chip", { state })}
          onClick={() => void bridge.OpenRooms("hands").catch(() => {})}
        >
          {state}
        </button>
      )}
      {p === false && (
        <button
          type="button"
          class="btn danger chip-stop"
          disabled={busy || linkDown.value}
          {...downReason()}
          onClick={() => void stop()}
        >
          {t("hands.stop")}
        </button>
      )}
      <Note text={note} />
    </>
  );
}
