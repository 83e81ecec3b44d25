// Said in the rooms window and the panel while a phone is connected to this computer's sessions:
// which phone, and whether it can type or only watch. It cannot be dismissed; it goes when the
// phone goes. A phone connected before this page started is known only by the workbench's count.
import { useEffect } from "preact/hooks";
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
