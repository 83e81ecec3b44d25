// "Call" in a conversation's header. The call window places every call (only it may open the
// microphone), so this hands the call over to the app, which opens that window with it. Shown only
// when the app binds the hand-over and the daemon serves calls.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { BOUND, bridge } from "../../client/bridge";
import { faceLog } from "../../client/client";
import { errorText, FaceError } from "../../client/errors";
import { t } from "../../copy/copy";
import * as node from "../../stores/node";
import { linkDown } from "../../stores/link";
import { Named } from "../../ui/Named";
import { Note } from "../../ui/Note";
import { callRefusalText } from "./refusal";

export interface CallButtonProps {
  peerId: string;
  name: string;
  /** Drawn as this icon, its word ("Call") in a tooltip, still named "Call <name>". */
  icon?: ComponentChildren;
}

const BOUND_HERE = Object.prototype.hasOwnProperty.call(BOUND, "StartCall");

export function CallButton({ peerId, name, icon }: CallButtonProps) {
  const [note, setNote] = useState<string | null>(null);
  if (!BOUND_HERE || !node.has("calls")) return null;
  function start(): void {
    setNote(null);
    if (linkDown.value) {
      setNote(errorText(new FaceError("link_down", "call: the link is down")));
      return;
    }
    bridge.StartCall(peerId, "audio", name).then(
      () => faceLog("call: handed over"),
      (e: unknown) => {
        faceLog("call: not handed over");
        setNote(callRefusalText(e, () => t("callv.cant_start")));
      },
    );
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
