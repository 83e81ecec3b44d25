// One exchange: what the person said, and the Companion's reply as it streams and once it is done.
// While it streams the reply is plain text bound to its own signal (each chunk is one text change);
// finished, it is drawn from its Markdown.
import { AnswerCards } from "../cards/AnswerCards";
import { QuestionCard } from "../cards/QuestionCard";
import { ReadAloud } from "../cards/ReadAloud";
import { reasonText } from "../client/errors";
import type { ToolCall } from "../contract.gen";
import { t } from "../copy/copy";
import { isOpen, type ChatTurn, type TurnLive } from "../stores/chat";
import { LiveText } from "./LiveText";
import { Markdown } from "./Markdown";

// The gateway's stage names that have words of their own; any other reads as work going on.
export function progressText(p: NonNullable<TurnLive["progress"]>): string {
  if (p.tool) {
    if (/search/i.test(p.tool)) return t("chat.searching");
    return t("chat.using_tool", { tool: p.tool });
  }
  return t("chat.thinking");
}

export function ToolChip({ tool }: { tool: ToolCall }) {
  const label =
    tool.status === "executing"
      ? t("chat.tool_executing", { name: tool.name })
      : tool.status === "error"
        ? t("chat.tool_error", { name: tool.name })
        : t("chat.tool_done", { name: tool.name });
  const detail = tool.status === "error" ? (tool.error ?? tool.summary) : tool.summary;
  return (
    <li class="tool-chip" data-status={tool.status}>
      <span class="tool-name">{label}</span>
      {detail && <span class="tool-summary">{detail}</span>}
    </li>
  );
}

function cardId(c: unknown): string | null {
  if (c === null || typeof c !== "object") return null;
  const id = (c as Record<string, unknown>)["card_id"];
  return typeof id === "string" ? id : null;
}

export function TurnView({ turn }: { turn: ChatTurn }) {
  const l = turn.live.value;
  const open = isOpen(l.state);
  const questionIds = new Set(l.questions.map(cardId));
  // A question the stream brought is drawn live; the same card in the answer's cards is not drawn twice.
  const cards = l.cards.filter((c) => !questionIds.has(cardId(c)));
  return (
    <article class="turn" data-turn={turn.id} data-turn-id={turn.id} data-state={l.state} data-origin={turn.origin}>
      {turn.origin === "elsewhere" && <p class="turn-origin">{t("chat.elsewhere")}</p>}
      {turn.user_text !== undefined && (
        <div class="msg msg-you">
          <span class="visually-hidden">{t("chat.you")}: </span>
          <p class="msg-text">{turn.user_text}</p>
        </div>
      )}
      <div class="msg msg-companion">
        <span class="visually-hidden">{t("chat.companion")}: </span>
        {l.state === "queued" && <p class="turn-note">{t("chat.queued")}</p>}
        {l.tools.length > 0 && (
          <ul class="tool-chips" aria-label={t("chat.how")}>
            {l.tools.map((tool, i) => (
              <ToolChip key={`${tool.name}-${i}`} tool={tool} />
            ))}
          </ul>
        )}
        {open && l.progress && (
          <p class="turn-progress" role="status">
            {progressText(l.progress)}
          </p>
        )}
        {open ? (
          <LiveText turn={turn} class="reply-live" />
        ) : (
          <Markdown text={turn.reply.value} />
        )}
        {l.questions.map((q) => (
          <QuestionCard key={cardId(q) ?? ""} turnId={turn.id} card={q} />
        ))}
        {l.state === "aborted" && <p class="turn-note">{t("chat.stopped")}</p>}
        {l.state === "failed" && l.problem && (
          <p class="turn-error" role="alert">
            {reasonText(l.problem.reason, l.problem.args)}
          </p>
        )}
        {l.model_notice && <p class="turn-notice">{l.model_notice}</p>}
        {!open && (
          <>
            <AnswerCards turnId={turn.id} cards={cards} />
            {l.thinking && (
              <details class="turn-thinking">
                <summary>{t("chat.how")}</summary>
                <p class="thinking-text">{l.thinking}</p>
              </details>
            )}
            {(l.state === "complete" || l.state === "aborted") && turn.reply.value !== "" && (
              <ReadAloud turnId={turn.id} />
            )}
          </>
        )}
      </div>
    </article>
  );
}
