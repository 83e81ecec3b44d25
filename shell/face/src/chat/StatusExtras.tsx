// Beside the status line: what being away, the shared Companion and the introduction mean for this
// conversation.
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { status } from "../stores/status";

export function extrasOf(s: typeof status.value): string[] {
  if (!s || s.auth.state !== "signed_in") return [];
  const out: string[] = [];
  const d = s.droplet;
  if (d.state === "away" || d.state === "resting") out.push(t("extras.away"));
  if (d.cloud === true) out.push(t("extras.cloud"));
  const m = d.companion_mode;
  if (m && m.mode === "intro" && typeof m.exchanges === "number" && typeof m.of === "number") {
    out.push(t("extras.intro", { n: m.exchanges, of: m.of }));
  }
  return out;
}

export function StatusExtras() {
  // What the last status said of the Companion does not hold while the link is down.
  const lines = linkDown.value ? [] : extrasOf(status.value);
  if (lines.length === 0) return null;
  return (
    <div class="status-extras">
      {lines.map((l) => (
        <span key={l} class="status-extra">
          {l}
        </span>
      ))}
    </div>
  );
}
