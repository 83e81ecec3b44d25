// The agent's earlier conversations in each code folder shared with the Companion, newest first.
// Resuming one is the paired phone's (the local API does not offer it), so a row gives the agent's
// own command for that folder to copy into a terminal, and says the phone can resume it.
import { useEffect, useState } from "preact/hooks";
import { FaceError } from "../client/errors";
import { t } from "../copy/copy";
import { grants, refresh as refreshHands } from "../stores/hands";
import { linkDown } from "../stores/link";
import { copyText } from "../ui/copyText";
import { type EarlierSession, onServiceBack, readEarlier } from "./store";
import { tilde, when } from "./format";

// The program the workbench starts for a Claude Code session, by the name a person's PATH has it.
const AGENT_PROGRAM = "claude";

type Folder =
  | { readonly state: "reading" }
  | { readonly state: "listed"; readonly sessions: readonly EarlierSession[] }
  | { readonly state: "not_shared" }
  | { readonly state: "failed" };

/** A word of a shell command, quoted only when it needs to be. */
export function shellWord(s: string): string {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

/** What a person types in a terminal to go on with that conversation in its folder. */
export function resumeCommand(folder: string, claudeSessionId: string): string {
  return `cd ${shellWord(folder)} && ${AGENT_PROGRAM} --resume ${shellWord(claudeSessionId)}`;
}

function Row({ s, folder }: { s: EarlierSession; folder: string }) {
  const [note, setNote] = useState<string | null>(null);
  async function copy(): Promise<void> {
    setNote(t((await copyText(resumeCommand(folder, s.claude_session_id))) ? "wb.earlier.copied" : "wb.earlier.copy_failed"));
  }
  return (
    <li class="card wb-earlier-row" data-claude-session={s.claude_session_id}>
      <div class="wb-earlier-text">
        <bdi class="wb-earlier-title">{s.title ?? t("wb.earlier.untitled")}</bdi>
        <p class="wb-earlier-meta">
          {s.branch && <bdi class="wb-branch">{s.branch}</bdi>}
          <time class="wb-earlier-when" dateTime={s.updated_at}>
            {when(s.updated_at)}
          </time>
          <span class="wb-earlier-phone">{t("wb.earlier.phone")}</span>
        </p>
      </div>
      <button type="button" class="btn" onClick={() => void copy()}>
        {t("wb.earlier.copy")}
      </button>
      {note && (
        <p class="wb-earlier-note" role="status">
          {note}
        </p>
      )}
    </li>
  );
}

export function EarlierConversations() {
  const folders = grants.value.filter((g) => g.repo);
  const ids = folders.map((g) => g.grant_id).join("\n");
  const [read, setRead] = useState<ReadonlyMap<string, Folder>>(new Map());
  const [round, setRound] = useState(0);

  // The shared folders are read again with the room: one may have been shared or taken back since.
  useEffect(() => {
    void refreshHands();
    return onServiceBack(() => setRound((n) => n + 1));
  }, []);

  useEffect(() => {
    let current = true;
    const list = ids === "" ? [] : ids.split("\n");
    setRead(new Map(list.map((id) => [id, { state: "reading" }])));
    for (const id of list)
      void readEarlier(id).then(
        (sessions): Folder => ({ state: "listed", sessions }),
        (e: unknown): Folder | null => {
          // The link's banner says the service is away; the list is read again when it is back.
          if (e instanceof FaceError && e.kind === "link_down") return null;
          return e instanceof FaceError && e.kind === "problem" && e.reason === "grant_required"
            ? { state: "not_shared" }
            : { state: "failed" };
        },
      ).then((f) => {
        if (current && f) setRead((m) => new Map(m).set(id, f));
      });
    return () => {
      current = false;
    };
  }, [ids, round]);

  if (folders.length === 0) return null;
  const failed = folders.some((g) => read.get(g.grant_id)?.state === "failed");
  return (
    <section class="wb-earlier" aria-label={t("wb.earlier")}>
      <h3>{t("wb.earlier")}</h3>
      {failed && (
        <p class="wb-earlier-failed" role="status">
          {t("wb.earlier.failed")}{" "}
          <button type="button" class="btn quiet" disabled={linkDown.value} onClick={() => setRound((n) => n + 1)}>
            {t("wb.earlier.again")}
          </button>
        </p>
      )}
      {folders.map((g) => {
        const f = read.get(g.grant_id);
        if (!f || f.state === "failed") return null;
        return (
          <div key={g.grant_id} class="wb-earlier-folder" data-grant={g.grant_id}>
            <h4>
              <bdi class="wb-cwd">{tilde(g.path)}</bdi>
            </h4>
            {f.state === "reading" && <p>{t("wb.earlier.reading")}</p>}
            {f.state === "not_shared" && <p>{t("wb.earlier.not_shared")}</p>}
            {f.state === "listed" && f.sessions.length === 0 && <p>{t("wb.earlier.none")}</p>}
            {f.state === "listed" && f.sessions.length > 0 && (
              <ul class="wb-list">
                {f.sessions.map((s) => (
                  <Row key={s.claude_session_id} s={s} folder={g.path} />
                ))}
              </ul>
            )}
          </div>
        );
      })}
    </section>
  );
}
