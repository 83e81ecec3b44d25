// An open thread, one-to-one or a Space's: its header, the messages in a windowed list (oldest at
// the top, older pages loaded on scroll) with a line over each day's first and over the first unread,
// who is typing, the last call, and the composer. It opens at the newest message, or at the first
// unread under "New messages".
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { MediaRef } from "../contract.gen";
import { t } from "../copy/copy";
import { WindowedList } from "../ui/WindowedList";
import { cancelVoice, Composer } from "./Composer";
import { msgKey, type Convo, type Msg } from "./convo";
import { MessageRow, type RowActions } from "./Message";
import { SaveSheet } from "./SaveSheet";
import { dayKey, dayWords, refusal, typingWords } from "./words";

/** A line between messages: a day's, or the one over the first unread. */
export interface Mark {
  mark: "day" | "new";
  key: string;
  /** The day's first message's time. */
  at?: string;
}

export type Row = Msg | Mark;

const isMark = (r: Row): r is Mark => "mark" in r;
const rowKey = (r: Row): string => (isMark(r) ? r.key : msgKey(r));
const isMine = (r: Row): boolean => !isMark(r) && r.from_me;

/** The first of the newest `unread` messages from others, or null when none is unread. */
export function firstUnread(msgs: readonly Msg[], unread: number): Msg | null {
  if (unread <= 0) return null;
  let found: Msg | null = null;
  let n = 0;
  for (let i = msgs.length - 1; i >= 0 && n < unread; i--) {
    const m = msgs[i] as Msg;
    if (m.from_me || m.pending || m.kind === "system") continue;
    found = m;
    n++;
  }
  return found;
}

// The calendar day of each message, read once per message (a page put before 10,000 messages
// reads only its own).
const days = new WeakMap<Msg, { zone: string | undefined; day: string | null }>();
function dayOfMsg(m: Msg, timeZone?: string): string | null {
  const known = days.get(m);
  if (known && known.zone === timeZone) return known.day;
  const day = dayKey(m.at, timeZone);
  days.set(m, { zone: timeZone, day });
  return day;
}

/**
 * The thread's rows: its messages, a day's line before each day's first, "New messages" before
 * `unread`. The lines of `before` (the rows as they were) are given back where they are the same,
 * so a page of older messages leaves the lines already drawn alone.
 */
export function threadRows(msgs: readonly Msg[], unread: string | null, timeZone?: string, before?: readonly Row[]): Row[] {
  const marks = new Map<string, Mark>();
  for (const r of before ?? []) if (isMark(r)) marks.set(r.key, r);
  const mark = (m: Mark): Mark => {
    const was = marks.get(m.key);
    // A day's line reads its day alone, whichever of its messages came first so far.
    return was && was.mark === m.mark ? was : m;
  };
  const out: Row[] = [];
  let day: string | null = null;
  for (const m of msgs) {
    const k = dayOfMsg(m, timeZone);
    if (k !== null && k !== day) {
      day = k;
      out.push(mark({ mark: "day", key: "d:" + k, at: m.at }));
    }
    if (unread !== null && m.message_id === unread) out.push(mark({ mark: "new", key: "new" }));
    out.push(m);
  }
  return out;
}

function MarkLine({ r }: { r: Mark }) {
  const words = r.mark === "new" ? t("people.new_line") : dayWords(r.at);
  return (
    <p class={r.mark === "new" ? "pp-mark pp-new" : "pp-mark"} role="separator" aria-label={words}>
      <span aria-hidden="true">{words}</span>
    </p>
  );
}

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

  // The unread count as the thread was opened (before reading it lowers it), and the first unread it
  // names once the newest page is in: fixed for as long as the thread stays open.
  const opened = useRef<{ id: string | null; unread: number; first: string | null | undefined }>({
    id: null,
    unread: 0,
    first: undefined,
  });
  if (opened.current.id !== id) opened.current = { id, unread: 0, first: undefined };
  if (opened.current.first === undefined) {
    opened.current.unread = Math.max(opened.current.unread, convo.thread(id)?.unread ?? 0);
    // Decided once the thread's row is known too (a thread opened by its address may come first).
    const known = convo.thread(id) !== undefined || convo.listLoaded.value;
    if (msgs.length > 0 && known) opened.current.first = firstUnread(msgs, opened.current.unread)?.message_id ?? null;
  }
  const unreadId = opened.current.first ?? null;
  const lastRows = useRef<readonly Row[]>([]);
  const rows = useMemo(() => (lastRows.current = threadRows(msgs, unreadId, undefined, lastRows.current)), [msgs, unreadId]);
  const focusKey = focus ? msgs.find((m) => m.message_id === focus.id) : undefined;
  const target = focus && focusKey
    ? { key: msgKey(focusKey), seq: focus.seq, at: "center" as const }
    : unreadId !== null
      ? { key: "new", seq: 0, at: "start" as const }
      : null;
  const focusId = focus?.id;
  const render = useCallback(
    (r: Row) => (isMark(r) ? <MarkLine r={r} /> : <MessageRow m={r} a={a} highlight={focusId === r.message_id} />),
    [a, focusId],
  );
  const jump = useMemo(() => ({ label: t("people.jump"), count: (n: number) => t("people.jump_count", { n }) }), []);

  return (
    <section class="pp-thread" aria-label={label}>
      <header class="pp-thread-head">{header}</header>
      {err && msgs.length === 0 ? (
        <p class="pp-error" role="alert">
          {refusal(err)}
        </p>
      ) : (
        <WindowedList
          key={id ?? ""}
          items={rows}
          keyOf={rowKey}
          render={render}
          label={label}
          estimate={64}
          onOlder={() => void convo.older()}
          target={target}
          mine={isMine}
          marker={isMark}
          jump={jump}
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
