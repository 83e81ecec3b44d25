// A conversations room (People, Spaces): the side column with its title and search toggle, the list's
// refusal, empty and loading lines and the rows the room draws; beside it the open thread under the
// room's own header, or the line asking to pick one.
import type { ComponentChildren } from "preact";
import type { ChatThread } from "../contract.gen";
import { useEffect, useState } from "preact/hooks";
import { t } from "../copy/copy";
import type { Convo } from "./convo";
import { Search } from "./Search";
import { Thread } from "./Thread";
import { listRowName, previewWords, refusal, timeWords } from "./words";

/** Narrower than this, the list and the thread do not both fit: the open thread takes the room. */
export const BOTH_COLUMNS = "(min-width: 860px)";

/** Whether the window is wide enough for the list beside the thread (followed as it is resized). */
export function useBothColumns(): boolean {
  const mq = typeof matchMedia === "function" ? matchMedia(BOTH_COLUMNS) : null;
  const [both, setBoth] = useState(mq ? mq.matches : true);
  useEffect(() => {
    if (!mq) return;
    const f = () => setBoth(mq.matches);
    f();
    mq.addEventListener("change", f);
    return () => mq.removeEventListener("change", f);
  }, []);
  return both;
}

export function ConvoRoom(props: {
  convo: Convo;
  title: string;
  empty: string;
  label: string;
  /** How many rows the room draws; the empty line shows when a loaded list has none. */
  count: number;
  /** The rows, one `<li>` each. */
  children: ComponentChildren;
  /** What follows the list (a "more" button). */
  after?: ComponentChildren;
  /** The open thread's header; `back` is the way back to the list when the list is not beside it. */
  header: (th: ChatThread, back: ComponentChildren) => ComponentChildren;
}) {
  const { convo } = props;
  const [searching, setSearching] = useState(false);
  const err = convo.listError.value;
  const openId = convo.openId.value;
  const open = convo.thread(openId);
  const both = useBothColumns();
  const back = both ? null : (
    <button type="button" class="btn quiet pp-back" onClick={() => convo.closeThread()}>
      {t("people.close")}
    </button>
  );
  const one = both ? "" : openId !== null ? " pp-one pp-one-thread" : " pp-one";
  return (
    <div class={"room pp-room" + one}>
      <aside class="pp-side">
        <div class="pp-side-head">
          <h2>{props.title}</h2>
          <button type="button" class="btn quiet" aria-pressed={searching} onClick={() => setSearching(!searching)}>
            {t("people.search")}
          </button>
        </div>
        {searching && <Search convo={convo} onClose={() => setSearching(false)} />}
        {err && (
          <p class="pp-error" role="alert">
            {refusal(err)}
          </p>
        )}
        {!err && convo.listLoaded.value && props.count === 0 && <p class="pp-quiet">{props.empty}</p>}
        {!convo.listLoaded.value && <p class="pp-quiet">{t("people.loading")}</p>}
        <ul class="pp-list" aria-label={props.label}>
          {props.children}
        </ul>
        {props.after}
      </aside>
      <div class="pp-main">
        {openId !== null ? (
          <Thread convo={convo} name={convo.nameOf(open)} header={open ? props.header(open, back) : null} />
        ) : (
          <p class="pp-quiet pp-pick">{t("people.pick")}</p>
        )}
      </div>
    </div>
  );
}

/** One thread's row in a conversations room's list: the room gives the picture in front, what
 * follows the preview, and the tags after the unread count. */
export function ConvoRow(props: {
  convo: Convo;
  th: ChatThread;
  open: boolean;
  lead: ComponentChildren;
  more?: ComponentChildren;
  tags?: ComponentChildren;
}) {
  const { convo, th, open } = props;
  const name = convo.nameOf(th);
  return (
    <li class={"pp-row-item" + (open ? " open" : "")} data-thread={th.thread_id}>
      <button
        type="button"
        class="pp-open"
        aria-label={listRowName(th, name)}
        aria-current={open ? "true" : undefined}
        onClick={() => void convo.openThread(th.thread_id)}
      >
        {props.lead}
        <span class="pp-row-main">
          <bdi class="pp-name">{name}</bdi>
          <span class="pp-preview">{previewWords(th)}</span>
          {props.more}
        </span>
        <span class="pp-row-side" aria-hidden="true">
          <span class="pp-time">{timeWords(th.last_at)}</span>
          {th.unread > 0 && <span class="pp-unread">{th.unread}</span>}
        </span>
      </button>
      <span class="pp-tags">
        {props.tags}
      </span>
    </li>
  );
}
