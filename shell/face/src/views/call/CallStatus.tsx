// The panel's status line while a call is up: who with, and the way back to the call window.
import { bridge } from "../../client/bridge";
import { faceLog } from "../../client/client";
import { t } from "../../copy/copy";
import { live } from "../../stores/calls";
import "./status.css";

export function CallStatus() {
  const c = live.value;
  if (!c) return null;
  return (
    <div class="status-call" role="status">
      <span class="status-dot" data-tone="ok" aria-hidden="true" />
      {/* A paragraph, so a screen reader (and the app's test) reads the line inside the status. */}
      <p>{t("callv.on_call", { name: c.peer.name || c.peer.atom_id })}</p>
      <button
        type="button"
        class="btn quiet"
        onClick={() => void bridge.OpenCallWindow().catch(() => faceLog("error: OpenCallWindow"))}
      >
        {t("callv.show")}
      </button>
    </div>
  );
}
