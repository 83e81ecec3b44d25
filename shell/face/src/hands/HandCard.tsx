// One approval card of the Companion's hands: what it will do, in the words of the copy table under
// the key the daemon chose (its arguments placed as they came, as text), the item lines, a browser
// task's goal and sites, the taint and delete marks, and the time left. "Approve" is a hold button
// armed with the card's own id that sends the digest exactly as the daemon sent it; the approval
// shortcut is offered only when the card does not require a held press.
import { useEffect, useState } from "preact/hooks";
import { errorText, FaceError } from "../client/errors";
import { LIMITS, type HandsCard, type HandsCardItem } from "../contract.gen";
import { t } from "../copy/copy";
import { cardText, toolTitle } from "../copy/hands";
import { approvalRefused, decline } from "../stores/hands";
import { Note } from "../ui/Note";
import { useApproveGate } from "./approveGate";
import { GatedHold } from "./GatedHold";

export interface HandCardProps {
  card: HandsCard;
  /** Shown on the canvas: held presses only, after the canvas rule's first second. */
  canvas?: boolean;
}

const CARD_KEY = "node.hands.card.";

function itemKind(key: string): string {
  return key.startsWith(CARD_KEY) ? key.slice(CARD_KEY.length) : "";
}

/** The item lines the face has words for; a key it does not know is left out rather than guessed. */
export function itemLines(items: readonly HandsCardItem[] | undefined): Array<{ kind: string; text: string }> {
  const out: Array<{ kind: string; text: string }> = [];
  for (const it of items ?? []) {
    const text = cardText(it.copy_key, it.args);
    if (text !== null) out.push({ kind: itemKind(it.copy_key), text });
  }
  return out;
}

/** The card's sentence, or a plain one when its key is newer than this face. */
export function cardSentence(card: HandsCard): string {
  return cardText(card.copy_key, card.args) ?? t("hands.card.unknown");
}

function secondsLeft(expiresAt: string): number {
  const end = Date.parse(expiresAt);
  if (!Number.isFinite(end)) return 0;
  return Math.max(0, Math.ceil((end - Date.now()) / 1000));
}

// Ticks once a second only while the card shows and has time left.
function useSecondsLeft(expiresAt: string): number {
  const [left, setLeft] = useState(() => secondsLeft(expiresAt));
  useEffect(() => {
    setLeft(secondsLeft(expiresAt));
    if (secondsLeft(expiresAt) <= 0) return;
    const timer = setInterval(() => {
      const s = secondsLeft(expiresAt);
      setLeft(s);
      if (s <= 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [expiresAt]);
  return left;
}

export function HandCard({ card, canvas = false }: HandCardProps) {
  const left = useSecondsLeft(card.expires_at);
  const gate = useApproveGate(canvas);
  const [note, setNote] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [change, setChange] = useState("");
  const [busy, setBusy] = useState(false);
  const lines = itemLines(card.items);

  async function doDecline(withNote?: string): Promise<void> {
    setBusy(true);
    try {
      await decline(card.card_id, withNote);
    } catch (e) {
      setNote(errorText(e));
      setBusy(false);
    }
  }

  function refused(e: unknown): void {
    if (e instanceof FaceError && e.kind === "problem" && typeof e.reason === "string") approvalRefused(card.card_id, e.reason);
  }

  return (
    <article class="card hand-card" data-card={card.card_id} data-card-id={card.card_id} aria-label={toolTitle(card.tool)}>
      <header class="hand-head">
        <h3>{toolTitle(card.tool)}</h3>
        <span class="hand-left" aria-live="off">
          {left > 0 ? t("hands.card.left", { s: left }) : t("hands.card.over")}
        </span>
      </header>
      {card.delete_class && <p class="hand-delete">{t("hands.card.delete")}</p>}
      <p class="hand-sentence">{cardSentence(card)}</p>
      {card.task && (
        <div class="hand-task">
          <p>{t("hands.card.goal", { goal: card.task.goal })}</p>
          <p class="hand-sites-title">{t("hands.card.sites")}</p>
          <ul class="hand-sites">
            {card.task.sites.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ul>
        </div>
      )}
      {lines.length > 0 && (
        <ol class="hand-items">
          {lines.map((l, i) => (
            <li key={i} data-kind={l.kind}>
              {l.text}
            </li>
          ))}
        </ol>
      )}
      {card.tainted && <p class="hand-tainted">{t("hands.card.tainted")}</p>}
      <div class="hand-actions">
        <GatedHold
          gate={gate}
          method="hands.approve"
          params={{ card_id: card.card_id, digest: card.digest }}
          label={t("hands.card.approve")}
          shortcut={!card.held_required && !canvas}
          onError={refused}
        />
        <button type="button" class="btn" disabled={busy} onClick={() => void doDecline()}>
          {t("hands.card.decline")}
        </button>
        {card.kind === "checkpoint" && !asking && (
          <button type="button" class="btn quiet" disabled={busy} onClick={() => setAsking(true)}>
            {t("hands.card.ask_change")}
          </button>
        )}
      </div>
      {asking && (
        <form
          class="hand-change"
          onSubmit={(e) => {
            e.preventDefault();
            const n = change.trim();
            if (n) void doDecline(n);
          }}
        >
          <label>
            {t("hands.card.change_what")}
            <input
              type="text"
              maxLength={LIMITS.HandsDeclineParams.note.max_chars}
              value={change}
              onInput={(e) => setChange((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <button type="submit" class="btn" disabled={busy || change.trim() === ""}>
            {t("hands.card.send_change")}
          </button>
        </form>
      )}
      <Note text={note} block />
    </article>
  );
}
