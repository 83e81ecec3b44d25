// "Sign in to Quivlets": the panel's slot and the rooms window's home while nobody is signed in on
// this computer. Three doors: Google in the browser (never making an account: accounts are made on
// the phone), the phone scanning this computer's QR, and a phone number with a code (drawn while the
// daemon offers it; its refusal hides it until the app starts again). After a Google sign-in the
// person says whether the account it reached is theirs.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, FaceError, reasonText } from "../../client/errors";
import type { Problem } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import type { WindowName } from "../../client/route";
import {
  authFailure,
  googleFlow,
  holdSignIn,
  landingFlow,
  openLanding,
  phoneDoorOff,
  signOutUnheard,
} from "../../stores/account";
import { linkDown } from "../../stores/link";
import { has } from "../../stores/node";
import { status } from "../../stores/status";
import { useClickCall } from "../../ui/clickCall";
import { Note } from "../../ui/Note";
import { HandoffFlow } from "../../account/HandoffFlow";
import { addLaptop, cancelFlow, confirmLanding, signOut, startGoogle, startPhone, verifyPhone } from "../../account/store";
import "../../account/account.css";

type Door = "doors" | "google" | "add" | "phone";

const FAILS: Readonly<Record<string, CopyKey>> = {
  ambiguous_sanctuary: "signin.fail.ambiguous_sanctuary",
  invite_required: "signin.fail.invite_required",
  account_conflict: "signin.fail.account_conflict",
  sign_in_failed: "signin.fail.sign_in_failed",
  offline: "signin.fail.offline",
};

/** What a failed sign-in flow reads: its own sentence, the masked address placed as text. */
export function failureText(p: Problem | null | undefined): string {
  if (!p) return t("signin.fail.sign_in_failed");
  if (p.reason === "no_sanctuary") {
    const masked = p.args?.["masked_email"];
    return typeof masked === "string" && masked !== ""
      ? t("signin.fail.no_sanctuary", { masked_email: masked })
      : t("signin.fail.no_sanctuary_plain");
  }
  const k = FAILS[p.reason];
  return k ? t(k) : reasonText(p.reason, p.args);
}

/** A phone number as the person typed it, made E.164 ("+" and 7 to 15 digits), else null. */
export function toE164(raw: string): string | null {
  let s = raw.trim().replace(/[\s().\-\u00a0]/g, "");
  if (s.startsWith("00")) s = "+" + s.slice(2);
  return /^\+[1-9][0-9]{6,14}$/.test(s) ? s : null;
}

function Landing() {
  const l = openLanding.value;
  const click = useClickCall();
  const { busy, note } = click;
  if (!l) return null;
  const flow = landingFlow.value ?? googleFlow.value;

  return (
    <section class="card landing" aria-label={t("signin.landing")}>
      <h2>{t("signin.landing")}</h2>
      <p class="landing-name">{l.name}</p>
      <p class="dim landing-email">{l.masked_email}</p>
      {!flow && <p class="dim">{t("signin.landing_again")}</p>}
      <div class="row">
        {flow && (
          <button
            type="button"
            class="btn primary"
            disabled={busy || linkDown.value}
            onClick={() => void click.run(() => confirmLanding(flow), errorText)}
          >
            {t("signin.landing_yes")}
          </button>
        )}
        <button
          type="button"
          class="btn"
          disabled={busy || linkDown.value}
          onClick={() =>
            void click.run(signOut, errorText)
          }
        >
          {t("signin.landing_no")}
        </button>
      </div>
      <Note text={note} block />
    </section>
  );
}

function Google({ onBack }: { onBack: () => void }) {
  const [flow, setFlow] = useState<{ id: string; opened: boolean; url: string | null } | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const urlRef = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    let live = true;
    authFailure.value = null;
    startGoogle().then(
      (r) => {
        if (live) setFlow({ id: r.flow_id, opened: r.opened_browser, url: r.url ?? null });
      },
      (e: unknown) => live && setNote(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  // The flow ended in failure: back to the doors, where its sentence shows.
  const f = authFailure.value;
  useEffect(() => {
    if (f && flow && (f.flow_id === null || f.flow_id === flow.id)) onBack();
  }, [f, flow]);

  function cancel(): void {
    if (flow) void cancelFlow(flow.id).catch(() => {});
    onBack();
  }

  async function copy(url: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(url);
      setCopied(true);
      return;
    } catch {
      // No clipboard for the page: copy the selected text instead.
    }
    const el = urlRef.current;
    const sel = globalThis.getSelection?.();
    if (el && sel) {
      const range = document.createRange();
      range.selectNodeContents(el);
      sel.removeAllRanges();
      sel.addRange(range);
      setCopied(document.execCommand?.("copy") === true);
    }
  }

  return (
    <section class="card" aria-label={t("signin.google")}>
      {note ? (
        <Note text={note} block />
      ) : (
        <p class="handoff-step" role="status">
          {flow ? t("signin.google_wait") : t("rooms.loading")}
        </p>
      )}
      {flow && !flow.opened && flow.url && (
        <>
          <p class="dim">{t("signin.google_url")}</p>
          <p ref={urlRef} class="account-selectable" aria-label={t("signin.google_url_label")}>
            {flow.url}
          </p>
          <div class="row">
            <button type="button" class="btn" onClick={() => void copy(flow.url!)}>
              {copied ? t("signin.copied") : t("signin.copy")}
            </button>
          </div>
        </>
      )}
      <div class="row">
        <button type="button" class="btn quiet" onClick={cancel}>
          {note ? t("signin.back") : t("signin.cancel")}
        </button>
      </div>
    </section>
  );
}

function Phone({ onBack }: { onBack: () => void }) {
  const [flow, setFlow] = useState<{ id: string; digits: number } | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const number = useRef<HTMLInputElement>(null);
  const code = useRef<HTMLInputElement>(null);
  // One code asked for at a time: a second press before the answer sends nothing.
  const sending = useRef(false);

  async function send(): Promise<void> {
    if (sending.current) return;
    const el = number.current;
    const e164 = toE164(el?.value ?? "");
    if (!e164) {
      setNote(t("signin.phone_bad"));
      return;
    }
    // The number lives only in its call.
    if (el) el.value = "";
    sending.current = true;
    setBusy(true);
    setNote(null);
    try {
      const r = await startPhone(e164);
      setFlow({ id: r.flow_id, digits: r.code_length });
    } catch (e) {
      if (e instanceof FaceError && e.kind === "problem" && e.reason === "otp_unavailable") {
        // The account store closed the phone door.
        onBack();
        return;
      }
      setNote(errorText(e));
    } finally {
      sending.current = false;
      setBusy(false);
    }
  }

  async function verify(): Promise<void> {
    if (!flow) return;
    const el = code.current;
    const typed = (el?.value ?? "").trim();
    if (el) el.value = "";
    if (!/^[0-9]{4,8}$/.test(typed) || typed.length !== flow.digits) {
      setNote(t("signin.code_bad", { n: flow.digits }));
      return;
    }
    setBusy(true);
    setNote(null);
    try {
      await verifyPhone(flow.id, typed);
    } catch (e) {
      setNote(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="card" aria-label={t("signin.phone_number_door")}>
      {!flow ? (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <label class="account-field">
            <span>{t("signin.phone_number")}</span>
            <input ref={number} class="text-field" type="tel" autocomplete="off" aria-describedby="signin-phone-hint" disabled={busy} />
          </label>
          <button type="submit" class="btn primary" disabled={busy || linkDown.value}>
            {t("signin.send_code")}
          </button>
          <p id="signin-phone-hint" class="faint">
            {t("signin.phone_hint")}
          </p>
        </form>
      ) : (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void verify();
          }}
        >
          <p>{t("signin.code_sent", { n: flow.digits })}</p>
          <label class="account-field">
            <span>{t("signin.code")}</span>
            <input ref={code} class="text-field" type="text" inputMode="numeric" autocomplete="one-time-code" maxLength={8} disabled={busy} />
          </label>
          <button type="submit" class="btn primary" disabled={busy || linkDown.value}>
            {t("signin.verify")}
          </button>
        </form>
      )}
      <Note text={note} block />
      <div class="row">
        <button
          type="button"
          class="btn quiet"
          onClick={() => {
            if (flow) void cancelFlow(flow.id).catch(() => {});
            onBack();
          }}
        >
          {t("signin.cancel")}
        </button>
      </div>
    </section>
  );
}

function AddLaptop({ onBack }: { onBack: () => void }) {
  const signedIn = status.value?.auth.state === "signed_in";
  return (
    <section class="card" aria-label={t("signin.phone_qr")}>
      <HandoffFlow
        door="add_laptop"
        open={addLaptop.open}
        status={addLaptop.status}
        cancel={addLaptop.cancel}
        onEnd={(how) => {
          if (how === "cancelled") onBack();
        }}
      />
      {signedIn && (
        <div class="row">
          <button type="button" class="btn primary" onClick={() => (holdSignIn.value = false)}>
            {t("signin.continue")}
          </button>
        </div>
      )}
    </section>
  );
}

export default function SignIn({ window }: { window: WindowName }) {
  const [door, setDoor] = useState<Door>(() => (holdSignIn.value ? "add" : "doors"));
  const s = status.value;
  const back = () => {
    holdSignIn.value = false;
    setDoor("doors");
  };

  // A sign-in that landed ends the door it came through: after the answer (either one) the doors
  // show afresh and nothing starts again by itself.
  const landing = openLanding.value;
  useEffect(() => {
    if (landing && door === "google") setDoor("doors");
  }, [landing, door]);

  if (landing) {
    return (
      <div class="account-view signin" data-window={window}>
        <Landing />
      </div>
    );
  }

  const fail = authFailure.value;
  return (
    <div class="account-view signin" data-window={window}>
      {s?.auth.state === "expired" && (
        <p class="account-note" role="status">
          {t("signin.expired")}
        </p>
      )}
      <h2>{t("signin.title")}</h2>
      {signOutUnheard.value && <p class="dim">{t("signin.sign_out_unheard")}</p>}
      {door === "doors" && (
        <>
          <p class="dim">{t("signin.intro")}</p>
          {fail && (
            <p class="account-note" role="status">
              {failureText(fail.problem)}
            </p>
          )}
          <div class="signin-doors" role="group" aria-label={t("signin.doors")}>
            <button type="button" class="btn primary" disabled={linkDown.value} onClick={() => setDoor("google")}>
              {t("signin.google")}
            </button>
            {has("add_laptop") && (
              <button
                type="button"
                class="btn"
                disabled={linkDown.value}
                onClick={() => {
                  authFailure.value = null;
                  holdSignIn.value = true;
                  setDoor("add");
                }}
              >
                {t("signin.phone_qr")}
              </button>
            )}
            {!phoneDoorOff.value && (
              <button
                type="button"
                class="btn quiet"
                disabled={linkDown.value}
                onClick={() => {
                  authFailure.value = null;
                  setDoor("phone");
                }}
              >
                {t("signin.phone_number_door")}
              </button>
            )}
          </div>
          {phoneDoorOff.value && <p class="dim">{t("signin.otp_off")}</p>}
        </>
      )}
      {door === "google" && <Google onBack={() => setDoor("doors")} />}
      {door === "phone" && <Phone onBack={() => setDoor("doors")} />}
      {door === "add" && <AddLaptop onBack={back} />}
    </div>
  );
}
