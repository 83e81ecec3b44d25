// Prompts released from the phone that wait to be typed into a session, and dropping them.
import { useState } from "preact/hooks";
import { cancelReleases } from "./store";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { wbErrorText } from "./errors";

export function ReleasesLine({ sid, n }: { sid: string; n: number }) {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  async function drop(): Promise<void> {
    setBusy(true);
    try {
      await cancelReleases(sid);
      setNote(t("wb.releases_dropped"));
    } catch (e) {
      setNote(wbErrorText(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <span class="wb-releases">
      {n === 1 ? t("wb.releases_one") : t("wb.releases", { n })}{" "}
      <button type="button" class="btn quiet" disabled={busy || linkDown.value} onClick={() => void drop()}>
        {t("wb.releases_drop")}
      </button>
      {note && <span role="status"> {note}</span>}
    </span>
  );
}
