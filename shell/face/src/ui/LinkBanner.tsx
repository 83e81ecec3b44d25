// Said in every window while the app cannot speak with the Quivlets service on this computer. The
// client retries by itself; the banner goes when the link is up again. It is the one sentence about
// the link: every control the fall disables names it as its reason.
import { link, type LinkState } from "../client/client";
import { reasonText } from "../client/errors";
import { t } from "../copy/copy";
import { REASON_TEXTS } from "../copy/reasons";
import { LINK_BANNER_ID, loginWord } from "../stores/link";

export function bannerText(state: LinkState, login: string | null = null): string | null {
  // A service switched off at login stays off: say where to switch it on rather than "Trying again".
  if (state === "down") return login === "not_registered" ? t("link.off") : t("link.down");
  if (!state.startsWith("fatal:")) return null;
  const reason = state.slice("fatal:".length);
  if (reason === "version_mismatch") return t("link.version_mismatch");
  // A reason this face does not know still says what happened, if not why.
  return Object.prototype.hasOwnProperty.call(REASON_TEXTS, reason) ? reasonText(reason) : t("link.fatal");
}

export function LinkBanner() {
  const text = bannerText(link.value, loginWord.value);
  if (!text) return null;
  return (
    <div id={LINK_BANNER_ID} class="link-banner" role="alert">
      {text}
    </div>
  );
}
