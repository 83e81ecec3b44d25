// The rooms window's Calls, the face's own view: the recent calls with who, what happened and when,
// "Call back" for a one-to-one call and "Message" to the conversation it was with.
import "../people/people.css";
import "../calls/calls.css";
import { useEffect, useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import type { CallRecord } from "../contract.gen";
import { t } from "../copy/copy";
import { outcomeWords, rangWords, rowName, whenWords } from "../calls/words";
import { failure, list, loadingOlder, more, olderFailure, open, readNewest, readOlder } from "../calls/store";
import { spaces } from "../people/channels";
import { startWith } from "../people/dm";
import { Avatar } from "../people/parts";
import { refusal } from "../people/words";
import { openInPeople } from "../stores/peopleBadge";
import { openRoom } from "../stores/rooms";
import { canStartCall, startCall } from "../views/call/startCall";
import type { RoomProps } from "./props";

/** The conversation a row was with: the person's thread in People, or the Space's in Spaces. */
async function message(c: CallRecord): Promise<void> {
  if (c.kind === "group" && c.channel) {
    // A Space's conversation is known by the Space's id; Spaces shows it when it comes up.
    void spaces.openThread(c.channel.id);
    await openRoom("spaces");
    await bridge.OpenRooms("spaces");
    return;
  }
  const th = await startWith(c.peer.atom_id);
  await openInPeople(th.thread_id);
  await bridge.OpenRooms("exchanges");
}

function CallRow({ c }: { c: CallRecord }) {
  const [note, setNote] = useState<string | null>(null);
  const group = c.kind === "group";
  const name = rowName(c);
  const shown = name || t("calls.someone");
  const what = outcomeWords(c);
  const when = whenWords(c.started_at);
  const rang = rangWords(c);
  const peerId = c.peer?.atom_id ?? "";
  const missed = c.outcome === "missed" && c.direction === "in";
  const canMessage = group ? !!c.channel : peerId !== "";
  const label = [shown, what, when].filter((p) => p !== "").join(", ");
  return (
    <li class="calls-row" aria-label={label}>
      {group && c.channel ? (
        <Avatar who="space" id={c.channel.id} v={c.channel.avatar_v} name={shown} />
      ) : (
        <Avatar who="atom" id={peerId} v={c.peer?.avatar_v} name={shown} />
      )}
      <div class="calls-main">
        <bdi class="calls-name">{shown}</bdi>
        <span class={missed ? "calls-what calls-missed" : "calls-what"}>
          {[what, rang].filter((p) => p !== "").join(" · ")}
        </span>
      </div>
      {when && <time class="calls-when" dateTime={c.started_at}>{when}</time>}
      <div class="calls-acts">
        {!group && peerId !== "" && canStartCall() && (
          <button
            type="button"
            class="btn"
            aria-label={t("calls.call_back_name", { name: shown })}
            onClick={() => {
              setNote(null);
              void startCall(peerId, shown).then(setNote);
            }}
          >
            {t("calls.call_back")}
          </button>
        )}
        {canMessage && (
          <button
            type="button"
            class="btn quiet"
            aria-label={t("calls.message_name", { name: shown })}
            onClick={() => {
              setNote(null);
              message(c).catch((e: unknown) => setNote(refusal(e)));
            }}
          >
            {t("calls.message")}
          </button>
        )}
      </div>
      {note && (
        <p class="calls-note" role="status">
          {note}
        </p>
      )}
    </li>
  );
}

function Failed({ text, retry }: { text: string; retry: () => void }) {
  return (
    <div class="calls-failed" role="status">
      <span>{text}</span>
      <button type="button" class="btn" onClick={retry}>
        {t("calls.retry")}
      </button>
    </div>
  );
}

export default function CallsRoom(props: RoomProps) {
  useEffect(() => open(), []);
  const rows = list.value;
  const f = failure.value;
  return (
    <section class="room calls-room" data-window={props.window} aria-labelledby="calls-title">
      <h2 id="calls-title">{t("calls.title")}</h2>
      <p class="pp-quiet">{t("calls.what")}</p>
      {f && <Failed text={f} retry={() => void readNewest()} />}
      {!rows && !f && <p class="pp-quiet">{t("calls.loading")}</p>}
      {rows && rows.length === 0 && <p>{t("calls.empty")}</p>}
      {rows && rows.length > 0 && (
        <ul class="calls-list" role="list" aria-label={t("calls.list")}>
          {rows.map((c) => (
            <CallRow key={c.call_id} c={c} />
          ))}
        </ul>
      )}
      {olderFailure.value && <Failed text={olderFailure.value} retry={() => void readOlder()} />}
      {rows && more.value && !olderFailure.value && (
        <button type="button" class="btn quiet calls-more" disabled={loadingOlder.value} onClick={() => void readOlder()}>
          {t("calls.more")}
        </button>
      )}
    </section>
  );
}

