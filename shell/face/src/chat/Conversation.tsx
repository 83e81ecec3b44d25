// The conversation with the Companion: the turns in a windowed list (older pages read as the person
// scrolls up), what waits for the person in a tray under it, and the composer pinned at the bottom,
// or talk mode in its place.
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { onApp } from "../client/bridge";
import { errorText, saidByBanner } from "../client/errors";
import { t } from "../copy/copy";
import type { WindowName } from "../client/route";
import * as chat from "../stores/chat";
import { cards, clearDone, doneTexts } from "../stores/hands";
import { downReason, linkDown } from "../stores/link";
import { talkOpen } from "../stores/talk";
import { TalkMode } from "../talk/TalkMode";
import { WindowedList } from "../ui/WindowedList";
import { Waiting } from "../waiting/Waiting";
import { Composer, sends } from "./Composer";
import { conversationVisible } from "./heartbeat";
import { readAll, showConversation } from "./session";
import { StatusExtras } from "./StatusExtras";
import { TurnView } from "./Turn";

const confirming = signal(false);
const newNote = signal<string | null>(null);

const keyOf = (e: chat.ChatTurn) => e.id;
const renderTurn = (e: chat.ChatTurn) => <TurnView turn={e} />;
const older = () => void chat.loadOlder();
// A turn this computer started is the person's own send: its row comes into view wherever the view was.
const isMine = (e: chat.ChatTurn) => e.origin === "node";

async function startNew(): Promise<void> {
  newNote.value = null;
  try {
    await chat.newChat();
    // What the hands did belongs to the conversation that just ended.
    clearDone();
    confirming.value = false;
  } catch (e) {
    newNote.value = saidByBanner(e) ? null : errorText(e);
  }
}

export function Conversation({ window }: { window: WindowName }) {
  const tray = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const shown = showConversation();
    conversationVisible(true);
    const offs = [
      shown,
      onApp("node:panel", (d) => {
        if (d === "shown" && window === "panel") void readAll();
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      conversationVisible(false);
    };
  }, []);

  const list = chat.turns.value;
  // A read the link's fall refused is the banner's to say.
  const failed = chat.historyError.value;
  const err = saidByBanner(failed) ? null : failed;
  // A new card comes first in the tray: the tray shows it from its top.
  const waitingCards = cards.value.length;
  useEffect(() => {
    if (waitingCards > 0) tray.current?.scrollTo?.({ top: 0 });
  }, [waitingCards]);
  return (
    <section class="conversation" data-window={window} aria-label={t("room.companion")}>
      {window !== "panel" && (
        <div class="conversation-head">
          <StatusExtras />
        </div>
      )}
      {chat.loadingOlder.value && <p class="conversation-note">{t("chat.older")}</p>}
      {list.length === 0 ? (
        <p class="conversation-empty">
          {err ? errorText(err) : chat.loading.value ? t("chat.loading") : t("chat.empty")}
        </p>
      ) : (
        <WindowedList
          items={list}
          keyOf={keyOf}
          render={renderTurn}
          label={t("chat.list")}
          estimate={96}
          follow
          mine={isMine}
          toEnd={sends.value}
          class="conversation-list"
          {...(chat.more.value ? { onOlder: older } : {})}
        />
      )}
      {/* What waits, between the list and the composer in a scroll of its own: a card never moves
          the composer, and the list keeps its share. */}
      <div class="conversation-tray" ref={tray}>
        {list.length > 0 && err && <p class="composer-error">{errorText(err)}</p>}
        {newNote.value && (
          <p class="composer-error" role="alert">
            {newNote.value}
          </p>
        )}
        <HandsDone />
        <Waiting />
      </div>
      {talkOpen.value ? <TalkMode /> : <Composer lead={<NewChat />} />}
    </section>
  );
}

// "New chat" at the start of the composer's row, and its question in the same place.
function NewChat() {
  if (confirming.value) {
    return (
      <span class="confirm" role="group" aria-label={t("chat.new")}>
        <span>{t("chat.new_confirm")}</span>
        <button type="button" class="btn primary" disabled={linkDown.value} {...downReason()} onClick={() => void startNew()}>
          {t("chat.new_yes")}
        </button>
        <button type="button" class="btn quiet" onClick={() => (confirming.value = false)}>
          {t("chat.new_no")}
        </button>
      </span>
    );
  }
  return (
    <button
      type="button"
      class="btn quiet"
      disabled={linkDown.value}
      {...downReason()}
      onClick={() => (confirming.value = true)}
    >
      {t("chat.new")}
    </button>
  );
}

export function resetConversationForTests(): void {
  confirming.value = false;
  newNote.value = null;
}

// What the Companion's hands finished lately, a line each, the newest last.
const DONE_SHOWN = 3;

function HandsDone() {
  const lines = doneTexts.value.slice(-DONE_SHOWN);
  if (lines.length === 0) return null;
  return (
    <ul class="hands-done" aria-label={t("chat.hands_done")}>
      {lines.map((l) => (
        <li key={l.seq} {...(l.card_id ? { "data-card-id": l.card_id } : {})}>
          {l.text}
        </li>
      ))}
    </ul>
  );
}
