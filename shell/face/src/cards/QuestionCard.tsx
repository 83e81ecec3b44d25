// The Companion's question while its turn runs: options as buttons (several for a "multi" card),
// typed words where the card takes them, "Not now", and a ring running down to the card's end.
// The card settles when the daemon says it was answered, dismissed or timed out; a card of another
// device's turn is drawn read-only. The ring's timer runs only while the question is open.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { faceLog } from "../client/client";
import { errorText, logWord } from "../client/errors";
import { LIMITS, type AnswerCardQuestion, type ClickKind } from "../contract.gen";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import * as node from "../stores/node";
import { clickKind } from "../ui/clickCall";
import "./cards.css";
import { decodeQuestion } from "./decode";
import { answerCard, onCardWord, type CardAnswer } from "./store";

export interface QuestionCardProps {
  turnId: string;
  card: unknown;
}

/** How long a pending card is open: the daemon's end is the time it saw the card plus this. */
export const QUESTION_OPEN_MS = 15_000;
const RING = 2 * Math.PI * 9;

type Answer = CardAnswer;

// The status only ever moves from pending to settled; of two views of a card the settled one is newer.
function newer(a: AnswerCardQuestion | undefined, b: AnswerCardQuestion | undefined): AnswerCardQuestion | undefined {
  if (!a) return b;
  if (!b) return a;
  if (a.status !== "pending" && b.status === "pending") return a;
  return b;
}

function answeredText(q: AnswerCardQuestion): string {
  if (q.label) return t("question.answered_with", { label: q.label });
  const labels = (q.chosen ?? []).map((id) => q.options.find((o) => o.id === id)?.label).filter((l): l is string => !!l);
  return labels.length > 0 ? t("question.answered_with", { label: labels.join(", ") }) : t("question.answered");
}

function Ring({ endsAt }: { endsAt: number }) {
  const [now, setNow] = useState(() => Date.now());
  const left = Math.max(0, endsAt - now);
  useEffect(() => {
    if (left <= 0) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [left <= 0]);
  const part = Math.min(1, left / QUESTION_OPEN_MS);
  return (
    <span class="qcard-ring" role="timer" aria-label={t("question.left", { n: Math.ceil(left / 1000) })}>
      <svg viewBox="0 0 24 24" aria-hidden="true">
        <circle class="qcard-ring-track" cx="12" cy="12" r="9" />
        <circle class="qcard-ring-fill" cx="12" cy="12" r="9" stroke-dasharray={RING} stroke-dashoffset={RING * (1 - part)} />
      </svg>
      <span class="qcard-ring-n" aria-hidden="true">
        {Math.ceil(left / 1000)}
      </span>
    </span>
  );
}

export function QuestionCard({ turnId, card }: QuestionCardProps) {
  const given = useMemo(() => decodeQuestion(card), [card]);
  const [heard, setHeard] = useState<AnswerCardQuestion | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [picked, setPicked] = useState<readonly string[]>([]);
  const [words, setWords] = useState("");
  const live = useRef(true);
  const cardId = given?.card_id;

  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // The daemon's later word on this card, which may come before the conversation passes it on.
  useEffect(() => {
    if (!cardId) return;
    return onCardWord((ev) => {
      if (ev.turn_id !== turnId || !ev.card || ev.card.card_id !== cardId) return;
      const q = decodeQuestion(ev.card);
      if (q) setHeard((h) => newer(h, q));
    });
  }, [turnId, cardId]);

  const q = newer(given, heard?.card_id === cardId ? heard : undefined);
  if (!q) return null;

  const pending = q.status === "pending";
  const canAnswer = pending && q.answerable !== false && node.has("answer_cards");
  const open = canAnswer && !sent;
  const endsAt = q.ends_at ? Date.parse(q.ends_at) : NaN;
  const multi = q.type === "multi";
  const disabled = busy || linkDown.value;

  async function answer(a: Answer, kind: ClickKind): Promise<void> {
    if (!q || !open) return;
    setBusy(true);
    setNote(null);
    try {
      await answerCard(turnId, q.card_id, a, kind);
      faceLog("chat.card.answer: done");
      if (live.current) setSent(true);
    } catch (e) {
      faceLog(`chat.card.answer refused: ${logWord(e)}`);
      if (live.current) setNote(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  }

  const trimmed = words.trim();
  const statusText = !pending
    ? q.status === "answered"
      ? answeredText(q)
      : q.status === "dismissed"
        ? t("question.dismissed")
        : t("question.timeout")
    : sent
      ? t("question.sent")
      : busy
        ? t("question.sending")
        : !canAnswer
          ? t("question.read_only")
          : null;

  return (
    <article class="acard qcard" data-kind="question" data-card-id={q.card_id} data-status={q.status} aria-label={t("question.label")}>
      <header class="acard-head">
        <h4 class="acard-title">{t("question.label")}</h4>
        {pending && !sent && Number.isFinite(endsAt) && <Ring endsAt={endsAt} />}
      </header>
      <p class="qcard-prompt">{q.prompt}</p>
      {open ? (
        <div class="qcard-options" role="group" aria-label={q.prompt}>
          {q.options.map((o) =>
            multi ? (
              <button
                key={o.id}
                type="button"
                class="btn qcard-option"
                aria-pressed={picked.includes(o.id)}
                disabled={disabled}
                onClick={() => setPicked((p) => (p.includes(o.id) ? p.filter((x) => x !== o.id) : [...p, o.id]))}
              >
                {o.icon && <span aria-hidden="true">{o.icon}</span>}
                {o.label}
              </button>
            ) : (
              <button
                key={o.id}
                type="button"
                class="btn qcard-option"
                disabled={disabled}
                onClick={(e) => void answer({ choice: o.id }, clickKind(e))}
              >
                {o.icon && <span aria-hidden="true">{o.icon}</span>}
                {o.label}
              </button>
            ),
          )}
        </div>
      ) : (
        <ul class="qcard-chips">
          {q.options.map((o) => (
            <li key={o.id} class="qcard-chip" data-chosen={q.chosen?.includes(o.id) ? "" : undefined}>
              {o.icon && <span aria-hidden="true">{o.icon} </span>}
              {o.label}
            </li>
          ))}
        </ul>
      )}
      {open && (
        <div class="qcard-actions">
          {multi && (
            <button
              type="button"
              class="btn primary"
              disabled={disabled || picked.length === 0}
              onClick={(e) => void answer({ selected: [...picked] }, clickKind(e))}
            >
              {t("question.send_selected")}
            </button>
          )}
          {q.free_text === true && (
            <form
              class="qcard-free"
              onSubmit={(e) => {
                e.preventDefault();
                if (trimmed) void answer({ free_text: words }, "key");
              }}
            >
              <input
                type="text"
                class="text-field qcard-input"
                aria-label={t("question.free_text")}
                placeholder={t("question.free_text")}
                maxLength={LIMITS.ChatCardAnswerParams.free_text.max_chars}
                value={words}
                disabled={disabled}
                onInput={(e) => setWords((e.currentTarget as HTMLInputElement).value)}
              />
              <button
                type="button"
                class="btn"
                disabled={disabled || !trimmed}
                onClick={(e) => void answer({ free_text: words }, clickKind(e))}
              >
                {t("question.send")}
              </button>
            </form>
          )}
          <button type="button" class="btn quiet" disabled={disabled} onClick={(e) => void answer({ dismiss: true }, clickKind(e))}>
            {t("question.dismiss")}
          </button>
        </div>
      )}
      {statusText && (
        <p class="qcard-state" role="status">
          {statusText}
        </p>
      )}
      {note && (
        <p class="acard-note" role="alert">
          {note}
        </p>
      )}
    </article>
  );
}
