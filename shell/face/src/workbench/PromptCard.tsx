// A prompt of a session's agent held for the person, as the room's "Needs you" strip and the panel's
// waiting list show it: the session, what it needs, the tool, the question and its choices, and the
// preview exactly as the daemon made it (control characters already made visible), as plain text.
// A tool or a plan is allowed by a hold armed with the prompt's own id, sending the digest as the
// event gave it; denying only reduces and is a plain button. A trust, a question or an alarm is
// answered in the terminal. When a prompt leaves, a line says why until it is dismissed; so does a
// refusal that means the prompt waits no more (expired, or answered elsewhere before this answer).
//
// This is in the panel's first load: it must not import the room (xterm stays in its chunk).
import { useEffect, useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import { FaceError } from "../client/errors";
import { LIMITS, type WbApproval } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { linkDown } from "../stores/link";
import { answered, deny, prompts } from "../stores/prompts";
import { refresh as refreshWorkbench } from "../stores/workbench";
import {
  answeredLocally,
  dismissGone,
  gone,
  refusedGone,
  sessionById,
  type GonePrompt,
  type GoneWhy,
} from "../stores/workbench";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { wbErrorText } from "./errors";
import { count } from "./format";
import { openSessionRoom } from "./store";
import "./prompt.css";

const MINUTE = 60_000;

const GONE_WORDS: Readonly<Record<GoneWhy, CopyKey>> = {
  answered_laptop: "wb.gone.answered_laptop",
  denied: "wb.gone.denied",
  answered_phone: "wb.gone.answered_phone",
  timed_out: "wb.gone.timed_out",
  approved_elsewhere: "wb.gone.approved_elsewhere",
  session_ended: "wb.gone.session_ended",
  killed: "wb.gone.killed",
  card_expired: "wb.err.card_expired",
  not_found: "wb.err.prompt_gone",
};

const promptRefusal = (e: unknown): string => wbErrorText(e, "prompt");

function sessionName(sid: string): string {
  return sessionById(sid)?.name ?? sid;
}

function leftText(expires: string, now: number): string {
  const ms = Date.parse(expires) - now;
  if (!Number.isFinite(ms)) return "";
  if (ms < MINUTE) return t("wb.prompt.left_less");
  const n = Math.floor(ms / MINUTE);
  return n === 1 ? t("wb.prompt.left_one") : t("wb.prompt.left_min", { n });
}

// The time left, drawn again each minute while the card shows (and never once it is gone).
function useMinute(expires: string): string {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const left = Date.parse(expires) - now;
    if (!Number.isFinite(left) || left <= 0) return;
    const wait = left % MINUTE || MINUTE;
    const timer = setTimeout(() => setNow(Date.now()), wait);
    return () => clearTimeout(timer);
  }, [now, expires]);
  return leftText(expires, now);
}

export interface PromptCardProps {
  approval: WbApproval;
  /** Shows the session's terminal (the room opens it; the panel opens the room). */
  onShow?: ((sid: string) => void) | undefined;
}

export function PromptCard({ approval: a, onShow }: PromptCardProps) {
  const [note, setNote] = useState<string | null>(null);
  const [denyNote, setDenyNote] = useState("");
  const [busy, setBusy] = useState(false);
  const left = useMinute(a.expires_at);
  const holds = a.needs === "permission" || a.needs === "plan";

  async function doDeny(): Promise<void> {
    setBusy(true);
    setNote(null);
    try {
      const text = denyNote.trim();
      await deny(a.pending_id, text || undefined);
      answeredLocally(a.pending_id, a.sid, "denied");
    } catch (e) {
      if (refused(e)) return;
      setNote(promptRefusal(e));
      setBusy(false);
    }
  }

  /** Follows a refusal; true when the card left with it. */
  function refused(e: unknown): boolean {
    if (!(e instanceof FaceError) || e.kind !== "problem") return false;
    // A prompt the workbench no longer holds cannot be answered: its card leaves with the words
    // of why. A changed one is read again (the list's read makes the daemon say it again).
    if (e.reason === "not_found" || e.reason === "card_expired") {
      refusedGone(a.pending_id, a.sid, e.reason);
      answered(a.pending_id);
      return true;
    }
    if (e.reason === "card_changed") void refreshWorkbench();
    return false;
  }

  // The panel opens the rooms window on this session: the room reads the sid from its navigation.
  async function openRoom(): Promise<void> {
    setNote(null);
    try {
      await openSessionRoom(a.sid);
      await bridge.OpenRooms("workbench");
    } catch (e) {
      setNote(wbErrorText(e));
    }
  }

  function show(): void {
    if (onShow) onShow(a.sid);
    else void openRoom();
  }

  const name = sessionName(a.sid);
  return (
    <article class="card wb-prompt" data-pending={a.pending_id} data-needs={a.needs} aria-label={name}>
      <header class="hand-head">
        <h3>
          <bdi>{name}</bdi> {t(`wb.needs.${a.needs}` as CopyKey)}
        </h3>
        {left && <span class="wb-left">{left}</span>}
      </header>
      {a.tool_name && (
        <p class="prompt-tool">
          <bdi>{t("wb.prompt.tool", { tool: a.tool_name })}</bdi>
        </p>
      )}
      {a.sandbox_off && <p class="hand-delete">{t("wb.prompt.sandbox_off")}</p>}
      {a.title && (
        <p class="wb-prompt-title">
          <bdi>{a.title}</bdi>
        </p>
      )}
      {a.choices && a.choices.length > 0 && (
        <ol class="wb-choices">
          {a.choices.map((c) => (
            <li key={c.n} value={c.n}>
              <bdi>{c.label}</bdi>
              {c.detail && (
                <>
                  {" "}
                  <bdi class="wb-choice-detail">{c.detail}</bdi>
                </>
              )}
            </li>
          ))}
        </ol>
      )}
      <figure class="prompt-preview">
        <figcaption>{t("wb.prompt.from_terminal")}</figcaption>
        <pre>
          <bdi>{a.preview}</bdi>
        </pre>
        {a.more !== undefined && a.more > 0 && <p class="prompt-more">{t("wb.prompt.more", { n: count(a.more) })}</p>}
      </figure>
      {holds ? (
        <div class="hand-actions">
          <HoldButton
            method="wb.approve"
            params={{ pending_id: a.pending_id, digest: a.digest }}
            label={t("wb.prompt.allow")}
            shortcut
            onDone={() => {
              answeredLocally(a.pending_id, a.sid, "answered_laptop");
              answered(a.pending_id);
            }}
            onError={refused}
            refusal={promptRefusal}
          />
          <label class="wb-deny-note">
            <span>{t("wb.prompt.deny_note")}</span>
            <input type="text" value={denyNote} maxLength={LIMITS.WbDenyParams.note.max_chars} onInput={(e) => setDenyNote(e.currentTarget.value)} />
          </label>
          <button type="button" class="btn" disabled={busy || linkDown.value} onClick={() => void doDeny()}>
            {t("wb.prompt.deny")}
          </button>
        </div>
      ) : (
        <div class="hand-actions">
          <p class="wb-in-terminal">{t("wb.prompt.in_terminal")}</p>
          <button type="button" class="btn" onClick={show}>
            {t("wb.prompt.show")}
          </button>
        </div>
      )}
      <Note text={note} block />
    </article>
  );
}

function GoneLine({ g }: { g: GonePrompt }) {
  return (
    <li class="wb-gone" data-pending={g.pending_id}>
      <span role="status">
        <bdi>{sessionName(g.sid)}</bdi>: {t(GONE_WORDS[g.why])}
      </span>{" "}
      <button type="button" class="btn quiet" onClick={() => dismissGone(g.pending_id)}>
        {t("wb.prompt.dismiss")}
      </button>
    </li>
  );
}

/** Every held prompt, then the lines of those that left. */
export function PromptList({ onShow }: { onShow?: ((sid: string) => void) | undefined }) {
  const list = prompts.value;
  const left = gone.value.filter((g) => !list.some((p) => p.pending_id === g.pending_id));
  if (list.length === 0 && left.length === 0) return null;
  return (
    <section class="wb-needs" aria-label={t("wb.needs")}>
      {list.map((a) => (
        <PromptCard key={a.pending_id} approval={a} onShow={onShow} />
      ))}
      {left.length > 0 && (
        <ul class="wb-gone-list">
          {left.map((g) => (
            <GoneLine key={g.pending_id} g={g} />
          ))}
        </ul>
      )}
    </section>
  );
}
