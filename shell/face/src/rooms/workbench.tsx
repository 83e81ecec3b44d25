// The rooms window's room "workbench": the coding sessions on this computer, what their agents wait
// for, starting a new one, one session's terminal, transcript and changes, and the agent's earlier
// conversations in each shared code folder. xterm lives in this chunk only.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../client/errors";
import type { WbSession } from "../contract.gen";
import { t } from "../copy/copy";
import { askedSession, listed, listError, ordered, refresh, state } from "../stores/workbench";
import { tilde, clock, stateText } from "../workbench/format";
import { EarlierConversations } from "../workbench/Earlier";
import { NewSession } from "../workbench/NewSession";
import { PromptList } from "../workbench/PromptCard";
import { SessionView } from "../workbench/Session";
import { ReleasesLine } from "../workbench/Releases";
import "../workbench/workbench.css";
import type { RoomProps } from "./props";

function SessionRow({ s, onOpen }: { s: WbSession; onOpen: (sid: string) => void }) {
  return (
    <li class="card wb-row" data-sid={s.sid} data-state={s.state}>
      <button type="button" class="btn quiet wb-row-name" onClick={() => onOpen(s.sid)}>
        <bdi>{s.name}</bdi>
      </button>
      <span class="wb-kind">{t(s.kind === "claude" ? "wb.kind.claude" : "wb.kind.shell")}</span>
      <span class="wb-state" data-state={s.state}>
        {stateText(s)}
      </span>
      {s.cwd && <bdi class="wb-cwd">{tilde(s.cwd)}</bdi>}
      {s.branch && <bdi class="wb-branch">{s.branch}</bdi>}
      {s.seat && !s.seat_open && <span class="wb-seat">{t("wb.seat")}</span>}
      {s.seat_open && <span class="wb-seat">{t("wb.seat_open", { time: clock(s.seat_open.expires_at) })}</span>}
      {s.read_open && <span class="wb-read">{t("wb.read_open", { time: clock(s.read_open.expires_at) })}</span>}
      {s.created_by === "phone" && <span class="wb-phone">{t("wb.by_phone")}</span>}
      {s.releases_waiting !== undefined && s.releases_waiting > 0 && <ReleasesLine sid={s.sid} n={s.releases_waiting} />}
    </li>
  );
}

export default function WorkbenchRoom(_props: RoomProps) {
  const [open, setOpen] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  useEffect(() => {
    void refresh();
  }, []);

  // Another window asked for one session (the panel's "Show terminal"): it opens here.
  const asked = askedSession.value;
  useEffect(() => {
    if (!asked) return;
    askedSession.value = null;
    setCreating(false);
    setOpen(asked.sid);
  }, [asked]);

  const st = state.value;
  const list = ordered.value;
  const current = open ? list.find((s) => s.sid === open) : undefined;
  const err = listError.value;

  return (
    <div class="room wb-room">
      <h2>{t("wb.title")}</h2>
      {st?.tmux === "missing" && <p class="wb-tmux" role="status">{t("wb.tmux_missing")}</p>}
      {st?.tmux === "unsupported" && <p class="wb-tmux" role="status">{t("wb.tmux_unsupported")}</p>}
      {st?.enabled && st.paused && (
        <p class="wb-paused" role="status">
          {t("wb.paused")}
        </p>
      )}
      {err && <p role="status">{errorText(err)}</p>}
      <PromptList
        onShow={(sid) => {
          setCreating(false);
          setOpen(sid);
        }}
      />
      {current ? (
        <SessionView session={current} onBack={() => setOpen(null)} />
      ) : (
        <section class="wb-sessions" aria-label={t("wb.sessions")}>
          <h3>{t("wb.sessions")}</h3>
          {!listed.value && !err && <p>{t("wb.reading")}</p>}
          {listed.value && list.length === 0 && <p>{t("wb.sessions_none")}</p>}
          <ul class="wb-list">
            {list.map((s) => (
              <SessionRow key={s.sid} s={s} onOpen={setOpen} />
            ))}
          </ul>
          {creating ? (
            <NewSession
              onStarted={(s) => {
                setCreating(false);
                setOpen(s.sid);
              }}
              onCancel={() => setCreating(false)}
            />
          ) : (
            <button
              type="button"
              class="btn primary"
              disabled={st?.tmux === "missing" || st?.tmux === "unsupported"}
              onClick={() => setCreating(true)}
            >
              {t("wb.new")}
            </button>
          )}
        </section>
      )}
      {!current && <EarlierConversations />}
    </div>
  );
}
