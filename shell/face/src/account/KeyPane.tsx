// Settings' "Account key": the key's state in words and what can be done from here. Bringing the
// key from the phone (the hand-off QR), unlocking a locked key (the desktop's keyring, or a
// passphrase typed here and cleared at once), locking it now, and forgetting this computer's copy
// with a held press measured by the page (it is no witnessed call, so no Bless target is armed).
import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { LIMITS, type KeyState } from "../contract.gen";
import { t } from "../copy/copy";
import { keyError, keyShown, lockReason, takeKey, wipeReason } from "../stores/account";
import { linkDown } from "../stores/link";
import { has } from "../stores/node";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { HandoffFlow } from "./HandoffFlow";
import { keyHandoff, lockKey, unlockKey } from "./store";
import { groupFingerprint, keyRefusal, lockedText, storeText, wipedText } from "./words";
import "./account.css";

const STATES = new Set(["none", "locked", "unlocked", "mismatch", "wiped"]);

// A hand-off that ended here says so once the key shows unlocked (its own view has left by then).
const keyedHere = signal(false);

/** "Bring the key from my phone" and, once pressed, the hand-off's code; other rooms that need the
 *  key offer it too. `onKeyed` hears the hand-off end with the key here. */
export function BringKey({ onKeyed }: { onKeyed?: () => void } = {}) {
  const [open, setOpen] = useState(false);
  if (!open) {
    return (
      <div class="row">
        <button type="button" class="btn primary" disabled={linkDown.value} onClick={() => setOpen(true)}>
          {t("key.bring")}
        </button>
      </div>
    );
  }
  return (
    <HandoffFlow
      door="key_handoff"
      open={keyHandoff.open}
      status={keyHandoff.status}
      cancel={keyHandoff.cancel}
      refusal={keyRefusal}
      onEnd={(how) => {
        if (how === "cancelled") setOpen(false);
        else {
          keyedHere.value = true;
          onKeyed?.();
        }
      }}
    />
  );
}

// The hand-off's last word, brought into view where the code was.
function Keyed() {
  const el = useRef<HTMLParagraphElement>(null);
  useEffect(() => el.current?.scrollIntoView?.({ block: "nearest" }), []);
  return (
    <p ref={el} role="status">
      {t("key.step.keyed")}
    </p>
  );
}

function Forget() {
  return (
    <div class="key-forget">
      <HoldButton
        method="key.forget"
        params={{}}
        label={t("key.forget")}
        shortcut={false}
        onDone={(r) => {
          keyedHere.value = false;
          takeKey(r.key);
        }}
      />
      <p class="dim">{t("key.forget_after")}</p>
    </div>
  );
}

function Unlock({ k }: { k: KeyState }) {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const methods = k.unlock_methods ?? [];

  async function unlock(method: "device" | "passphrase"): Promise<void> {
    let passphrase = "";
    if (method === "passphrase") {
      const el = field.current;
      passphrase = el?.value ?? "";
      // The passphrase lives only in the call: the field is emptied before it is even sent.
      if (el) el.value = "";
      if (!passphrase) return;
    }
    setBusy(true);
    setNote(null);
    try {
      await unlockKey(method === "passphrase" ? { method, passphrase } : { method });
    } catch (e) {
      setNote(keyRefusal(e));
    } finally {
      passphrase = "";
      setBusy(false);
    }
  }

  if (k.opening) return <p role="status">{t("key.opening")}</p>;
  return (
    <>
      {methods.includes("device") && (
        <div class="row">
          <button type="button" class="btn primary" disabled={busy || linkDown.value} onClick={() => void unlock("device")}>
            {t("key.unlock")}
          </button>
        </div>
      )}
      {methods.includes("passphrase") && (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void unlock("passphrase");
          }}
        >
          <label class="account-field">
            <span>{t("key.passphrase")}</span>
            <input ref={field} class="text-field" type="password" autocomplete="off" maxLength={LIMITS.KeyUnlockParams.passphrase.max_chars} disabled={busy || linkDown.value} />
          </label>
          <button type="submit" class="btn primary" disabled={busy || linkDown.value}>
            {t("key.unlock")}
          </button>
        </form>
      )}
      <Note text={note} block />
    </>
  );
}

function Lock() {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  async function lock(): Promise<void> {
    setBusy(true);
    setNote(null);
    keyedHere.value = false;
    try {
      await lockKey();
    } catch (e) {
      setNote(keyRefusal(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div class="row">
      <button type="button" class="btn" disabled={busy || linkDown.value} onClick={() => void lock()}>
        {t("key.lock")}
      </button>
      <Note text={note} />
    </div>
  );
}

function Body({ k }: { k: KeyState }) {
  const state = STATES.has(k.state) ? k.state : "unknown";
  switch (state) {
    case "none":
      return (
        <>
          {wipeReason.value && <p class="account-note">{wipedText(wipeReason.value)}</p>}
          <p>{t("key.none")}</p>
          <BringKey />
        </>
      );
    case "wiped":
      return (
        <>
          <p class="account-note">{wipedText(wipeReason.value ?? k.wiped_reason) ?? t("key.unknown")}</p>
          <p>{t("key.none")}</p>
          <BringKey />
        </>
      );
    case "locked": {
      const why = lockedText(lockReason.value);
      return (
        <>
          <p class="key-state">{t("key.locked")}</p>
          {why && <p class="dim">{why}</p>}
          <Unlock k={k} />
        </>
      );
    }
    case "unlocked":
      return (
        <>
          {keyedHere.value && <Keyed />}
          <p class="key-state">{t("key.unlocked")}</p>
          {k.fingerprint && (
            <p>
              <span class="dim">{t("key.fingerprint")} </span>
              <span class="key-fingerprint">{groupFingerprint(k.fingerprint)}</span>
            </p>
          )}
          {k.store && <p class="dim">{storeText(k.store)}</p>}
          <Lock />
          <Forget />
        </>
      );
    case "mismatch":
      return (
        <>
          <p class="key-state account-note">{t("key.mismatch")}</p>
          <Forget />
        </>
      );
    default:
      return <p class="key-state">{t("key.unknown")}</p>;
  }
}

export function KeyPane() {
  if (!has("keys")) return null;
  const k = keyShown.value;
  const err = keyError.value;
  return (
    <section class="key-pane" aria-label={t("key.title")}>
      <h3>{t("key.title")}</h3>
      {k?.attention && <p class="account-note">{t("key.attention")}</p>}
      {k ? <Body k={k} /> : <p class="dim">{err ? keyRefusal(err) : t("key.reading")}</p>}
    </section>
  );
}
