// What the canvas shows beside its approvals: the Companion's last reply, large (the one that streams
// while a turn runs, else the newest finished one), what the Companion is doing now, and the
// composer or the panel's talk view. The canvas page listens to the conversation from its start, so
// a reply that began before the canvas opened is shown from its first words.
import { useEffect } from "preact/hooks";
import { ReadAloud } from "../cards/ReadAloud";
import { Composer } from "../chat/Composer";
import { LiveText } from "../chat/LiveText";
import { Markdown } from "../chat/Markdown";
import { progressText, ToolChip } from "../chat/Turn";
import "../chat/chat.css";
import { t } from "../copy/copy";
import * as chat from "../stores/chat";
import { talk, talkOpen } from "../stores/talk";
import { talkSentence } from "../talk/sentence";
import { TalkMode } from "../talk/TalkMode";

/** The turn the canvas shows: the newest open one, else the newest finished one with words. */
export function canvasTurn(list: readonly chat.ChatTurn[]): chat.ChatTurn | undefined {
  let done: chat.ChatTurn | undefined;
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i] as chat.ChatTurn;
    if (chat.isOpen(e.live.value.state)) return e;
    if (!done && e.reply.value !== "") done = e;
  }
  return done;
}

export function CanvasReply({ label }: { label: string }) {
  useEffect(chat.follow, []);
  const shown = canvasTurn(chat.turns.value);
  const l = shown?.live.value;
  const open = l !== undefined && chat.isOpen(l.state);
  // The tool at work, else the last one used for this reply.
  const tool = l?.tools.at(-1);
  return (
    <>
      <section class="canvas-reply" data-slot="reply" aria-label={label} aria-live="polite">
        {!shown ? (
          <p class="canvas-empty">{t("canvas.empty")}</p>
        ) : open ? (
          <LiveText key={shown.id} turn={shown} class="canvas-reply-text" />
        ) : (
          <div key={shown.id} class="canvas-reply-text canvas-reply-done">
            <Markdown text={shown.reply.value} />
            {(l?.state === "complete" || l?.state === "aborted") && <ReadAloud turnId={shown.id} />}
          </div>
        )}
      </section>
      {open && (l.progress || tool) && (
        <section class="canvas-now" aria-label={t("canvas.now")}>
          {l.progress && <p role="status">{progressText(l.progress)}</p>}
          {tool && (
            <ul class="tool-chips">
              <ToolChip tool={tool} />
            </ul>
          )}
        </section>
      )}
    </>
  );
}

export function CanvasTalk({ label }: { label: string }) {
  const now = talk.value;
  const open = talkOpen.value;
  return (
    <section class="canvas-talk" data-slot="talk" aria-label={label}>
      {/* A talk the app started (the talk key) while the composer shows still says where it stands. */}
      {!open && now.phase !== "idle" && <p class="canvas-talk-state">{talkSentence(now)}</p>}
      {open ? <TalkMode /> : <Composer plain />}
    </section>
  );
}
