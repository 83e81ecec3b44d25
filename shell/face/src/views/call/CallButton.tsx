// "Call" in a conversation's header. The call window places every call (only it may open the
// microphone), so this hands the call over to the app, which opens that window with it. Shown only
// when the app binds the hand-over and the daemon serves calls.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../../copy/copy";
import { Named } from "../../ui/Named";
import { Note } from "../../ui/Note";
import { canStartCall, startCall } from "./startCall";

export interface CallButtonProps {
  peerId: string;
  name: string;
  /** Drawn as this icon, its word ("Call") in a tooltip, still named "Call <name>". */
  icon?: ComponentChildren;
}

export function CallButton({ peerId, name, icon }: CallButtonProps) {
  const [note, setNote] = useState<string | null>(null);
  if (!canStartCall()) return null;
  function start(): void {
    setNote(null);
    void startCall(peerId, name).then(setNote);
  }
  return (
    <span class="action">
      {icon ? (
        <button type="button" class="btn quiet icon-btn" title={t("people.call")} aria-label={t("callv.call_name", { name })} onClick={start}>
          {icon}
        </button>
      ) : (
        <button type="button" class="btn" onClick={start}>
          <Named k="callv.call_name" name={name} />
        </button>
      )}
      <Note text={note} />
    </span>
  );
}
