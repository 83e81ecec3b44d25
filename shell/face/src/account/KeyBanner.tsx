// One line above the conversation while the account key is not open here: what is wrong in a few
// words, and the key pane under it on request (to bring, unlock or forget the key without leaving
// the conversation). Once opened, the pane stays until the person hides it, so the key that just
// opened is seen open (and can be locked again) before the banner goes.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t } from "../copy/copy";
import { keyShown, lockReason, wipeReason } from "../stores/account";
import { has } from "../stores/node";
import { status } from "../stores/status";
import { wipedText } from "./words";
import "./account.css";

// The pane (with the QR encoder behind it) loads only when the person opens it, so the
// conversation's own chunk stays small.
let pane: Promise<ComponentType> | null = null;
function loadPane(): Promise<ComponentType> {
  if (!pane) {
    pane = import("./KeyPane").then((m) => m.KeyPane);
    pane.catch(() => (pane = null));
  }
  return pane;
}

export function bannerText(): string | null {
  const k = keyShown.value;
  if (!k) return null;
  switch (k.state) {
    case "unlocked":
      return t("key.unlocked");
    case "none":
      return wipeReason.value ? (wipedText(wipeReason.value) ?? t("key.none")) : t("key.none");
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
  const [Pane, setPane] = useState<ComponentType | null>(null);
  useEffect(() => {
    if (!open || Pane) return;
    let live = true;
    loadPane().then(
      (p) => live && setPane(() => p),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [open]);
  // Read so that a new lock reason redraws the open pane.
  void lockReason.value;
  if (!has("keys") || status.value?.auth.state !== "signed_in") return null;
  const text = bannerText();
  if (!text || (keyShown.value?.state === "unlocked" && !open)) return null;
  return (
    <div class="key-banner" role="region" aria-label={t("key.banner")}>
      <div class="key-banner-line">
        {/* Open, the pane below says it all in its own words. */}
        <p>{open ? "" : text}</p>
        <button type="button" class="btn quiet" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t("key.banner_less") : t("key.banner_more")}
        </button>
      </div>
      {open && <div class="key-banner-body">{Pane ? <Pane /> : <p class="dim">{t("rooms.loading")}</p>}</div>}
    </div>
  );
}
