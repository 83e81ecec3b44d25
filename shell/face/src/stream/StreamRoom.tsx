// The Stream: a box for a thought (when the Companion takes posts from this computer), what became
// of each post, and the Stream itself with "Share with…" on each thought.
import { useEffect, useState } from "preact/hooks";
import { LIMITS, type ChatThread } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { status } from "../stores/status";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { refusal } from "../ui/refusal";
import { WindowedList } from "../ui/WindowedList";
import {
  keyReady,
  post,
  posts,
  readError,
  readOn,
  reading,
  rows,
  shareTargets,
  subscribe,
  type OwnPost,
  type StreamRow,
} from "./store";
import "./stream.css";

const FATE: Record<OwnPost["state"], { key: CopyKey; tone?: string }> = {
  queued: { key: "stream.fate.queued" },
  sent: { key: "stream.fate.sent" },
  kept: { key: "stream.fate.kept", tone: "good" },
  refused: { key: "stream.fate.refused", tone: "bad" },
  dropped: { key: "stream.fate.dropped", tone: "bad" },
};

export function fateText(p: OwnPost): string {
  return t(FATE[p.state].key);
}

export function when(ts: string): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

function PostBox() {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  async function send(): Promise<void> {
    if (busy || text.trim() === "") return;
    setBusy(true);
    const why = await post(text);
    setBusy(false);
    setNote(why);
    // A refusal keeps what was typed.
    if (why === null) setText("");
  }
  const over = text.length > LIMITS.StreamPostParams.text.max_chars;
  return (
    <section class="stream-box">
      <textarea
        aria-label={t("stream.box")}
        placeholder={t("stream.box")}
        value={text}
        onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <div class="row">
        <button type="button" class="btn primary" disabled={busy || over || text.trim() === ""} onClick={() => void send()}>
          {busy ? t("stream.posting") : t("stream.post")}
        </button>
        {over && <Note text={t("stream.too_long")} />}
        <Note text={note} />
      </div>
    </section>
  );
}

function MyPosts() {
  const list = posts.value;
  if (list.length === 0) return null;
  return (
    <section>
      <h3>{t("stream.mine")}</h3>
      <ul class="stream-mine">
        {list.map((p) => (
          <li key={p.post_id} data-post={p.post_id}>
            <span class="text">
              <bdi>{p.kind === "dm_mirror" ? t("stream.mirror") : p.text}</bdi>
            </span>
            <span class="chip" data-tone={FATE[p.state].tone}>
              {fateText(p)}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface Person {
  readonly id: string;
  readonly name: string;
}

function people(threads: readonly ChatThread[]): Person[] {
  const out: Person[] = [];
  for (const th of threads) {
    if (th.scope !== "dm" || !th.peer || th.blocked) continue;
    out.push({ id: th.peer.atom_id, name: th.peer.name });
  }
  return out;
}

export function ShareSheet({ row, onClose }: { row: StreamRow; onClose: () => void }) {
  const [list, setList] = useState<Person[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    shareTargets().then(
      (threads) => live && setList(people(threads)),
      (e: unknown) => live && (setList([]), setNote(refusal(e))),
    );
    return () => {
      live = false;
    };
  }, [row.id]);
  return (
    <div class="card stream-share" role="dialog" aria-label={t("stream.share_title")}>
      <p class="dim">
        <bdi>{row.summary}</bdi>
      </p>
      {list && list.length === 0 && !note && <p>{t("stream.share_none")}</p>}
      {done ? (
        <p role="status">{t("stream.shared", { name: done })}</p>
      ) : (
        <ul>
          {(list ?? []).map((p) => (
            <li key={p.id}>
              <HoldButton
                method="dm.share"
                params={{ peer_id: p.id, text: row.summary, thought_id: row.id }}
                label={t("stream.share_with", { name: p.name })}
                shortcut={false}
                refusal={refusal}
                onDone={() => setDone(p.name)}
              />
            </li>
          ))}
        </ul>
      )}
      <Note text={note} block />
      <button type="button" class="btn quiet" onClick={onClose}>
        {t("stream.cancel")}
      </button>
    </div>
  );
}

function Row({ r, onShare }: { r: StreamRow; onShare: (r: StreamRow) => void }) {
  return (
    <div class="stream-row">
      <p class="summary">
        <bdi>{r.summary}</bdi>
      </p>
      <div class="row">
        <span class="faint">{when(r.timestamp)}</span>
        <button type="button" class="btn quiet" onClick={() => onShare(r)}>
          {t("stream.share")}
        </button>
      </div>
    </div>
  );
}

export function StreamRoom() {
  const [sharing, setSharing] = useState<StreamRow | null>(null);
  useEffect(() => {
    const off = subscribe();
    void readOn();
    return off;
  }, []);
  const takes = status.value?.droplet?.stream_post === true;
  const list = rows.value;
  return (
    <div class="room plain-room stream-room">
      <h2>{t("stream.title")}</h2>
      <p class="dim">{t("stream.about")}</p>
      {/* Where the Companion takes no posts from this computer, the phone is where they come from. */}
      {takes ? <PostBox /> : <p>{t("stream.from_phone")}</p>}
      <MyPosts />
      <section>
        <h3>{t("stream.list")}</h3>
        {keyReady.value === false && <p class="dim">{t("stream.key_waiting")}</p>}
        <Note text={readError.value} block />
        {list.length === 0 && !readError.value && <p>{reading.value ? t("stream.reading") : t("stream.empty")}</p>}
        {sharing && <ShareSheet row={sharing} onClose={() => setSharing(null)} />}
        {list.length > 0 && (
          <WindowedList
            class="stream-list"
            items={list}
            keyOf={(r) => r.id}
            label={t("stream.list")}
            estimate={64}
            render={(r) => <Row r={r} onShare={setSharing} />}
          />
        )}
      </section>
    </div>
  );
}
