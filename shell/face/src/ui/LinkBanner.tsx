// Said in every window while the app cannot speak with the Quivlets service on this computer. The
// client retries by itself; the banner goes when the link is up again.
import { link, type LinkState } from "../client/client";
import { t } from "../copy/copy";
import { REASONS } from "../copy/reasons";

export function bannerText(state: LinkState): string | null {
  if (state === "down") return t("link.down");
  if (!state.startsWith("fatal:")) return null;
  const reason = state.slice("fatal:".length);
  if (reason === "version_mismatch") return t("link.version_mismatch");
  const known = Object.prototype.hasOwnProperty.call(REASONS, reason)
    ? (REASONS as Readonly<Record<string, string>>)[reason]
    : undefined;
  return known ?? t("link.fatal");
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
