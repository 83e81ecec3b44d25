// An open thread, one-to-one or a Space's: its header, the messages in a windowed list (oldest at
// the top, older pages loaded on scroll), who is typing, the last call, and the composer.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { MediaRef } from "../contract.gen";
import { t } from "../copy/copy";
import { WindowedList } from "../ui/WindowedList";
import { cancelVoice, Composer } from "./Composer";
import { msgKey, type Convo, type Msg } from "./convo";
import { MessageRow, type RowActions } from "./Message";
import { SaveSheet } from "./SaveSheet";
import { refusal, typingWords } from "./words";

function callEndWords(reason: string, name: string): string {
  switch (reason) {
    case "busy":
      return t("people.call.ended.busy", { name });
    case "declined":
      return t("people.call.ended.declined", { name });
    case "missed":
    case "timeout":
      return t("people.call.ended.missed", { name });
    default:
      return t("people.call.ended.other", { name });
  }
}

export function Thread({ convo, name, header }: { convo: Convo; name: string; header?: ComponentChildren }) {
  const id = convo.openId.value;
  const [replyTo, setReplyTo] = useState<Msg | null>(null);
  const [editing, setEditing] = useState<Msg | null>(null);
  const [saving, setSaving] = useState<MediaRef | null>(null);
  const msgs = convo.msgs.value;
  const focus = convo.focus.value;
  const typing = typingWords(convo.typists.value);
  const cl = convo.callLine.value;

  useEffect(() => {
    setReplyTo(null);
    setEditing(null);
    setSaving(null);
    // A voice message being recorded belongs to this thread: leaving it (or the room) throws it away.
    return cancelVoice;
  }, [id]);

  // One actions object per thread and name, so rows that did not change are not drawn again.
  const a: RowActions = useMemo(
    () => ({
      convo,
      peerName: convo.scope === "dm" ? name : "",
      reply: (m) => (setEditing(null), setReplyTo(m)),
      edit: (m) => (setReplyTo(null), setEditing(m)),
      save: (m) => setSaving(m),
    }),
    [convo, name],
  );
  const err = convo.histError.value;
  const label = convo.scope === "dm" ? t("people.thread", { name }) : t("spaces.thread", { name });

  return (
    <section class="pp-thread" aria-label={label}>
      <header class="pp-thread-head">{header}</header>
      {err && msgs.length === 0 ? (
        <p class="pp-error" role="alert">
          {refusal(err)}
        </p>
      ) : (
        <WindowedList
          items={msgs}
          keyOf={msgKey}
          render={(m) => <MessageRow m={m} a={a} highlight={focus?.id === m.message_id} />}
          label={label}
          estimate={64}
          onOlder={() => void convo.older()}
          class="pp-messages"
        />
      )}
      {convo.histLoading.value && msgs.length > 0 && <p class="pp-quiet">{t("people.older")}</p>}
      {convo.threadNote.value === "far" && <p class="pp-quiet">{t("people.search_far")}</p>}
      {cl && cl.thread_id === id && <p class="pp-system">{callEndWords(cl.reason, cl.peer)}</p>}
      <p class="pp-typing" aria-live="polite">
        {typing ?? ""}
      </p>
      {saving && <SaveSheet media={saving} onClose={() => setSaving(null)} />}
      <Composer
        key={`${id}|${editing?.message_id ?? ""}`}
        convo={convo}
        name={name}
        replyTo={replyTo}
        editing={editing}
        onDone={() => (setReplyTo(null), setEditing(null))}
      />
    </section>
  );
}
