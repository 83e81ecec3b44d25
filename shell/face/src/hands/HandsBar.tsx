// The hands bar under the panel's status line: whether the Companion's hands can act on this
// computer and, while they can, "Stop everything", which pauses the hands and the workbench at once
// (it only narrows, so it needs no hold). Resuming stays the status line's hold button.
import { useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import { errorText } from "../client/errors";
import { t, type CopyKey } from "../copy/copy";
import { handsOn, linkSecure, pause, paused, pauseReason } from "../stores/hands";
import { has } from "../stores/node";
import { Note } from "../ui/Note";

function pausedText(reason: string | null): string {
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

  let state: string;
  if (!handsOn.value) state = t("hands.not_offered");
  else if (!linkSecure.value) state = t("hands.insecure");
  else if (p === true) state = pausedText(pauseReason.value);
  else if (p === false) state = t("hands.on");
  else state = "";

  return (
    <div class="hands-bar" role="group" aria-label={t("hands.bar")}>
      {state && <span class="hands-state">{state}</span>}
      {p === false && (
        <button type="button" class="btn danger" disabled={busy} onClick={() => void stop()}>
          {t("hands.stop")}
        </button>
      )}
      <button type="button" class="btn quiet" onClick={() => void bridge.OpenRooms("hands").catch(() => {})}>
        {t("hands.folders")}
      </button>
      <Note text={note} />
    </div>
  );
}
