// "Your devices": the account's devices as the cloud lists them, this computer marked (its name is
// the settings' name box, so the row does not repeat it); a device leaves the account by a held press, and removing
// this computer warns first (it signs out here and its key goes).
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../client/errors";
import { LIMITS, type DeviceRow } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { linkDown } from "../stores/link";
import { has } from "../stores/node";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { listDevices } from "./store";
import "./account.css";

const KINDS: Readonly<Record<string, CopyKey>> = {
  laptop: "key.device.kind.laptop",
  phone: "key.device.kind.phone",
  web: "key.device.kind.web",
  other: "key.device.kind.other",
};

/** When a device was last seen, in words: recent times as minutes, today's and yesterday's by
 *  the clock, older ones by the date (times and dates as the person's locale writes them). */
export function seenText(d: DeviceRow, now: Date = new Date()): string | null {
  if (d.state === "online") return t("key.device.online");
  if (!d.last_seen_at) return null;
  const at = new Date(d.last_seen_at);
  if (Number.isNaN(at.getTime())) return null;
  const ago = now.getTime() - at.getTime();
  // A clock a little ahead of this one still reads as now.
  if (ago > -60_000 && ago < 60_000) return t("key.device.seen_now");
  if (ago > 0 && ago < 3_600_000) return t("key.device.seen_minutes", { n: Math.floor(ago / 60_000) });
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  const time = at.toLocaleTimeString(undefined, { timeStyle: "short" });
  if (ago > 0 && at >= today) return t("key.device.seen_today", { time });
  if (ago > 0 && at >= yesterday) return t("key.device.seen_yesterday", { time });
  return t("key.device.seen", { when: at.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }) });
}

function Row({ d, reload }: { d: DeviceRow; reload: () => void }) {
  const [warned, setWarned] = useState(false);
  const kind = KINDS[d.kind] ? t(KINDS[d.kind]!) : t("key.unknown");
  const seen = seenText(d);
  const removable = d.can_remove !== false;
  return (
    <li data-device-id={d.device_id}>
      <p>
        {/* This computer's name is the settings' name box above the list; its row says which it is. */}
        {d.this_device ? (
          <strong>{t("key.device.this")}</strong>
        ) : (
          <>
            <strong>{d.label}</strong> <span class="dim">{kind}</span>
          </>
        )}
      </p>
      {seen && <p class="dim">{seen}</p>}
      {d.holds_key !== "unknown" && (
        <p class="dim">{d.holds_key === "yes" ? t("key.device.holds_key") : t("key.device.no_key")}</p>
      )}
      <div class="row">
        {removable && d.this_device && !warned && (
          <button type="button" class="btn quiet" onClick={() => setWarned(true)}>
            {t("key.device.remove_this")}
          </button>
        )}
        {removable && (!d.this_device || warned) && (
          <HoldButton
            method="devices.remove"
            params={{ device_id: d.device_id }}
            label={t("key.device.remove")}
            shortcut={false}
            onDone={reload}
          />
        )}
      </div>
      {warned && <p class="account-note">{t("key.device.remove_warn")}</p>}
    </li>
  );
}

export function DevicesPane() {
  const [list, setList] = useState<{ devices: DeviceRow[]; server: boolean } | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const shown = has("devices");
  useEffect(() => {
    if (!shown) return;
    let live = true;
    listDevices().then(
      (r) => live && (setList({ devices: r.devices, server: r.server_has_devices }), setErr(null)),
      (e: unknown) => live && setErr(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [shown, round]);
  if (!shown) return null;
  return (
    <section class="key-pane" aria-label={t("key.devices")}>
      <h3>{t("key.devices")}</h3>
      {!list && !err && <p class="dim">{t("key.devices_reading")}</p>}
      <Note text={err} block />
      {list && !list.server && <p class="dim">{t("key.devices_only_this")}</p>}
      {list && (
        <ul class="account-devices">
          {list.devices.map((d) => (
            <Row key={d.device_id} d={d} reload={() => setRound((n) => n + 1)} />
          ))}
        </ul>
      )}
    </section>
  );
}
