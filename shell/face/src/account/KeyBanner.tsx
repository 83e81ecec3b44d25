// The account key while it is not open here: a chip in the panel's line (a banner line in the rooms
// window) saying what is wrong in a few words, and the key pane as a sheet over the conversation on
// request (to bring, unlock or forget the key without leaving it).
import type { ComponentType } from "preact";
import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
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

/** The key's state in a few words, for the panel's chip. */
export function chipText(): string | null {
  const k = keyShown.value;
  if (!k) return null;
  switch (k.state) {
    case "unlocked":
      return t("key.chip.unlocked");
    case "none":
      return t("key.chip.none");
    case "locked":
      return k.opening ? t("key.chip.opening") : t("key.chip.locked");
    case "mismatch":
      return t("key.chip.mismatch");
    case "wiped":
      return t("key.chip.gone");
    default:
      return t("key.chip.unknown");
  }
}

// Whether the key's sheet lies over the conversation. Once opened it stays until the person closes
// it, so the key that just opened is seen open (and can be locked again) before the chip goes.
const sheetOpen = signal(false);

/** For tests: the sheet closed. */
export function resetKeySheetForTests(): void {
  sheetOpen.value = false;
}

// Whether the key is something to tell the person about here.
function keyToTell(): boolean {
  if (!has("keys") || status.value?.auth.state !== "signed_in") return false;
  const k = keyShown.value;
  return !!k && (k.state !== "unlocked" || sheetOpen.value);
}

/** The panel's chip for the key while it is not open here: a few words, and the sheet on a press. */
export function KeyChip() {
  if (!keyToTell()) return null;
  const text = chipText();
  if (!text) return null;
  return (
    <button
      type="button"
      class="chip-btn"
      data-tone="warn"
      title={bannerText() ?? text}
      aria-label={t("key.chip.label", { state: text })}
      aria-expanded={sheetOpen.value}
      onClick={() => (sheetOpen.value = !sheetOpen.value)}
    >
      {text}
    </button>
  );
}

/** The key pane as a sheet over the conversation, with its own close; the conversation stays under it. */
export function KeySheet() {
  const [Pane, setPane] = useState<ComponentType | null>(null);
  const open = sheetOpen.value;
  const close = useRef<HTMLButtonElement>(null);
  const signedIn = status.value?.auth.state === "signed_in";
  // Signed out or the session ended: the sheet goes, and does not lie over the sign-in when it is back.
  useEffect(() => {
    if (!signedIn) sheetOpen.value = false;
  }, [signedIn]);
  useEffect(() => {
    if (!open) return;
    close.current?.focus();
    if (Pane) return;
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
  if (!open || !has("keys") || !signedIn) return null;
  return (
    <div
      class="key-sheet"
      role="dialog"
      aria-label={t("key.banner")}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        // Escape closes the sheet, not the panel under it.
        e.preventDefault();
        sheetOpen.value = false;
      }}
    >
      {/* The pane has its own heading; the close sits beside it, in the sheet's corner. */}
      <button ref={close} type="button" class="btn quiet key-sheet-close" onClick={() => (sheetOpen.value = false)}>
        {t("key.sheet_close")}
      </button>
      <div class="key-sheet-body">{Pane ? <Pane /> : <p class="dim">{t("rooms.loading")}</p>}</div>
    </div>
  );
}

/** The rooms window's line above the conversation: what is wrong in a few words, and the sheet on request. */
export function KeyBanner() {
  if (!keyToTell()) return null;
  const text = bannerText();
  if (!text) return null;
  const open = sheetOpen.value;
  return (
    <div class="key-banner" role="region" aria-label={t("key.banner")}>
      <div class="key-banner-line">
        <p>{text}</p>
        <button type="button" class="btn quiet" aria-expanded={open} onClick={() => (sheetOpen.value = !open)}>
          {open ? t("key.banner_less") : t("key.banner_more")}
        </button>
      </div>
    </div>
  );
}
