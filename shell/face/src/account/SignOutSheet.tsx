// Signing out of this computer: asked once, sent once. The key stays on the phone; a sign-out the
// server never heard of is said in the sign-in view that follows (this sheet leaves with the
// signed-in views).
import { useRef, useState } from "preact/hooks";
import { errorText } from "../client/errors";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { Note } from "../ui/Note";
import { signOut as signOutHere } from "./store";
import "./account.css";

export function SignOutSheet({ onClose }: { onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  // A second press before the first answer must not sign out twice.
  const sending = useRef(false);

  async function signOut(): Promise<void> {
    if (sending.current) return;
    sending.current = true;
    setBusy(true);
    setNote(null);
    try {
      await signOutHere();
      onClose();
    } catch (e) {
      setNote(errorText(e));
      setBusy(false);
      sending.current = false;
    }
  }

  return (
    <div
      class="account-sheet"
      role="dialog"
      aria-label={t("signin.sign_out_title")}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <p>{t("signin.sign_out_ask")}</p>
      <div class="row">
        <button type="button" class="btn primary" disabled={busy || linkDown.value} onClick={() => void signOut()}>
          {t("signin.sign_out")}
        </button>
        <button type="button" class="btn quiet" onClick={onClose}>
          {t("signin.cancel")}
        </button>
      </div>
      <Note text={note} block />
    </div>
  );
}
