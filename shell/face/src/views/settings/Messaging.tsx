// The messaging apps the Companion reads for the person: WhatsApp, linked here by its QR or its
// code, and the mail state. The QR text, the code and the number typed are shown or sent and kept
// nowhere else: the flow's id is all this page remembers, and the picture goes with the view.
import { useEffect, useState } from "preact/hooks";
import { FaceError, reasonText } from "../../client/errors";
import type { CommsMail, Problem, WaPairProgress } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import { Note } from "../../ui/Note";
import { Qr } from "../../ui/Qr";
import { cancelWaPairing, comms, onWaPairing, startWaPairing, waPairStatus } from "./paneStore";
import { Section, whenText } from "./parts";

const WA_WORDS: Readonly<Record<string, CopyKey>> = {
  linked: "settings.wa.linked",
  line_down: "settings.wa.line_down",
  connecting: "settings.wa.connecting",
  not_linked: "settings.wa.not_linked",
  logged_out: "settings.wa.logged_out",
  outdated: "settings.wa.outdated",
  banned: "settings.wa.banned",
  not_offered: "settings.wa.not_offered",
  unknown: "settings.wa.no_word",
};

const MAIL_WORDS: Readonly<Record<string, CopyKey>> = {
  linked: "settings.mail.linked",
  not_linked: "settings.mail.not_linked",
  needs_sign_in: "settings.mail.needs_sign_in",
  not_offered: "settings.mail.not_offered",
  unknown: "settings.mail.no_word",
};

// A state word this build does not know reads as the Companion's silence: the face cannot tell more.
export function waStateText(state: string): string {
  return t(WA_WORDS[state] ?? "settings.wa.no_word");
}

/** How long the daemon waits for any answer to a pairing ask before it ends the flow, and a little
 *  more, so the face reads the flow's end even if the event announcing it was missed. */
export const WA_SILENCE_MS = 35_000 + 3_000;

/** A pairing code as WhatsApp shows it: eight letters and digits, four and four. */
export const WA_CODE = /^[A-Z0-9]{4}-?[A-Z0-9]{4}$/;

function pairProblemText(p: { reason: string; args?: Record<string, unknown> } | Problem): string {
  if (p.reason === "phone_invalid") return t("settings.wa.phone_invalid");
  if (p.reason === "whatsapp_unavailable") return t("settings.wa.unreachable");
  return reasonText(p.reason, p.args);
}

function errorNote(e: unknown): string {
  if (e instanceof FaceError && e.kind === "problem" && e.reason) {
    const init: { reason: string; args?: Record<string, unknown> } = { reason: String(e.reason) };
    if (e.args) init.args = e.args;
    return pairProblemText(init);
  }
  return reasonText("");
}

// The one flow this page shows (its id only), so a view shown again reads it back.
let flowId: string | null = null;

export function forgetFlowForTests(): void {
  flowId = null;
}

export function MessagingPane() {
  const c = comms.value;
  return (
    <Section id="comms" title={t("settings.comms")}>
      <h4>{t("settings.wa")}</h4>
      <p role="status">{c ? waStateText(c.whatsapp.state) : t("settings.reading")}</p>
      {c && c.whatsapp.state !== "not_offered" && <WhatsAppPairing />}
      <h4>{t("settings.mail")}</h4>
      {c ? <MailState mail={c.mail} /> : <p>{t("settings.reading")}</p>}
    </Section>
  );
}

function MailState({ mail }: { mail: CommsMail }) {
  return (
    <>
      <p>{t(MAIL_WORDS[mail.state] ?? "settings.mail.no_word")}</p>
      {typeof mail.mailboxes === "number" && (
        <p>{mail.mailboxes === 1 ? t("settings.mail.box") : t("settings.mail.boxes", { n: mail.mailboxes })}</p>
      )}
      {typeof mail.needs_sign_in === "number" && mail.needs_sign_in > 0 && (
        <p>{t("settings.mail.sign_in", { n: mail.needs_sign_in })}</p>
      )}
      {mail.last_synced && <p class="dim">{t("settings.mail.last", { when: whenText(mail.last_synced) })}</p>}
    </>
  );
}

function secondsLeft(at: string | undefined, now: number): number | null {
  if (!at) return null;
  const ms = Date.parse(at);
  if (Number.isNaN(ms)) return null;
  return Math.max(0, Math.ceil((ms - now) / 1000));
}

function WhatsAppPairing() {
  const [p, setP] = useState<WaPairProgress | null>(null);
  const [codeDoor, setCodeDoor] = useState(false);
  const [phone, setPhone] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const down = linkDown.value;

  const read = async (id: string) => {
    try {
      const r = await waPairStatus(id);
      if (flowId === id) setP(r);
    } catch (e) {
      if (flowId !== id) return;
      if (e instanceof FaceError && e.kind === "problem" && e.reason === "flow_not_found") {
        flowId = null;
        setP(null);
        return;
      }
      setNote(errorNote(e));
    }
  };

  useEffect(() => {
    if (flowId) void read(flowId);
    const off = onWaPairing((d) => {
      if (d.flow_id === flowId) void read(d.flow_id);
    });
    return () => {
      off();
    };
  }, []);

  const open = p && (p.state === "qr" || p.state === "code" || p.state === "starting");
  // An ask nothing answers: past the daemon's silence the flow has ended, so it is read again; one
  // still "starting" then (its end missed, or a daemon that never ends it) is given up here, so the
  // person is never left with "Asking WhatsApp…" and nothing to do.
  useEffect(() => {
    if (p?.state !== "starting") return;
    const id = flowId;
    const timer = setTimeout(() => {
      if (!id || flowId !== id) return;
      void waPairStatus(id).then(
        (r) => {
          if (flowId !== id) return;
          if (r.state !== "starting") return setP(r);
          flowId = null;
          void cancelWaPairing(id).catch(() => {});
          setP({ ...r, state: "ended", problem: { reason: "whatsapp_unavailable", message: "", retryable: true } });
        },
        () => {
          if (flowId !== id) return;
          flowId = null;
          setP({ ...p, state: "ended", problem: { reason: "whatsapp_unavailable", message: "", retryable: true } });
        },
      );
    }, WA_SILENCE_MS);
    return () => clearTimeout(timer);
  }, [p]);
  // The countdown runs only while a QR or code is on screen.
  useEffect(() => {
    if (!p || (p.state !== "qr" && p.state !== "code") || !p.expires_at) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [p?.state, p?.expires_at]);

  const start = async (door: "qr" | "code", number?: string) => {
    setNote(null);
    try {
      const r = await startWaPairing(door, number);
      flowId = r.flow_id;
      setP(r as WaPairProgress);
      if (r.problem) setNote(pairProblemText(r.problem));
      await read(r.flow_id);
    } catch (e) {
      setNote(errorNote(e));
    }
  };

  const sendCode = (e: Event) => {
    e.preventDefault();
    const number = phone;
    // The number leaves the field the moment it is sent.
    setPhone("");
    void start("code", number);
  };

  const cancel = async () => {
    const id = flowId;
    flowId = null;
    setP(null);
    setNote(null);
    if (id) await cancelWaPairing(id).catch(() => {});
  };

  // After an end, "Try again" asks through the same door: a QR at once, a code once the number is typed.
  const again = () => {
    if (p?.state === "ended" && p.door === "code") {
      setP(null);
      setCodeDoor(true);
    } else void start("qr");
  };

  const left = p ? secondsLeft(p.expires_at, now) : null;
  return (
    <div class="wa-pair">
      {p?.state === "starting" && <p>{t("settings.wa.starting")}</p>}
      {p?.state === "qr" &&
        (p.qr ? (
          <div class="wa-qr">
            <Qr text={p.qr} modulePx={5} />
            <p>{t("settings.wa.scan")}</p>
          </div>
        ) : (
          <p>{t("settings.wa.starting")}</p>
        ))}
      {p?.state === "code" &&
        (p.code && WA_CODE.test(p.code) ? (
          <div class="wa-code">
            <p>{t("settings.wa.type_code")}</p>
            <p class="big-code" aria-label={t("settings.wa.code_label")}>
              {p.code.length === 8 ? `${p.code.slice(0, 4)}-${p.code.slice(4)}` : p.code}
            </p>
          </div>
        ) : (
          <p role="status">{t("settings.wa.try_again")}</p>
        ))}
      {open && left !== null && <p class="dim">{t("settings.wa.expires", { s: left })}</p>}
      {p?.state === "linked" && (
        <p role="status">
          {p.last_digits ? t("settings.wa.done", { last_digits: p.last_digits }) : t("settings.wa.linked")}
        </p>
      )}
      {p?.state === "ended" && (
        <p role="status">{p.problem ? pairProblemText(p.problem) : t("settings.wa.ended")}</p>
      )}
      <Note text={note} block />
      {open ? (
        <div class="settings-row">
          {p.door === "qr" ? (
            <button type="button" class="btn quiet" disabled={down} onClick={() => setCodeDoor(true)}>
              {t("settings.wa.use_code")}
            </button>
          ) : (
            <button type="button" class="btn quiet" disabled={down} onClick={() => void start("qr")}>
              {t("settings.wa.use_qr")}
            </button>
          )}
          <button type="button" class="btn" onClick={() => void cancel()}>
            {t("settings.cancel")}
          </button>
        </div>
      ) : (
        <div class="settings-row">
          <button type="button" class="btn primary" disabled={down} onClick={again}>
            {t(p?.state === "ended" ? "settings.wa.try_again" : "settings.wa.link")}
          </button>
          {!codeDoor && (
            <button type="button" class="btn quiet" disabled={down} onClick={() => setCodeDoor(true)}>
              {t("settings.wa.use_code")}
            </button>
          )}
        </div>
      )}
      {codeDoor && (!open || p.door === "qr") && (
        <form class="settings-row" onSubmit={sendCode}>
          <label>
            <span>{t("settings.wa.phone")}</span>
            <input
              type="tel"
              autocomplete="off"
              value={phone}
              disabled={down}
              onInput={(e) => setPhone((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <button type="submit" class="btn" disabled={down || phone.trim() === ""}>
            {t("settings.wa.send_code")}
          </button>
        </form>
      )}
    </div>
  );
}
