// The paired phones: each with its platform, when it was paired, what it may do and when it was
// last connected. A pairing runs out after 30 days unless kept at this computer: in its last seven
// days a hold keeps it. Removing a phone only narrows, so it asks once and needs no hold.
import { useState } from "preact/hooks";
import type { WbDevice } from "../contract.gen";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { useClickCall } from "../ui/clickCall";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { named } from "../ui/Named";
import { devices, revokeDevice } from "./store";
import { day, refusalFor, when } from "./words";
import { RowList } from "./RowList";

/** The pairing's last days, in which the room asks to keep it. */
export const RECONFIRM_WINDOW_MS = 7 * 24 * 3600 * 1000;

function DeviceRow({ d }: { d: WbDevice }) {
  const [asking, setAsking] = useState(false);
  const { note, busy, run } = useClickCall();
  const now = Date.now();
  const ends = Date.parse(d.expires_at);
  const soon = Number.isFinite(ends) && ends - now <= RECONFIRM_WINDOW_MS;
  const down = linkDown.value;

  function replace(next: WbDevice): void {
    devices.value = devices.value.map((x) => (x.device_id === next.device_id ? next : x));
  }

  return (
    <li class="card phone-device" data-device={d.device_id}>
      <p class="phone-device-name">
        <bdi>{d.label}</bdi>
      </p>
      <p class="dim">
        {d.platform === "android" ? t("phone.devices.android") : t("phone.devices.ios")}
        {" · "}
        {t("phone.devices.paired", { date: day(d.paired_at, now) })}
      </p>
      <p>{d.drive ? t("phone.devices.drive") : t("phone.devices.watch")}</p>
      <p class="dim">
        {d.last_attach_at ? t("phone.devices.seen", { when: when(d.last_attach_at, now) }) : t("phone.devices.never")}
      </p>
      {soon && (
        <div class="row">
          <span>{ends <= now ? t("phone.devices.expired") : t("phone.devices.confirm_by", { date: day(d.expires_at, now) })}</span>
          <HoldButton
            method="wb.devices.reconfirm"
            params={{ device_id: d.device_id }}
            label={t("phone.devices.keep")}
            shortcut={false}
            refusal={refusalFor("wb.devices.reconfirm")}
            onDone={(r) => replace(r.device)}
          />
        </div>
      )}
      {!asking ? (
        <div class="row">
          <button type="button" class="btn quiet" disabled={down} onClick={() => setAsking(true)}>
            {t("phone.devices.remove")}
          </button>
        </div>
      ) : (
        <div class="phone-ask" role="group" aria-label={t("phone.devices.remove")}>
          <p>{named("phone.devices.remove_ask", d.label)}</p>
          <div class="row">
            <button
              type="button"
              class="btn primary"
              disabled={busy || down}
              onClick={() =>
                void run(
                  () => revokeDevice(d.device_id),
                  refusalFor("wb.devices.revoke"),
                )
              }
            >
              {t("phone.devices.remove_yes")}
            </button>
            <button type="button" class="btn quiet" disabled={busy} onClick={() => setAsking(false)}>
              {t("phone.devices.remove_no")}
            </button>
          </div>
        </div>
      )}
      <Note text={note} block />
    </li>
  );
}

export function Devices() {
  const list = devices.value;
  return (
    <section class="phone-devices" aria-label={t("phone.devices.title")}>
      <h3>{t("phone.devices.title")}</h3>
      <RowList items={list} none="phone.devices.none" cls="phone-device-list" row={(d) => <DeviceRow key={d.device_id} d={d} />} />
    </section>
  );
}
