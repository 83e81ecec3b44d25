// "Your devices": the account's devices as the cloud lists them, this computer marked. This
// computer alone can be renamed here; a device leaves the account by a held press, and removing
// this computer warns first (it signs out here and its key goes).
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../client/errors";
import { LIMITS, type DeviceRow } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { linkDown } from "../stores/link";
import { has } from "../stores/node";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { listDevices, renameDevice } from "./store";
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

function Rename({ label: current, onDone }: { label: string; onDone: () => void }) {
  const field = useRef<HTMLInputElement>(null);
  const [note, setNote] = useState<string | null>(null);
  // The name as it is now, selected, so a person edits it or types over it.
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  async function save(): Promise<void> {
    const label = (field.current?.value ?? "").trim();
    if (label.length < 1 || label.length > LIMITS.DevicesRenameParams.label.max_chars) {
      setNote(t("key.device.name_bad"));
      return;
    }
    try {
      await renameDevice(label);
      onDone();
    } catch (e) {
      setNote(errorText(e));
    }
  }
  return (
    <form
      class="row"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <label class="account-field">
        <span>{t("key.device.name")}</span>
        <input ref={field} class="text-field" type="text" maxLength={LIMITS.DevicesRenameParams.label.max_chars} defaultValue={current} />
      </label>
      <button type="submit" class="btn primary" disabled={linkDown.value}>
        {t("key.device.save")}
      </button>
      <Note text={note} />
    </form>
  );
}

function Row({ d, reload }: { d: DeviceRow; reload: () => void }) {
  const [renaming, setRenaming] = useState(false);
  const [warned, setWarned] = useState(false);
  const kind = KINDS[d.kind] ? t(KINDS[d.kind]!) : t("key.unknown");
  const seen = seenText(d);
  const removable = d.can_remove !== false;
  return (
    <li data-device-id={d.device_id}>
      <p>
        <strong>{d.label}</strong> <span class="dim">{kind}</span>
        {d.this_device && <span class="dim"> · {t("key.device.this")}</span>}
      </p>
      {seen && <p class="dim">{seen}</p>}
      {d.holds_key !== "unknown" && (
        <p class="dim">{d.holds_key === "yes" ? t("key.device.holds_key") : t("key.device.no_key")}</p>
      )}
      <div class="row">
        {d.this_device && !renaming && (
          <button type="button" class="btn" onClick={() => setRenaming(true)}>
            {t("key.device.rename")}
          </button>
        )}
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
      {renaming && (
        <Rename
          label={d.label}
          onDone={() => {
            setRenaming(false);
            reload();
          }}
        />
      )}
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
