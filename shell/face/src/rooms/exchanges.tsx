// The rooms window's room "exchanges" (People): the person's one-to-one conversations, who is
// online, a search across them, and the open thread.
import "../people/people.css";
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { ChatThread } from "../contract.gen";
import { t } from "../copy/copy";
import { dm, online, pin, refreshPresence, subscribeDm } from "../people/dm";
import { Avatar } from "../people/parts";
import { HeadName, HeadToggle } from "../people/HeadName";
import { Icon } from "../people/icons";
import { ConvoRoom, ConvoRow } from "../people/ConvoRoom";
import { refusal } from "../people/words";
import { CallButton } from "../views/call/CallButton";
import { askedThread, setFromRoom } from "../stores/peopleBadge";
import type { RoomProps } from "./props";

function ThreadRow({ th, open }: { th: ChatThread; open: boolean }) {
  const name = dm.nameOf(th);
  const isOnline = th.peer ? online.value.has(th.peer.atom_id) : false;
  return (
    <ConvoRow
      convo={dm}
      th={th}
      open={open}
      lead={
        <>
          <Avatar who="atom" id={th.peer?.atom_id ?? th.thread_id} v={th.peer?.avatar_v} name={name} />
          {isOnline && <span class="pp-dot" role="img" aria-label={t("people.online")} />}
        </>
      }
      tags={
        <>
          {th.pinned && <span class="pp-tag">{t("people.pinned")}</span>}
          {th.muted && <span class="pp-tag">{t("people.muted")}</span>}
          {th.blocked && <span class="pp-tag">{t("people.blocked")}</span>}
        </>
      }
    />
  );
}

function Header({ th, back }: { th: ChatThread; back: ComponentChildren }) {
  const name = dm.nameOf(th);
  const [note, setNote] = useState<string | null>(null);
  const run = (fn: () => Promise<void>) => {
    setNote(null);
    fn().catch((e: unknown) => setNote(refusal(e)));
  };
  const isOnline = th.peer ? online.value.has(th.peer.atom_id) : false;
  const sub = th.blocked ? t("people.blocked") : isOnline ? t("people.online") : null;
  return (
    <>
      {back}
      <Avatar who="atom" id={th.peer?.atom_id ?? th.thread_id} v={th.peer?.avatar_v} name={name} size={32} />
      <HeadName name={name} sub={sub} />
      {th.peer && !th.blocked && <CallButton peerId={th.peer.atom_id} name={name} icon={<Icon name="call" />} />}
      <HeadToggle what="mute" on={th.muted} onClick={() => run(() => dm.mute(th.thread_id, !th.muted))} />
      <HeadToggle what="pin" on={th.pinned === true} onClick={() => run(() => pin(th, !th.pinned))} />
      {note && <span role="status" class="pp-head-note">{note}</span>}
    </>
  );
}

export default function PeopleRoom(_props: RoomProps) {

  useEffect(() => {
    const off = subscribeDm();
    void dm.refreshList();
    void refreshPresence();
    return () => {
      off();
      dm.closeThread();
      setFromRoom(null);
    };
  }, []);

  // The count in the sidebar follows the list while the room is shown.
  const list = dm.threads.value;
  useEffect(() => {
    if (dm.listLoaded.value && !dm.listError.value) setFromRoom(list);
  }, [list]);

  // A notice's reply sheet or a Space's member asked for a conversation.
  const asked = askedThread.value;
  useEffect(() => {
    if (!asked) return;
    askedThread.value = null;
    void dm.openThread(asked.thread_id, asked.message_id);
    if (!dm.thread(asked.thread_id)) void dm.refreshList();
  }, [asked]);

  const openId = dm.openId.value;
  return (
    <ConvoRoom
      convo={dm}
      title={t("people.title")}
      empty={t("people.empty")}
      label={t("people.list")}
      count={list.length}
      header={(th, back) => <Header th={th} back={back} />}
      after={
        dm.listMore.value && (
          <button type="button" class="btn quiet" onClick={() => void dm.moreList()}>
            {t("people.more")}
          </button>
        )
      }
    >
      {list.map((th) => (
        <ThreadRow key={th.thread_id} th={th} open={th.thread_id === openId} />
      ))}
    </ConvoRoom>
  );
}
