// Said in every window while the app cannot speak with the Quivlets service on this computer. The
// client retries by itself; the banner goes when the link is up again.
import { link, type LinkState } from "../client/client";
import { reasonText } from "../client/errors";
import { t } from "../copy/copy";
import { REASON_TEXTS } from "../copy/reasons";

export function bannerText(state: LinkState): string | null {
  if (state === "down") return t("link.down");
  if (!state.startsWith("fatal:")) return null;
  const reason = state.slice("fatal:".length);
  if (reason === "version_mismatch") return t("link.version_mismatch");
  // A reason this face does not know still says what happened, if not why.
  return Object.prototype.hasOwnProperty.call(REASON_TEXTS, reason) ? reasonText(reason) : t("link.fatal");
}

export function LinkBanner() {
  const text = bannerText(link.value);
  if (!text) return null;
  return (
    <div class="link-banner" role="alert">
      {text}
    </div>
  );
}
