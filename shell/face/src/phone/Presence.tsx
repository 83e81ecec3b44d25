// What the paired phones see of this computer: awake or asleep, locked or not, and whether they can
// reach it at all. It never counts as the person's presence for the Companion.
import { t } from "../copy/copy";
import { presence, state } from "./store";

export function Presence() {
  const p = presence.value;
  // What a phone sees means nothing before there is a phone to see it.
  if (!p || (state.value?.paired ?? 0) === 0) return null;
  return (
    <section class="phone-presence" aria-label={t("phone.presence.title")}>
      <h3>{t("phone.presence.title")}</h3>
      <p>
        {t("phone.presence.line", {
          awake: p.awake ? t("phone.presence.awake") : t("phone.presence.asleep"),
          locked: p.locked ? t("phone.presence.locked") : t("phone.presence.unlocked"),
        })}
      </p>
      {p.active_recently && <p class="dim">{t("phone.presence.active")}</p>}
      {p.link !== "open" && <p class="dim">{t("phone.presence.closed")}</p>}
    </section>
  );
}
