// The words of the account key's states and refusals.
import { errorText, FaceError } from "../client/errors";
import type { KeyStore, KeyWipeReason } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import type { LockReason } from "../stores/account";

const LOCKED: Readonly<Record<string, CopyKey>> = {
  sleep: "key.locked.sleep",
  screen_lock: "key.locked.screen_lock",
  idle: "key.locked.idle",
  manual: "key.locked.manual",
  quit: "key.locked.quit",
};

const WIPED: Readonly<Record<string, CopyKey>> = {
  device_removed: "key.wiped.device_removed",
  closed_sanctuary: "key.wiped.closed_sanctuary",
  forgotten: "key.wiped.forgotten",
};

const STORES: Readonly<Record<string, CopyKey>> = {
  keychain_enclave: "key.store.keyring",
  keychain: "key.store.keyring",
  secret_service: "key.store.keyring",
  file_0600: "key.store.file",
  passphrase: "key.store.passphrase",
  rig_file: "key.store.test",
  fake: "key.store.test",
};

// The key's own sentences for the reasons its calls give; any other reason reads its general one.
const REFUSALS: Readonly<Record<string, CopyKey>> = {
  unlock_failed: "key.fail.unlock_failed",
  key_mismatch: "key.fail.key_mismatch",
  keychain_unavailable: "key.fail.keychain_unavailable",
  no_key: "key.fail.no_key",
  landing_unconfirmed: "key.landing_unconfirmed",
  invalid_state: "key.invalid_state",
  other_sanctuary: "key.fail.other_sanctuary",
  keyring_unsupported: "key.fail.keyring_unsupported",
};

export function lockedText(reason: LockReason | string | null | undefined): string | null {
  if (!reason) return null;
  const k = LOCKED[reason];
  return k ? t(k) : t("key.unknown");
}

export function wipedText(reason: KeyWipeReason | string | null | undefined): string | null {
  if (!reason) return null;
  const k = WIPED[reason];
  return k ? t(k) : t("key.unknown");
}

export function storeText(store: KeyStore | string | undefined): string | null {
  if (!store) return null;
  const k = STORES[store];
  // A place this face has no words for reads as any unknown word does, not as "Kept" and a gap.
  return k ? t("key.kept", { where: t(k) }) : t("key.unknown");
}

/** The fingerprint in groups of four, as a person compares it. */
export function groupFingerprint(fp: string): string {
  return (fp.match(/.{1,4}/g) ?? []).join(" ");
}

export function keyRefusal(e: unknown): string {
  if (e instanceof FaceError && e.kind === "problem" && typeof e.reason === "string") {
    const k = REFUSALS[e.reason];
    if (k) return t(k);
  }
  return errorText(e);
}
