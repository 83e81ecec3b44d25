// Where a talk stands, in words: the panel's talk mode and the canvas say it alike.
import { t, type CopyKey } from "../copy/copy";
import type { TalkNow, TalkPhase } from "../stores/talk";

const PHASE_TEXT: { readonly [P in TalkPhase]: CopyKey } = {
  idle: "talk.idle",
  starting: "talk.starting",
  listening: "talk.listening",
  transcribing: "talk.transcribing",
  sending: "talk.sending",
  sent: "talk.sent",
  empty: "talk.empty",
  cancelled: "talk.cancelled",
  failed: "talk.failed",
};

/** The sentence for where a talk stands (the canvas shows it too). */
export function talkSentence(now: TalkNow): string {
  return now.phase === "failed" ? (now.problem ?? t("talk.failed")) : t(PHASE_TEXT[now.phase]);
}
