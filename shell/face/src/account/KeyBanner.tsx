// One line above the conversation while the account key is not open here: what is wrong in a few
// words, and the key pane under it on request (to bring, unlock or forget the key without leaving
// the conversation). Once opened, the pane stays until the person hides it, so the key that just
// opened is seen open (and can be locked again) before the banner goes.
import { useState } from "preact/hooks";
import { t } from "../copy/copy";
import { keyShown, lockReason, wipeReason } from "../stores/account";
import { has } from "../stores/node";
import { status } from "../stores/status";
import { KeyPane } from "./KeyPane";
import { wipedText } from "./words";
import "./account.css";

export function bannerText(): string | null {
  const k = keyShown.value;
  if (!k) return null;
  switch (k.state) {
    case "unlocked":
      return t("key.unlocked");
    case "none":
      return t("key.none");
    case "locked":
      return k.opening ? t("key.opening") : t("key.locked");
    case "mismatch":
      return t("key.mismatch");
    case "wiped":
      return wipedText(wipeReason.value ?? k.wiped_reason) ?? t("key.none");
    default:
      return t("key.unknown");
  }
}

export function KeyBanner() {
  const [open, setOpen] = useState(false);
  // Read so that a new lock reason redraws the open pane.
  void lockReason.value;
  if (!has("keys") || status.value?.auth.state !== "signed_in") return null;
  const text = bannerText();
  if (!text || (keyShown.value?.state === "unlocked" && !open)) return null;
  return (
    <div class="key-banner" role="region" aria-label={t("key.banner")}>
      <div class="key-banner-line">
        <p>{text}</p>
        <button type="button" class="btn quiet" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t("key.banner_less") : t("key.banner_more")}
        </button>
      </div>
      {open && (
        <div class="key-banner-body">
          <KeyPane />
        </div>
      )}
    </div>
  );
}
