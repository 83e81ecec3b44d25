// The daemon's refusals in the workbench's own words where it has them; every other reason is the
// face's general sentence for it.
import { errorText, FaceError } from "../client/errors";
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

/** What a refused call says: `about` names what a not_found or invalid_state is about. */
export function wbErrorText(e: unknown, about: "prompt" | "session" | "git" = "session"): string {
  if (e instanceof FaceError && e.kind === "problem" && e.reason) {
    const r = String(e.reason);
    const own = OWN[r];
    if (own) return t(own);
    if (r === "not_found") return t(about === "prompt" ? "wb.err.prompt_gone" : "wb.err.session_gone");
    if (r === "invalid_state" && about === "git") return t("wb.err.not_git");
  }
  return errorText(e);
}

export function reasonOf(e: unknown): string | null {
  return e instanceof FaceError && e.kind === "problem" && e.reason ? String(e.reason) : null;
}
