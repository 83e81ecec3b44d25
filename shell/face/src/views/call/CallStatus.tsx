// The panel's status line while a call is up: who with, and the way back to the call window.
import { bridge } from "../../client/bridge";
import { faceLog } from "../../client/client";
import { t } from "../../copy/copy";
import { live } from "../../stores/calls";

export function CallStatus() {
  const c = live.value;
  if (!c) return null;
  return (
    <p class="status-call" role="status">
      <span class="status-dot" data-tone="ok" aria-hidden="true" />
      <span>{t("callv.on_call", { name: c.peer.name || c.peer.atom_id })}</span>{" "}
      <button
        type="button"
        class="btn quiet"
        onClick={() => void bridge.OpenCallWindow().catch(() => faceLog("error: OpenCallWindow"))}
      >
        {t("callv.show")}
      </button>
    </p>
  );
}
