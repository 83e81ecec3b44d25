// One line saying whether the Companion can be reached, what waits to be sent, and whether the
// hands are paused. While they are, the way to resume them is the first thing on the line (in the
// panel, the first thing on its status row).
import type { Status } from "../contract.gen";
import { t } from "../copy/copy";
import { paused as handsPaused } from "../stores/hands";
import { linkDown } from "../stores/link";
import { status } from "../stores/status";
import { HoldButton } from "./HoldButton";

export function companionText(s: Status | null): string {
  if (!s || s.auth.state !== "signed_in") return t("status.signed_out");
  switch (s.droplet.state) {
    case "connected":
      return t("status.connected");
    case "away":
    case "resting":
      return t("status.away");
    case "asleep":
      return t("status.asleep");
    case "none":
      return t("status.none");
    default:
      return t("status.reaching");
  }
}

// Whether the hands are paused for a signed-in person; signed out they act for nobody, so no line
// about them shows.
function pausedNow(): boolean {
  const s = status.value;
  return s?.auth.state === "signed_in" && (handsPaused.value ?? s.hands?.paused) === true;
}

/** "Resume hands" while the hands are paused: the hold button the panel's status row starts with. */
export function ResumeHands() {
  if (!pausedNow()) return null;
  return <HoldButton method="hands.resume" params={{}} label={t("status.resume")} class="status-resume" />;
}

/** The status line; `bare`, as the panel's row has it, without the pause (its row starts with
 *  "Resume hands" and its chips say why). */
export function StatusLine({ bare }: { bare?: boolean } = {}) {
  const s = status.value;
  const paused = pausedNow();
  // While the link is down the last status is stale: the row says the link's word, the banner the rest.
  const down = linkDown.value;
  const queued = down ? 0 : (s?.queued ?? 0);
  const tone = !down && s?.auth.state === "signed_in" && s.droplet.state === "connected" ? "ok" : "wait";
  return (
    <div class="status-line" role="status" aria-label={t("status.label")}>
      {paused && !bare && (
        <span class="status-paused">
          <span class="status-dot" data-tone="warn" aria-hidden="true" />
          <span>{t("status.paused")}</span>
          <HoldButton method="hands.resume" params={{}} label={t("status.resume")} />
        </span>
      )}
      {/* Paragraphs, so a screen reader reads each state as its own line within the status. */}
      <p class="status-companion">
        <span class="status-dot" data-tone={tone} aria-hidden="true" />
        <span>{down ? t("status.offline") : companionText(s)}</span>
      </p>
      {queued > 0 && <p class="status-queued">{t("status.queued", { n: queued })}</p>}
    </div>
  );
}
