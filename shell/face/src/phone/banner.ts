// The phone banner's store: which phones are connected to this computer's sessions now, as the
// workbench's events and its count say. Small and apart from the room's store, since the banner is
// in every window's first load.
import { signal } from "@preact/signals";
import { call, on, onLinkUp } from "../client/client";
import type { WbDevice } from "../contract.gen";
import { link } from "../stores/link";
import { has } from "../stores/node";

export const attached = signal<ReadonlyMap<string, WbDevice>>(new Map());
/** Phones the workbench counts as connected (a phone connected before this page started is known
 *  only by the count). */
export const counted = signal(0);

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

/** Listens while the banner is shown, and reads the count now and on each rise of the link. */
export function watchPhones(): () => void {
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
}

/** For tests: no phone known. */
export function resetBannerForTests(): void {
  attached.value = new Map();
  counted.value = 0;
}
