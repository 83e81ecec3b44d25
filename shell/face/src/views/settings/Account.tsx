// The account: who is signed in, the way out, the account key and the devices (the account's own
// panes), and the name this computer has in the person's device list.
import { useEffect, useState } from "preact/hooks";
import { DevicesPane } from "../../account/DevicesPane";
import { listDevices } from "../../account/store";
import { KeyPane } from "../../account/KeyPane";
import { SignOutSheet } from "../../account/SignOutSheet";
import { t } from "../../copy/copy";
import { linkDown } from "../../stores/link";
import { has } from "../../stores/node";
import { setSettings, shownSettings } from "../../stores/settings";
import { status } from "../../stores/status";
import { Note } from "../../ui/Note";
import { Section, useNote } from "./parts";
import { LIMITS } from "../../contract.gen";


export function AccountPane({ signOut, onSignOutClosed }: { signOut: boolean; onSignOutClosed: () => void }) {
  const s = status.value;
  const signedIn = s?.auth.state === "signed_in";
  const name = s?.auth.atom?.name ?? "";
  const [sheet, setSheet] = useState(signOut);
  useEffect(() => {
    if (signOut) setSheet(true);
  }, [signOut]);
  const close = () => {
    setSheet(false);
    onSignOutClosed();
  };
  return (
    <Section id="account" title={t("settings.account")}>
      <p>{signedIn && name ? t("settings.account_name", { name }) : t("settings.signed_out")}</p>
      {signedIn && (
        <button type="button" class="btn" onClick={() => setSheet(true)}>
          {t("settings.sign_out")}
        </button>
      )}
      {sheet && <SignOutSheet onClose={close} />}
      {has("keys") && <KeyPane />}
      {has("devices") && <DevicesPane />}
      <DeviceLabel />
    </Section>
  );
}

// The name this computer goes by in the account's device list, for a box with no name of its own.
function useListedName(): string {
  const [listed, setListed] = useState("");
  useEffect(() => {
    if (!has("devices") || status.value?.auth.state !== "signed_in") return;
    let live = true;
    listDevices().then(
      (r) => live && setListed(r.devices.find((d) => d.this_device)?.label ?? ""),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return listed;
}

function DeviceLabel() {
  const listed = useListedName();
  // The box holds the name this computer has: the one chosen here, else the one the list shows.
  const stored = (shownSettings.value?.device_label ?? "") || listed;
  const [text, setText] = useState(stored);
  const [dirty, setDirty] = useState(false);
  const [note, setNote] = useNote();
  useEffect(() => {
    if (!dirty) setText(stored);
  }, [stored, dirty]);
  async function save(e: Event) {
    e.preventDefault();
    const v = text.trim();
    if (v.length < 1 || [...v].length > LIMITS.DevicesRenameParams.label.max_chars) {
      setNote(t("settings.device_label_bad"));
      return;
    }
    setNote(null);
    const err = await setSettings({ device_label: v });
    setNote(err);
    if (!err) setDirty(false);
  }
  return (
    <form class="settings-row" onSubmit={(e) => void save(e)}>
      <label>
        <span>{t("settings.device_label")}</span>
        <input
          type="text"
          maxLength={LIMITS.DevicesRenameParams.label.max_chars}
          value={text}
          disabled={linkDown.value}
          onInput={(e) => {
            setText((e.currentTarget as HTMLInputElement).value);
            setDirty(true);
          }}
        />
      </label>
      <button type="submit" class="btn" disabled={linkDown.value || !dirty}>
        {t("settings.save")}
      </button>
      <Note text={note} />
    </form>
  );
}
