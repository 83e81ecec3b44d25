// The rooms window's room "spaces": the Spaces the person is in, each read and written in with the
// same kit as People, and a Space's members, each one a conversation away. The laptop never makes a
// Space, changes who is in it or makes a key, and nothing here offers it.
import "../people/people.css";
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import type { ChatThread } from "../contract.gen";
import { t } from "../copy/copy";
import { members, spaces, type Members } from "../people/channels";
import { startWith } from "../people/dm";
import { Avatar } from "../people/parts";
import { HeadName, HeadToggle } from "../people/HeadName";
import { ConvoRoom, ConvoRow } from "../people/ConvoRoom";
import { refusal } from "../people/words";
import { Named } from "../ui/Named";
import { openInPeople } from "../stores/peopleBadge";
import type { RoomProps } from "./props";

function memberCount(n: number): string {
  return n === 1 ? t("spaces.members_one") : t("spaces.members_n", { n });
}

function SpaceRow({ th, open }: { th: ChatThread; open: boolean }) {
  const faces = th.channel?.faces ?? [];
  return (
    <ConvoRow
      convo={spaces}
      th={th}
      open={open}
      lead={<Avatar who="space" id={th.thread_id} v={th.channel?.avatar_v} name={spaces.nameOf(th)} />}
      more={
        <span class="pp-faces" aria-hidden="true">
          {faces.slice(0, 4).map((p) => (
            <Avatar key={p.atom_id} who="atom" id={p.atom_id} v={p.avatar_v} name={p.name} size={18} />
          ))}
          <span class="pp-quiet">{memberCount(th.channel?.members ?? 1)}</span>
        </span>
      }
      tags={th.muted && <span class="pp-tag">{t("people.muted")}</span>}
    />
  );
}

/** Opens the People thread with a member: started (or found) here, shown in People. */
async function messageMember(peer_id: string): Promise<void> {
  const th = await startWith(peer_id);
  await openInPeople(th.thread_id);
  await bridge.OpenRooms("exchanges");
}

function MemberSheet({ th, onClose }: { th: ChatThread; onClose: () => void }) {
  const [m, setM] = useState<Members | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const name = spaces.nameOf(th);
  useEffect(() => {
    members(th).then(setM, (e: unknown) => setNote(refusal(e)));
  }, [th.thread_id]);
  return (
    <div class="pp-sheet card" role="dialog" aria-label={t("spaces.members_title", { name })}>
      <h3>
        {t("spaces.members")} · <bdi>{name}</bdi>
      </h3>
      {m && <p class="pp-quiet">{t("spaces.epoch", { n: m.epoch })}</p>}
      {m && (
        <ul class="pp-members">
          {m.members.map((p) => (
            <li key={p.atom_id}>
              <Avatar who="atom" id={p.atom_id} v={p.avatar_v} name={p.name} size={28} />
              <bdi class="pp-name">{p.name}</bdi>
              <button
                type="button"
                class="btn quiet"
                onClick={() => void messageMember(p.atom_id).catch((e: unknown) => setNote(refusal(e)))}
              >
                <Named k="spaces.message_to" name={p.name} />
              </button>
            </li>
          ))}
        </ul>
      )}
      {note && <p role="status">{note}</p>}
      <button type="button" class="btn quiet" onClick={onClose}>
        {t("spaces.close")}
      </button>
    </div>
  );
}

function Header({ th, back }: { th: ChatThread; back: ComponentChildren }) {
  const name = spaces.nameOf(th);
  const [sheet, setSheet] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  return (
    <>
      {back}
      <Avatar who="space" id={th.thread_id} v={th.channel?.avatar_v} name={name} size={32} />
      <HeadName name={name} sub={memberCount(th.channel?.members ?? 1)} />
      <button type="button" class="btn quiet" onClick={() => setSheet(!sheet)} aria-expanded={sheet}>
        {t("spaces.members")}
      </button>
      <HeadToggle
        what="mute"
        on={th.muted}
        onClick={() => {
          setNote(null);
          spaces.mute(th.thread_id, !th.muted).catch((e: unknown) => setNote(refusal(e)));
        }}
      />
      {note && <span role="status" class="pp-head-note">{note}</span>}
      {sheet && <MemberSheet th={th} onClose={() => setSheet(false)} />}
    </>
  );
}

export default function SpacesRoom(_props: RoomProps) {
  useEffect(() => {
    const off = spaces.subscribe();
    void spaces.refreshList();
    return () => {
      off();
      spaces.closeThread();
    };
  }, []);
  const list = spaces.threads.value;
  const openId = spaces.openId.value;
  return (
    <ConvoRoom
      convo={spaces}
      title={t("spaces.title")}
      empty={t("spaces.empty")}
      label={t("spaces.list")}
      count={list.length}
      header={(th, back) => <Header th={th} back={back} />}
    >
      {list.map((th) => (
        <SpaceRow key={th.thread_id} th={th} open={th.thread_id === openId} />
      ))}
    </ConvoRoom>
  );
}
