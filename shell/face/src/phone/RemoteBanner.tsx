// Said in the rooms window and the panel while a phone is connected to this computer's sessions:
// which phone, and whether it can type or only watch. It cannot be dismissed; it goes when the
// phone goes. A phone connected before this page started is known only by the workbench's count.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { call, on, onLinkUp } from "../client/client";
import type { WbDevice } from "../contract.gen";
import { t } from "../copy/copy";
import { link } from "../stores/link";
import { has } from "../stores/node";
import { named } from "../ui/Named";
import "./banner.css";

const attached = signal<ReadonlyMap<string, WbDevice>>(new Map());
/** Phones the workbench counts as connected. */
const counted = signal(0);

async function readCount(): Promise<void> {
  if (!has("workbench")) return;
  try {
    const s = await call("wb.state", {});
    counted.value = s.remote_attached;
    if (s.remote_attached === 0) attached.value = new Map();
  } catch {
    // The banner keeps what the events said.
  }
}

/** For tests: no phone known. */
export function resetBannerForTests(): void {
  attached.value = new Map();
  counted.value = 0;
}

export function RemoteBanner() {
  useEffect(() => {
    const stops = [
      on("wb.remote.attached", (d) => {
        const next = new Map(attached.value);
        next.set(d.device.device_id, d.device);
        attached.value = next;
      }),
      on("wb.remote.detached", (d) => {
        if (attached.value.has(d.device_id)) {
          const next = new Map(attached.value);
          next.delete(d.device_id);
          attached.value = next;
        }
        // Another phone may still be connected, one this page never heard attach.
        void readCount();
      }),
      onLinkUp(() => void readCount()),
    ];
    if (link.value === "up") void readCount();
    return () => stops.forEach((s) => s());
  }, []);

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
