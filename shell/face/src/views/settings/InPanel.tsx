// A control the app answers in the panel only, as the rooms window shows it: one button that says
// what it does and where, and takes the person there.
import { bridge } from "../../client/bridge";

export function InPanel({ label }: { label: string }) {
  return (
    <div class="settings-row in-panel">
      <button type="button" class="btn" onClick={() => void bridge.OpenSettings().catch(() => {})}>
        {label}
      </button>
    </div>
  );
}
