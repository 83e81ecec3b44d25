// The hands cards waiting in the panel, oldest first, and the words a withdrawn card leaves where it
// was ("Approved on your phone", "The request changed, so it was withdrawn").
import { t } from "../copy/copy";
import { cards, dismissGone, gone } from "../stores/hands";
import { HandCard } from "./HandCard";

export function HandsCards() {
  const list = cards.value;
  const notes = gone.value;
  if (list.length === 0 && notes.length === 0) return null;
  return (
    <section class="hands-cards" aria-label={t("hands.card.list")}>
      {list.map((c) => (
        <HandCard key={c.card_id} card={c} />
      ))}
      {notes.map((g) => (
        <p key={g.card_id} class="hand-gone" role="status" data-card={g.card_id}>
          <span>{t(`hands.gone.${g.why}`)}</span>
          <button type="button" class="btn quiet" onClick={() => dismissGone(g.card_id)}>
            {t("hands.card.dismiss")}
          </button>
        </p>
      ))}
    </section>
  );
}
