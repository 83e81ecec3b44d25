// The daemon's refusals in the workbench's own words where it has them; every other reason is the
// face's general sentence for it. A not_found or an invalid_state means different things by what
// was asked, so the caller names what the call was about.
import { errorText, FaceError, reasonText } from "../client/errors";
import { t, type CopyKey } from "../copy/copy";

const OWN: Readonly<Record<string, CopyKey>> = {
  grant_required: "wb.err.grant_required",
  gesture_required: "wb.err.gesture_required",
  card_changed: "wb.err.card_changed",
  card_expired: "wb.err.card_expired",
  git_runs_program: "wb.err.git_runs_program",
  git_slow: "wb.err.git_slow",
  git_unreadable: "wb.err.git_unreadable",
  relay_off: "wb.err.relay_off",
  workbench_off: "wb.workbench_off",
  peer_not_trusted: "wb.err.peer_not_trusted",
};

/** What a call was about: a held prompt, a session, its folder's git, or one file's patch. */
export type WbAbout = "prompt" | "session" | "git" | "diff";

const NOT_FOUND: Readonly<Record<WbAbout, CopyKey>> = {
  prompt: "wb.err.prompt_gone",
  session: "wb.err.session_gone",
  git: "wb.err.session_gone",
  diff: "wb.err.not_a_change",
};

/** The workbench's sentence for a reason, or null where the face's general one is the right one. */
export function wbReasonText(reason: string, about: WbAbout = "session", why?: unknown): string | null {
  const own = OWN[reason];
  if (own) return t(own);
  if (reason === "not_found") return t(NOT_FOUND[about]);
  if (reason === "invalid_state" && (about === "git" || about === "diff")) return t("wb.err.not_git");
  if (reason === "invalid_state" && why === "claude_missing") return t("wb.err.claude_missing");
  return null;
}

/** What a refused call says. */
export function wbErrorText(e: unknown, about: WbAbout = "session"): string {
  if (e instanceof FaceError && e.kind === "problem" && e.reason) {
    const own = wbReasonText(String(e.reason), about, e.args?.["why"]);
    if (own !== null) return own;
  }
  return errorText(e);
}

/** A reason given as a word (a bound method's answer), in the workbench's words. */
export function wbWordText(word: string, about: WbAbout = "session"): string {
  return wbReasonText(word, about) ?? reasonText(word);
}

export function reasonOf(e: unknown): string | null {
  return e instanceof FaceError && e.kind === "problem" && e.reason ? String(e.reason) : null;
}
