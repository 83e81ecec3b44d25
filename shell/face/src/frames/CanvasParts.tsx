// What the canvas shows beside its approvals: the reply that streams now, large, and where a talk
// stands. The canvas page listens to the conversation from its start, so a reply that began before
// the canvas opened is shown from its first words.
import { useEffect } from "preact/hooks";
import { LiveText } from "../chat/LiveText";
import * as chat from "../stores/chat";
import { talk } from "../stores/talk";
import { talkSentence } from "../talk/sentence";

export function CanvasReply({ label }: { label: string }) {
  useEffect(chat.follow, []);
  const list = chat.turns.value;
  let shown: chat.ChatTurn | undefined;
  for (let i = list.length - 1; i >= 0 && !shown; i--) {
    const e = list[i] as chat.ChatTurn;
    if (chat.isOpen(e.live.value.state)) shown = e;
  }
  return (
    <section class="canvas-reply" data-slot="reply" aria-label={label} aria-live="polite">
      {shown && <LiveText key={shown.id} turn={shown} class="canvas-reply-text" />}
    </section>
  );
}

export function CanvasTalk({ label }: { label: string }) {
  const now = talk.value;
  return (
    <section class="canvas-talk" data-slot="talk" aria-label={label}>
      {now.phase !== "idle" && <p class="canvas-talk-state">{talkSentence(now)}</p>}
    </section>
  );
}
