// What an answer card's controls ask of the daemon: a row opened in the system browser, a
// question answered; and the daemon's later word on a card, which may come before the conversation
// passes it on. Each call names the turn, the card and how the person used the control.
import { call, on } from "../client/client";
import type { ChatCardAnswerParams, ClickKind, Events } from "../contract.gen";

/** Opens the address the daemon holds for a card's row. */
export async function openCardRow(turn_id: string, card_id: string, item: number, kind: ClickKind): Promise<void> {
  await call("card.open", { turn_id, card_id, item, click: { kind } });
}

export type CardAnswer = Pick<ChatCardAnswerParams, "choice" | "selected" | "free_text" | "dismiss">;

/** Answers a question card. */
export async function answerCard(turn_id: string, card_id: string, a: CardAnswer, kind: ClickKind): Promise<void> {
  await call("chat.card.answer", { turn_id, card_id, ...a, click: { kind } });
}

/** Calls `fn` with each later word of the daemon's on a card; returns the stop. */
export function onCardWord(fn: (ev: Events["stream.card"]) => void): () => void {
  return on("stream.card", fn);
}
