// One message as a row of a thread, drawn by its kind. Everything that came from another person is
// rendered as text nodes (names bidi-isolated); only http(s) runs in a message's text are links, and
// they open only through the daemon.
import { Component, type Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { ChatMessage, ClickKind, MediaRef } from "../contract.gen";
import { t } from "../copy/copy";
import type { Convo, Msg } from "./convo";
import { Icon, type IconName } from "./icons";
import { LinkedText, MediaBlock } from "./parts";
import { clockWords, kindWord, messageRowName, placeholderWords, refusal, statusWords, whoseWords, type Scope } from "./words";

export const REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🙏"] as const;
/** Text longer than this (or of more lines) is folded to twelve lines with "Show more". */
const FOLD_CHARS = 1_200;
const FOLD_LINES = 12;

let lastEmoji: string | null = null;

export interface RowActions {
  convo: Convo;
  /** The person of a one-to-one thread (for "Delete this message for Bo too?"). */
  peerName: string;
  reply: (m: Msg) => void;
  edit: (m: Msg) => void;
  save: (m: MediaRef) => void;
}

/** The main words of a row for a person and a screen reader alike (tests read them too). */
export function rowWords(m: ChatMessage, scope: Scope): string {
  return placeholderWords(m, scope, m.from.name) ?? m.text ?? kindWord(m) ?? "";
}

function Poll({ m, a }: { m: Msg; a: RowActions }) {
  const p = m.poll;
  const mine = p ? p.options.filter((o) => o.mine).map((o) => o.option_id) : [];
  const [chosen, setChosen] = useState<string[]>(mine);
  const [note, setNote] = useState<string | null>(null);
  if (!p) return null;
  const total = p.options.reduce((n, o) => n + o.votes, 0);
  const voted = mine.length > 0;
  async function vote(ids: string[]): Promise<void> {
    setNote(null);
    try {
      await a.convo.vote(m.message_id, ids);
    } catch (e) {
      setNote(refusal(e));
    }
  }
  return (
    <fieldset class="pp-poll" disabled={p.closed || !!m.pending}>
      <legend>{p.question}</legend>
      {p.options.map((o) => (
        <label key={o.option_id} class="pp-poll-opt">
          <input
            type={p.multiple ? "checkbox" : "radio"}
            aria-label={o.text}
            name={`poll-${m.message_id}`}
            checked={chosen.includes(o.option_id)}
            onChange={() =>
              setChosen((c) => (p.multiple ? (c.includes(o.option_id) ? c.filter((x) => x !== o.option_id) : [...c, o.option_id]) : [o.option_id]))
            }
          />
          <span>{o.text}</span>
          <span class="pp-votes">{o.votes === 1 ? t("people.poll.votes_one") : t("people.poll.votes", { n: o.votes })}</span>
          {o.mine && <span class="pp-mine">{t("people.poll.mine")}</span>}
          <span class="pp-bar" style={{ width: `${total > 0 ? Math.round((o.votes / total) * 100) : 0}%` }} aria-hidden="true" />
        </label>
      ))}
      {p.closed ? (
        <p class="pp-quiet">{t("people.poll.closed")}</p>
      ) : (
        <div class="pp-row">
          <button type="button" class="btn" disabled={chosen.length === 0} onClick={() => void vote(chosen)}>
            {t("people.poll.vote")}
          </button>
          {voted && (
            <button type="button" class="btn quiet" onClick={() => (setChosen([]), void vote([]))}>
              {t("people.poll.take_back")}
            </button>
          )}
        </div>
      )}
      {note && <p role="status">{note}</p>}
    </fieldset>
  );
}

/** A row's control: an icon with its word in a tooltip, named for a screen reader with its message. */
function Act(props: { icon: IconName; tip: string; name: string; onClick: (e: MouseEvent) => void; expanded?: boolean; btnRef?: Ref<HTMLButtonElement> }) {
  return (
    <button
      ref={props.btnRef ?? null}
      type="button"
      class="btn quiet icon-btn pp-act"
      title={props.tip}
      aria-label={props.name}
      aria-expanded={props.expanded}
      onClick={props.onClick}
    >
      <Icon name={props.icon} />
    </button>
  );
}

type Open = "menu" | "react" | "delete" | "confirm" | null;

/**
 * A row's actions: React, Reply, Edit (the person's own text), Delete and the menu. Drawn only while
 * the pointer is over the row or the focus is in it (or one of its menus is open), and always in the
 * accessibility tree; Escape closes an open menu and gives the focus back to what opened it.
 */
function Actions({ m, a, onNote }: { m: Msg; a: RowActions; onNote: (s: string | null) => void }) {
  const [open, setOpenState] = useState<Open>(null);
  const opener = useRef<HTMLButtonElement | null>(null);
  const menuBtn = useRef<HTMLButtonElement>(null);
  const setOpen = (o: Open, from?: HTMLButtonElement | null) => {
    if (from !== undefined) opener.current = from;
    setOpenState(o);
  };
  const run = async (fn: () => Promise<void>) => {
    onNote(null);
    setOpen(null);
    try {
      await fn();
    } catch (e) {
      onNote(refusal(e));
    }
  };
  const react = (emoji: string) => {
    const on = !(m.reactions ?? []).some((r) => r.emoji === emoji && r.mine);
    lastEmoji = emoji;
    void run(() => a.convo.react(m.message_id, emoji, on));
  };
  const emojis = lastEmoji && !REACTIONS.includes(lastEmoji as (typeof REACTIONS)[number]) ? [...REACTIONS, lastEmoji] : REACTIONS;
  if (m.pending || m.deleted || m.kind === "system" || m.kind === "call") return null;
  const what = whoseWords(m);
  const editable = m.from_me && m.kind === "text" && m.decrypt === "ok";
  const toggle = (o: Exclude<Open, null>) => (e: MouseEvent) => setOpen(open === o ? null : o, e.currentTarget as HTMLButtonElement);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || open === null) return;
    e.preventDefault();
    e.stopPropagation();
    setOpen(null);
    (opener.current ?? menuBtn.current)?.focus();
  };
  const deleteChoices = (
    <>
      <button type="button" class="btn quiet" onClick={() => void run(() => a.convo.remove(m.message_id, "me"))}>
        {t("people.act.delete_me")}
      </button>
      {m.from_me && (
        <button type="button" class="btn quiet" onClick={() => setOpen("confirm")}>
          {t("people.act.delete_all")}
        </button>
      )}
    </>
  );
  return (
    <span class="pp-actions" data-open={open !== null ? "" : undefined} onKeyDown={onKeyDown}>
      <span class="pp-bar-acts">
        <Act icon="react" tip={t("people.act.react")} name={t("people.act.react_to", { what })} expanded={open === "react"} onClick={toggle("react")} />
        <Act icon="reply" tip={t("people.act.reply")} name={t("people.act.reply_to", { what })} onClick={() => (setOpen(null), a.reply(m))} />
        {editable && <Act icon="edit" tip={t("people.act.edit")} name={t("people.act.edit_of", { what })} onClick={() => (setOpen(null), a.edit(m))} />}
        <Act icon="delete" tip={t("people.act.delete")} name={t("people.act.delete_of", { what })} expanded={open === "delete"} onClick={toggle("delete")} />
        <Act icon="more" tip={t("people.act.menu")} name={t("people.act.menu_for", { what })} expanded={open === "menu"} btnRef={menuBtn} onClick={toggle("menu")} />
      </span>
      {open === "menu" && (
        <span class="pp-menu" role="group" aria-label={t("people.act.menu_for", { what })}>
          <button type="button" class="btn quiet" onClick={() => (setOpen(null), a.reply(m))}>
            {t("people.act.reply")}
          </button>
          <button type="button" class="btn quiet" onClick={() => setOpen("react")}>
            {t("people.act.react")}
          </button>
          {editable && (
            <button type="button" class="btn quiet" onClick={() => (setOpen(null), a.edit(m))}>
              {t("people.act.edit")}
            </button>
          )}
          {deleteChoices}
        </span>
      )}
      {open === "delete" && (
        <span class="pp-menu" role="group" aria-label={t("people.act.delete_of", { what })}>
          {deleteChoices}
        </span>
      )}
      {open === "react" && (
        <span class="pp-menu" role="group" aria-label={t("people.act.react_to", { what })}>
          {emojis.map((e) => (
            <button key={e} type="button" class="btn quiet" aria-label={t("people.act.react_with", { emoji: e })} onClick={() => react(e)}>
              {e}
            </button>
          ))}
        </span>
      )}
      {open === "confirm" && (
        <span class="pp-menu" role="alertdialog" aria-label={t("people.act.delete_all")}>
          <span>{t("people.act.confirm_all", { name: a.peerName || t("people.reply.someone") })}</span>
          <button type="button" class="btn danger" onClick={() => void run(() => a.convo.remove(m.message_id, "everyone"))}>
            {t("people.act.confirm_yes")}
          </button>
          <button type="button" class="btn quiet" onClick={() => setOpen(null)}>
            {t("people.act.cancel")}
          </button>
        </span>
      )}
    </span>
  );
}

interface RowProps {
  m: Msg;
  a: RowActions;
  highlight?: boolean;
}

/**
 * A row draws again only when its message, its actions or its highlight changed: a scroll of a long
 * thread then costs only the rows that come into the window.
 */
export class MessageRow extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    return next.m !== this.props.m || next.a !== this.props.a || next.highlight !== this.props.highlight;
  }
  override render() {
    return <MessageRowView {...this.props} />;
  }
}

/** Reports a peer's message once at least half of it was on screen for 500 ms in the focused window. */
function useSeen(el: { current: HTMLElement | null }, m: Msg, convo: Convo): void {
  useEffect(() => {
    const node = el.current;
    if (!node || m.from_me || m.pending || typeof IntersectionObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stop = () => {
      if (timer) clearTimeout(timer);
      timer = null;
    };
    const io = new IntersectionObserver(
      (entries) => {
        const shown = entries.some((e) => e.isIntersecting && e.intersectionRatio >= 0.5);
        if (!shown) return stop();
        if (timer) return;
        timer = setTimeout(() => {
          timer = null;
          if (document.hasFocus()) {
            convo.markSeen(m);
            io.disconnect();
          }
        }, 500);
      },
      { threshold: [0, 0.5, 1] },
    );
    io.observe(node);
    const onFocus = () => {
      io.unobserve(node);
      io.observe(node);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      stop();
      io.disconnect();
      window.removeEventListener("focus", onFocus);
    };
  }, [m.message_id, m.pending]);
}

function MessageRowView({ m, a, highlight }: RowProps) {
  const scope = a.convo.scope;
  const [unfolded, setUnfolded] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const el = useRef<HTMLElement>(null);
  useSeen(el, m, a.convo);

  const open = (url: string, kind: ClickKind) => {
    setNote(null);
    a.convo.api.linkOpen(m.thread_id, m.message_id, url, kind).catch((e: unknown) => setNote(refusal(e)));
  };

  if (m.kind === "system")
    return (
      <p class="pp-system" ref={el as never}>
        {m.text ?? ""}
      </p>
    );

  const ph = placeholderWords(m, scope, m.from.name);
  const text = ph === null ? m.text : undefined;
  const fold = text !== undefined && (text.length > FOLD_CHARS || text.split("\n").length > FOLD_LINES);
  const cls = "pp-msg" + (m.from_me ? " mine" : "") + (highlight ? " found" : "") + (ph !== null ? " quiet" : "");
  return (
    <article class={cls} ref={el as never} data-message={m.message_id} tabIndex={0} aria-label={messageRowName(m, rowWords(m, scope))}>
      {!m.from_me && scope === "channel" && (
        <p class="pp-from">
          <bdi>{m.from.name}</bdi>
        </p>
      )}
      {m.reply_to && !m.deleted && (
        <blockquote class="pp-quote">
          <span class="pp-quote-from">
            <bdi>{m.reply_to.from_name}</bdi>
          </span>{" "}
          <span>{m.reply_to.preview || (m.reply_to.kind ? t(`people.kind.${m.reply_to.kind}` as never) : "")}</span>
        </blockquote>
      )}
      {ph !== null ? (
        <p class="pp-ph">{ph}</p>
      ) : (
        <>
          {text !== undefined && text !== "" && (
            <p class={"pp-text" + (fold && !unfolded ? " folded" : "")} dir="auto">
              <LinkedText text={text} onOpen={open} />
            </p>
          )}
          {fold && (
            <button type="button" class="btn quiet" onClick={() => setUnfolded(!unfolded)}>
              {unfolded ? t("people.msg.show_less") : t("people.msg.show_more")}
            </button>
          )}
          {m.media && m.media.length > 0 && <MediaBlock media={m.media} onSave={m.pending ? undefined : a.save} />}
          {m.kind === "poll" && <Poll m={m} a={a} />}
          {m.kind === "share" && m.share && (
            <ul class="pp-share">
              {m.share.items.map((it, i) => (
                <li key={i}>
                  {it.title}
                  {it.year ? ` (${it.year})` : ""}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {m.kind === "share" && m.share?.note && (
        <p class="pp-text" dir="auto">
          <LinkedText text={m.share.note} onOpen={open} />
        </p>
      )}
      {m.reactions && m.reactions.length > 0 && (
        <ul class="pp-reactions" aria-label={t("people.msg.reactions")}>
          {m.reactions.map((r) => (
            <li key={r.emoji} data-mine={r.mine ? "" : undefined}>
              {t("people.msg.reaction", { emoji: r.emoji, n: r.count })}
            </li>
          ))}
        </ul>
      )}
      <p class="pp-meta">
        <time dateTime={m.at}>{clockWords(m.at)}</time>
        {m.edited && !m.deleted && <span> {t("people.msg.edited")}</span>}
        {m.from_me && <span class="pp-status"> · {statusWords(m.status)}</span>}
        {m.from_me && m.status === "failed" && m.client_id && (
          <button
            type="button"
            class="btn quiet"
            onClick={() => {
              setNote(null);
              a.convo.retry(m.client_id ?? "").catch((e: unknown) => setNote(refusal(e)));
            }}
          >
            {t("people.try_again")}
          </button>
        )}
      </p>
      <Actions m={m} a={a} onNote={setNote} />
      {note && (
        <p class="pp-note" role="status">
          {note}
        </p>
      )}
    </article>
  );
}
