// The panel's reply sheet: a message notice the person clicked opens here, with the person's name,
// the last five messages and a box. The reply goes as the notice's reply does; "Open in People"
// shows the whole thread in the rooms window.
import "./reply.css";
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { bridge, onApp } from "../client/bridge";
import { objectOf } from "../client/events";
import { LIMITS, type ChatMessage } from "../contract.gen";
import { t } from "../copy/copy";
import { lastMessages, openConversation, sendReply } from "./reply";
import { kindWord, placeholderWords, refusal } from "./words";

const HISTORY = 5;

/** The thread the sheet shows, or null while it is closed. */
export const replyThread = signal<string | null>(null);

export function readNotifyOpen(d: unknown): string | null {
  const o = objectOf(d);
  if (!o || o["where"] !== "panel") return null;
  const id = objectOf(o["target"])?.["thread_id"];
  return typeof id === "string" && id !== "" ? id : null;
}

function words(m: ChatMessage): string {
  return placeholderWords(m, "dm", m.from.name) ?? m.text ?? kindWord(m) ?? "";
}

export function ReplySheet() {
  useEffect(
    () =>
      onApp("node:notify-open", (d) => {
        const id = readNotifyOpen(d);
        if (id !== null) replyThread.value = id;
      }),
    [],
  );
  const id = replyThread.value;
  return id === null ? null : <Sheet key={id} thread_id={id} />;
}

function Sheet({ thread_id }: { thread_id: string }) {
  const [msgs, setMsgs] = useState<ChatMessage[] | null>(null);
  const [text, setText] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    lastMessages(thread_id, HISTORY).then(
      (m) => setMsgs(m),
      (e: unknown) => (setMsgs([]), setNote(refusal(e))),
    );
  }, [thread_id]);

  const peer = msgs?.find((m) => !m.from_me)?.from.name ?? "";
  const name = peer || t("people.reply.someone");

  async function send(): Promise<void> {
    const body = text;
    if (busy || body.trim() === "" || body.length > LIMITS.NotifyReplyParams.text.max_chars) return;
    setBusy(true);
    setNote(null);
    try {
      await sendReply(thread_id, body);
      setText("");
      setNote(t("people.reply.sent"));
    } catch (e) {
      setNote(refusal(e));
    } finally {
      setBusy(false);
    }
  }

  async function openThread(): Promise<void> {
    try {
      await openConversation(thread_id);
      await bridge.OpenRooms("exchanges");
      replyThread.value = null;
    } catch (e) {
      setNote(refusal(e));
    }
  }

  return (
    <section class="pp-reply card" role="dialog" aria-label={t("people.reply.title", { name })}>
      <h2>
        {t("people.reply.title", { name: "" })}
        <bdi>{name}</bdi>
      </h2>
      <ol class="pp-reply-list">
        {(msgs ?? []).map((m) => (
          <li key={m.message_id} class={m.from_me ? "mine" : undefined}>
            <bdi class="pp-name">{m.from_me ? t("people.reply.you") : m.from.name}</bdi>
            <span dir="auto"> {words(m)}</span>
          </li>
        ))}
      </ol>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <textarea
          aria-label={t("people.reply.box", { name })}
          rows={2}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
            e.preventDefault();
            void send();
          }}
        />
        <div class="pp-row">
          <button type="submit" class="btn primary" disabled={busy || text.trim() === ""}>
            {t("people.reply.send")}
          </button>
          <button type="button" class="btn" onClick={() => void openThread()}>
            {t("people.reply.open")}
          </button>
          <button type="button" class="btn quiet" onClick={() => (replyThread.value = null)}>
            {t("people.reply.close")}
          </button>
        </div>
      </form>
      {note && <p role="status">{note}</p>}
    </section>
  );
}
