// Said in the rooms window (a banner) and the panel (a chip) while a phone is connected to this computer's sessions:
// which phone, and whether it can type or only watch. It cannot be dismissed; it goes when the
// phone goes. A phone connected before this page started is known only by the workbench's count.
import { useEffect } from "preact/hooks";
import { bridge } from "../client/bridge";
import { t } from "../copy/copy";
import { named } from "../ui/Named";
import { attached, counted, watchPhones } from "./banner";
import "./banner.css";

export { resetBannerForTests } from "./banner";

export function RemoteBanner() {
  useEffect(watchPhones, []);

  const devices = [...attached.value.values()];
  if (devices.length === 0 && counted.value === 0) return null;
  return (
    <div class="remote-banner" role="status">
      {devices.length === 0 ? (
        <p>{t("phone.banner.some")}</p>
      ) : (
        devices.map((d) => (
          <p key={d.device_id}>{named(d.drive ? "phone.banner.drive" : "phone.banner.watch", d.label)}</p>
        ))
      )}
    </div>
  );
}

/** The panel's chip while a phone is connected: which phone, in a few words, opening the phone room. */
export function RemoteChip() {
  useEffect(watchPhones, []);

  const devices = [...attached.value.values()];
  if (devices.length === 0 && counted.value === 0) return null;
  const one = devices.length === 1 ? devices[0] : undefined;
  const key = one ? (one.drive ? "phone.chip.drive" : "phone.chip.watch") : "phone.chip.some";
  const state = t(key, { label: one?.label ?? "" });
  return (
    <button
      type="button"
      class="chip-btn"
      data-tone="warn"
      title={state}
      aria-label={t("phone.chip.label", { state })}
      onClick={() => void bridge.OpenRooms("phone").catch(() => {})}
    >
      {one ? named(key, one.label) : state}
    </button>
  );
}
