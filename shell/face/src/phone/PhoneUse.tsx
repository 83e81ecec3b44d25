// Phone use and the switches beside it: whether the paired phones may use this computer at all,
// remote access paused and resumed, typing while the screen is locked, telling the Companion when
// the person is away, and auto mode for the Companion's sessions. Each widens only by a hold.
import { call } from "../client/client";
import { t } from "../copy/copy";
import { HoldButton } from "../ui/HoldButton";
import { readState, state } from "./store";
import { Switch } from "./Switch";
import { refusalFor } from "./words";

function patch(p: Partial<NonNullable<typeof state.value>>): void {
  const s = state.value;
  if (s) state.value = { ...s, ...p };
}

export function PhoneUse() {
  const s = state.value;
  if (!s) return null;
  const paused = s.paused === true;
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
            shortcut={false}
            refusal={refusalFor("wb.enable")}
            onDone={(r) => {
              // Turning phone use on also lifts a pause.
              patch({ enabled: r.enabled });
              void readState();
            }}
          />
        }
        turnOff={async () => {
          const r = await call("wb.disable", {});
          patch({ enabled: r.enabled });
        }}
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
            onDone={(r) => {
              const next = { ...s, paused: r.paused };
              delete next.pause_reason;
              state.value = next;
            }}
          />
        </div>
      )}
      {s.enabled && s.paired > 0 && s.relay !== "open" && (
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
            shortcut={false}
            refusal={refusalFor("wb.lockpolicy.set")}
            onDone={(r) => patch({ drive_while_locked: r.drive_while_locked })}
          />
        }
        turnOff={async () => {
          const r = await call("wb.lockpolicy.set", { drive_while_locked: false });
          patch({ drive_while_locked: r.drive_while_locked });
        }}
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
            shortcut={false}
            refusal={refusalFor("wb.awayhint.set")}
            onDone={(r) => patch({ away_hint: r.away_hint })}
          />
        }
        turnOff={async () => {
          const r = await call("wb.awayhint.set", { away_hint: false });
          patch({ away_hint: r.away_hint });
        }}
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
            shortcut={false}
            refusal={refusalFor("wb.automode.set")}
            onDone={(r) => patch({ auto_mode: r.auto_mode })}
          />
        }
        turnOff={async () => {
          const r = await call("wb.automode.set", { auto_mode: false });
          patch({ auto_mode: r.auto_mode });
        }}
        refused={refusalFor("wb.automode.set")}
      />
    </section>
  );
}
