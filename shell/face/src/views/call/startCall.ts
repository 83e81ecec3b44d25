// Hands a one-to-one call over to the app, which opens the call window with it (only that window
// may open the microphone). Used by a conversation's Call and by Calls' "Call back".
import { BOUND, bridge } from "../../client/bridge";
import { faceLog } from "../../client/client";
import { errorText, FaceError } from "../../client/errors";
import { t } from "../../copy/copy";
import * as node from "../../stores/node";
import { linkDown } from "../../stores/link";
import { callRefusalText } from "./refusal";

const BOUND_HERE = Object.prototype.hasOwnProperty.call(BOUND, "StartCall");

/** Whether a call can be started from this page: the app binds the hand-over and the node serves calls. */
export function canStartCall(): boolean {
  return BOUND_HERE && node.has("calls");
}

/** Starts an audio call with the person; null when it was handed over, else the sentence why not. */
export async function startCall(peerId: string, name: string): Promise<string | null> {
  if (linkDown.value) return errorText(new FaceError("link_down", "call: the link is down"));
  try {
    await bridge.StartCall(peerId, "audio", name);
    faceLog("call: handed over");
    return null;
  } catch (e) {
    faceLog("call: not handed over");
    return callRefusalText(e, () => t("callv.cant_start"));
  }
}
