// Phone use and the switches beside it: whether the paired phones may use this computer at all,
// remote access paused and resumed, typing while the screen is locked, telling the Companion when
// the person is away, and auto mode for the Companion's sessions. Each widens only by a hold, named
// with its row so that four holds of the same words are told apart.
import { t } from "../copy/copy";
import { HoldButton } from "../ui/HoldButton";
import { autoModeOff, awayHintOff, disable, lockDriveOff, noteResumed, patchState as patch, readState, state } from "./store";
import { Switch } from "./Switch";
import { holdOnName, refusalFor } from "./words";

export function PhoneUse() {
  const s = state.value;
  if (!s) return null;
  // A pause is news only where a phone could use this computer: phone use on, a phone paired.
  // (Turning phone use on lifts a pause anyway.)
  const paired = s.paired > 0;
  const paused = s.paused === true && s.enabled && paired;
  return (
    <section class="phone-use" aria-label={t("phone.use.title")}>
      <h3>{t("phone.use.title")}</h3>
      <Switch
        label={t("phone.use.enable")}
        on={s.enabled}
        hold={
          <HoldButton
            method="wb.enable"
            params={{}}
            label={t("phone.use.hold_on")}
            name={holdOnName("phone.use.enable")}
            shortcut={false}
            refusal={refusalFor("wb.enable")}
            onDone={(r) => {
              // Turning phone use on also lifts a pause.
              patch({ enabled: r.enabled });
              void readState();
            }}
          />
        }
        turnOff={disable}
        refused={refusalFor("wb.disable")}
      />
      {paused && (
        <div class="phone-paused" role="group" aria-label={t("phone.use.paused")}>
          <p role="status">{t("phone.use.paused")}</p>
          <HoldButton
            method="wb.resume"
            params={{}}
            label={t("phone.use.hold_resume")}
            shortcut={false}
            refusal={refusalFor("wb.resume")}
            onDone={(r) => noteResumed(r.paused)}
          />
        </div>
      )}
      {s.enabled && paired && s.relay !== "open" && (
        <p class="dim">{s.relay === "connecting" ? t("phone.use.relay_connecting") : t("phone.use.relay_off")}</p>
      )}
      <Switch
        label={t("phone.use.lock")}
        on={s.drive_while_locked}
        hold={
          <HoldButton
            method="wb.lockpolicy.set"
            params={{ drive_while_locked: true }}
            label={t("phone.use.hold_on")}
            name={holdOnName("phone.use.lock")}
            shortcut={false}
            refusal={refusalFor("wb.lockpolicy.set")}
            onDone={(r) => patch({ drive_while_locked: r.drive_while_locked })}
          />
        }
        turnOff={lockDriveOff}
        refused={refusalFor("wb.lockpolicy.set")}
      />
      <Switch
        label={t("phone.use.away")}
        on={s.away_hint === true}
        hold={
          <HoldButton
            method="wb.awayhint.set"
            params={{ away_hint: true }}
            label={t("phone.use.hold_on")}
            name={holdOnName("phone.use.away")}
            shortcut={false}
            refusal={refusalFor("wb.awayhint.set")}
            onDone={(r) => patch({ away_hint: r.away_hint })}
          />
        }
        turnOff={awayHintOff}
        refused={refusalFor("wb.awayhint.set")}
      />
      <Switch
        label={t("phone.use.auto")}
        on={s.auto_mode === true}
        hold={
          <HoldButton
            method="wb.automode.set"
            params={{ auto_mode: true }}
            label={t("phone.use.hold_on")}
            name={holdOnName("phone.use.auto")}
            shortcut={false}
            refusal={refusalFor("wb.automode.set")}
            onDone={(r) => patch({ auto_mode: r.auto_mode })}
          />
        }
        turnOff={autoModeOff}
        refused={refusalFor("wb.automode.set")}
      />
    </section>
  );
}
