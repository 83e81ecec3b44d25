// Which notices the person wants, and what the desktop lets through.
import { bridge } from "../../client/bridge";
import { FaceError } from "../../client/errors";
import type { NotifyPrefsPatch } from "../../contract.gen";
import { t, type CopyKey } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import {
  notifyMode,
  notifyPermission,
  setNotify,
  setSettings,
  shownNotify,
  shownSettings,
} from "../../stores/settings";
import { Note } from "../../ui/Note";
import { desktopPaneText, Section, Switch, useNote } from "./parts";

type NotifySwitch = Exclude<keyof NotifyPrefsPatch, "quiet_today">;

const SWITCHES: ReadonlyArray<[NotifySwitch, CopyKey]> = [
  ["draft_ready", "settings.notify.draft_ready"],
  ["task_finished", "settings.notify.task_finished"],
  ["dm", "settings.notify.dm"],
  ["calls", "settings.notify.calls"],
  ["whispers", "settings.notify.whispers"],
  ["hands", "settings.notify.hands"],
  ["workbench", "settings.notify.workbench"],
];

export function NotificationsPane() {
  const p = shownNotify.value;
  const s = shownSettings.value;
  const down = linkDown.value;
  const [note, setNote] = useNote();
  const flip = async (patch: NotifyPrefsPatch) => setNote(await setNotify(patch));
  return (
    <Section id="notify" title={t("settings.notify")}>
      {SWITCHES.map(([field, label]) => (
        // An unset switch is on: the notifier sends what the person never turned off.
        <Switch
          key={field}
          label={t(label)}
          checked={p ? p[field] !== false : false}
          disabled={down || !p}
          onChange={(on) => void flip({ [field]: on })}
        />
      ))}
      <Switch
        label={t("settings.notify.quiet_today")}
        checked={p?.quiet_today ?? false}
        disabled={down || !p}
        onChange={(on) => void flip({ quiet_today: on })}
      />
      <Switch
        label={t("settings.notify.call_dnd")}
        checked={s?.call_dnd ?? false}
        disabled={down || !s}
        onChange={async (on) => setNote(await setSettings({ call_dnd: on }))}
      />
      <Note text={note} block />
      <Permission />
    </Section>
  );
}

function Permission() {
  const word = notifyPermission.value;
  const [note, setNote] = useNote();
  const open = async () => {
    setNote(null);
    try {
      await bridge.OpenNotifySettings();
    } catch (e) {
      setNote(desktopPaneText(e));
    }
  };
  const ask = async () => {
    setNote(null);
    try {
      notifyPermission.value = await bridge.RequestNotifyPermission();
    } catch (e) {
      setNote(e as FaceError);
    }
  };
  let body = null;
  if (notifyMode.value === "face") {
    body = <p>{t("settings.notify.face")}</p>;
  } else if (word === "granted") {
    body = <p>{t("settings.notify.granted")}</p>;
  } else if (word === "denied" || word === "blocked" || word === "style_none") {
    body = (
      <>
        <p>{t("settings.notify.hidden")}</p>
        <button type="button" class="btn" onClick={() => void open()}>
          {t("settings.notify.open")}
        </button>
      </>
    );
  } else if (word === "undetermined") {
    body = (
      <button type="button" class="btn" onClick={() => void ask()}>
        {t("settings.notify.allow")}
      </button>
    );
  }
  return (
    <div class="settings-row">
      {body}
      <Note text={note} />
    </div>
  );
}
