// How the phone room says things: its own sentences for the daemon's refusals (where the general
// sentence of a reason would be vague here), times and dates, and the activity rows in words.
import { errorText, FaceError } from "../client/errors";
import type { WbAuditRow } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { NAME_MARK } from "../ui/Named";

function reasonOf(e: unknown): string {
  return e instanceof FaceError && e.kind === "problem" && typeof e.reason === "string" ? e.reason : "";
}

/** A switch's hold as a screen reader names it: its words, then the row it turns on. */
export function holdOnName(row: CopyKey): string {
  return t("phone.use.hold_on_for", { row: t(row) });
}

/** The sentence for a refused call of this room, by the method that was refused. */
export function refusalText(method: string, e: unknown): string {
  const reason = reasonOf(e);
  const retryable = e instanceof FaceError && e.retryable === true;
  const why = e instanceof FaceError && typeof e.args?.["why"] === "string" ? e.args["why"] : "";
  switch (reason) {
    case "gesture_required":
      return t("phone.why.gesture_required");
    case "relay_off":
      return t("phone.why.relay_off");
    case "peer_not_trusted":
      return t("phone.why.peer_not_trusted");
    case "workbench_off":
      return t("phone.why.workbench_off");
    case "busy":
      if (method === "wb.pair.open") return t("phone.why.pair_busy");
      break;
    case "not_found":
      if (method === "wb.devices.revoke" || method === "wb.devices.reconfirm") return t("phone.why.not_paired");
      if (method === "wb.seat.open" || method === "wb.watch.set") return t("phone.why.session_gone");
      if (method === "wb.sandbox.optout" || method === "wb.repo.watch.set") return t("phone.why.folder_gone");
      break;
    case "invalid_state":
      if (method === "wb.pair.open") return t("phone.why.eight_phones");
      if (method === "wb.pair.confirm") return retryable ? t("phone.why.yes_recorded") : t("phone.why.no_match_code");
      if (method === "wb.seat.open") {
        if (why === "not_enabled") return t("phone.why.workbench_off");
        if (why === "paused") return t("phone.why.paused");
        if (why === "not_seat_session") return t("phone.why.not_seat_session");
        if (why === "unknown_session") return t("phone.why.session_gone");
      }
      break;
  }
  return errorText(e);
}

/** A refusal reader for one method, as hold buttons and plain buttons take it. */
export function refusalFor(method: string): (e: unknown) => string {
  return (e) => refusalText(method, e);
}

function date(at: string): Date | null {
  const d = new Date(at);
  return Number.isFinite(d.getTime()) ? d : null;
}

/** "16:05" in this computer's time. */
export function clock(at: string): string {
  const d = date(at);
  if (!d) return "";
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
] as const;

/** "12 January", with the year when it is not this year's. */
export function day(at: string, now: number = Date.now()): string {
  const d = date(at);
  if (!d) return "";
  const base = `${d.getDate()} ${MONTHS[d.getMonth()] ?? ""}`;
  return d.getFullYear() === new Date(now).getFullYear() ? base : `${base} ${d.getFullYear()}`;
}

/** "16:05" today, else "12 January 16:05". */
export function when(at: string, now: number = Date.now()): string {
  const d = date(at);
  if (!d) return "";
  const n = new Date(now);
  const today = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
  return today ? clock(at) : `${day(at, now)} ${clock(at)}`;
}

const WHO = new Set(["laptop", "phone", "companion_release", "hook", "system", "terminal"]);
const WHAT = new Set([
  "session_start",
  "session_end",
  "answered",
  "card",
  "kill",
  "pair",
  "revoke",
  "enable",
  "seat",
  "watch",
  "lock_policy",
  "sandbox",
  "attach",
  "detach",
]);

// A phone connecting or going is said of the phone itself, whoever wrote the row.
const OF_THE_PHONE = new Set(["attach", "detach"]);

// The phone's label stands as NAME_MARK here, so the row can isolate it where it goes.
function whoOf(r: WbAuditRow): string {
  if (r.device_label && (r.actor === "phone" || OF_THE_PHONE.has(r.event))) return NAME_MARK;
  return WHO.has(r.actor) ? t(`phone.who.${r.actor}` as CopyKey) : t("phone.who.system");
}

function whatOf(r: WbAuditRow): string {
  if (r.event === "typed") {
    if (r.bytes === undefined) return t("phone.what.typed_some");
    return r.bytes === 1 ? t("phone.what.typed_one") : t("phone.what.typed", { n: r.bytes.toLocaleString("en") });
  }
  if (r.device_label && r.event === "pair") return t("phone.what.pair_named", { label: NAME_MARK });
  if (r.device_label && r.event === "revoke") return t("phone.what.revoke_named", { label: NAME_MARK });
  return WHAT.has(r.event) ? t(`phone.what.${r.event}` as CopyKey) : t("phone.what.other");
}

/** One activity row's sentence with NAME_MARK where the phone's label goes (`label`, when it has one). */
export function auditSentence(r: WbAuditRow, now: number = Date.now()): { sentence: string; label: string } {
  let s = t("phone.activity.row", { time: when(r.at, now), who: whoOf(r), what: whatOf(r) });
  if (r.while_locked) s += t("phone.activity.locked");
  if (r.approved_elsewhere) s += t("phone.activity.elsewhere");
  return { sentence: s, label: r.device_label ?? "" };
}

/** One activity row in words: "10:42 Pixel 8 typed 12 characters, while this computer was locked". */
export function auditText(r: WbAuditRow, now: number = Date.now()): string {
  const { sentence, label } = auditSentence(r, now);
  return sentence.split(NAME_MARK).join(label);
}

/** The last part of a folder's path ("app" of "/home/ann/src/app"). */
export function folderName(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.at(-1) ?? path;
}
