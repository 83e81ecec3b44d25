// "Read aloud" under a finished reply; while the daemon reads this turn the same button stops it.
// A reading that could not start, or ended with a problem, leaves its sentence here once.
import { useState } from "preact/hooks";
import { t } from "../copy/copy";
import { downReason, linkDown } from "../stores/link";
import * as node from "../stores/node";
import { read, readingTurn, speakNotice, stop } from "../stores/speak";
import "./cards.css";

export interface ReadAloudProps {
  turnId: string;
}

export function ReadAloud({ turnId }: ReadAloudProps) {
  const [busy, setBusy] = useState(false);
  if (!node.has("speak")) return null;
  const reading = readingTurn.value === turnId;
  const notice = speakNotice.value?.turnId === turnId ? speakNotice.value.text : null;

  async function press(): Promise<void> {
    setBusy(true);
    try {
      await (reading ? stop(turnId) : read(turnId));
    } finally {
      setBusy(false);
    }
  }

  return (
    <span class="read-aloud">
      <button
        type="button"
        class="btn quiet read-aloud-btn"
        data-reading={reading ? "" : undefined}
        disabled={busy || linkDown.value}
        {...downReason()}
        onClick={() => void press()}
      >
        <svg viewBox="0 0 16 16" aria-hidden="true">
          {reading ? (
            <rect x="4" y="4" width="8" height="8" rx="1.5" />
          ) : (
            <path d="M2.5 6v4h2.5l3.5 3V3L5 6zM11 5.5a3.5 3.5 0 010 5M12.8 3.5a6 6 0 010 9" />
          )}
        </svg>
        {reading ? t("speak.stop") : t("speak.read")}
      </button>
      {notice && (
        <span class="acard-note" role="status">
          {notice}
        </span>
      )}
    </span>
  );
}
