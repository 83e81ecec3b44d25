// A control the app answers in the panel only, as the rooms window shows it: where it is, and the
// way there.
import { bridge } from "../../client/bridge";
import { t } from "../../copy/copy";

export function InPanel({ label }: { label: string }) {
  return (
    <div class="settings-row in-panel">
      <span>{label}</span>
      <span class="dim">{t("settings.in_panel")}</span>
      <button type="button" class="btn quiet" onClick={() => void bridge.OpenSettings().catch(() => {})}>
        {t("settings.open_panel")}
      </button>
    </div>
  );
}
