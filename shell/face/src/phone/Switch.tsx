// One switch of the phone room: what it lets happen, whether it is on, and the way to change it. A
// switch that widens what a phone or the Companion may do turns on only by a hold (its button is
// given, since each is its own witnessed call); turning it off only narrows, so a click does it.
import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { useClickCall } from "../ui/clickCall";
import { Note } from "../ui/Note";

export interface SwitchProps {
  label: string;
  on: boolean;
  /** The hold that turns it on (shown while off). */
  hold: ComponentChildren;
  /** Turns it off (shown while on); the refusal's sentence comes from `refused`. */
  turnOff: () => Promise<unknown>;
  refused: (e: unknown) => string;
}

export function Switch({ label, on, hold, turnOff, refused }: SwitchProps) {
  const id = useId();
  const { note, busy, run } = useClickCall();
  return (
    <div class="phone-switch" role="group" aria-labelledby={id} data-on={on ? "" : undefined}>
      <span id={id} class="phone-switch-label">
        {label}
      </span>
      <span class="phone-switch-state">{on ? t("phone.use.on") : t("phone.use.off")}</span>
      <span class="phone-switch-act">
        {on ? (
          <button
            type="button"
            class="btn"
            disabled={busy || linkDown.value}
            onClick={() => void run(turnOff, refused)}
          >
            {t("phone.use.turn_off")}
          </button>
        ) : (
          hold
        )}
      </span>
      <Note text={note} />
    </div>
  );
}

