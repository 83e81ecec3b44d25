// Small words of the workbench's rows: a clock time, a day and time, a folder with the home folder as ~, a size,
// a changed file's status.
import { t, type CopyKey } from "../copy/copy";

/** The time of day of a timestamp, as this computer shows it (24-hour, "16:05"). */
export function clock(at: string | undefined): string {
  if (!at) return "";
  const d = new Date(at);
  if (!Number.isFinite(d.getTime())) return "";
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** The day and time of a timestamp ("19 Dec 2026, 16:05"), as this computer names months. */
export function when(at: string | undefined): string {
  if (!at) return "";
  const d = new Date(at);
  if (!Number.isFinite(d.getTime())) return "";
  return `${d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" })}, ${clock(at)}`;
}

/** A folder with the person's home folder written as ~. */
export function tilde(path: string | undefined): string {
  if (!path) return "";
  const m = /^(\/home\/[^/]+|\/root)(?=\/|$)/.exec(path);
  return m ? "~" + path.slice(m[0].length) : path;
}

/**
 * A session's state in words. A shell waiting at its prompt is "review" to the daemon, as an agent
 * done with its turn is; for a shell that only means it runs, ready for the next command.
 */
export function stateText(s: { readonly kind: string; readonly state: string }): string {
  if (s.kind === "shell" && (s.state === "review" || s.state === "done")) return t("wb.state.shell_ready");
  return t(`wb.state.${s.state}` as CopyKey);
}

/** A byte count in the largest unit that keeps it above one ("12 KB"). */
export function size(bytes: number): string {
  if (!(bytes >= 0)) return "";
  if (bytes === 1) return t("wb.size.byte");
  if (bytes < 1024) return t("wb.size.bytes", { n: Math.round(bytes) });
  if (bytes < 1024 * 1024) return t("wb.size.kb", { n: Math.round(bytes / 1024) });
  return t("wb.size.mb", { n: (bytes / (1024 * 1024)).toFixed(1).replace(/\.0$/, "") });
}

// git's status, as a word (what the daemon sends) or as the letter of `git diff --name-status`.
const STATUS: Readonly<Record<string, CopyKey>> = {
  modified: "wb.ch.status.modified",
  M: "wb.ch.status.modified",
  added: "wb.ch.status.added",
  A: "wb.ch.status.added",
  deleted: "wb.ch.status.deleted",
  D: "wb.ch.status.deleted",
  renamed: "wb.ch.status.renamed",
  R: "wb.ch.status.renamed",
  copied: "wb.ch.status.copied",
  C: "wb.ch.status.copied",
  type_changed: "wb.ch.status.type_changed",
  T: "wb.ch.status.type_changed",
  unmerged: "wb.ch.status.unmerged",
  U: "wb.ch.status.unmerged",
  untracked: "wb.ch.status.untracked",
  "?": "wb.ch.status.untracked",
};

/** A changed file's status in words; a status this face does not know reads "Changed". */
export function fileStatus(status: string): string {
  const key = Object.prototype.hasOwnProperty.call(STATUS, status) ? STATUS[status] : undefined;
  // A rename or copy letter carries its similarity ("R086").
  const letter = !key && /^[RC]\d{1,3}$/.test(status) ? STATUS[status[0] as "R" | "C"] : undefined;
  return t(key ?? letter ?? "wb.ch.status.other");
}

/** A count with the thousands marked ("1,204"). */
export function count(n: number): string {
  return Math.round(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}
