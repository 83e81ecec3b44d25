// Starting Quivlets when the person logs in: the app's own login item, switched there.
import { bridge } from "../../client/bridge";
import type { FaceError } from "../../client/errors";
import { t, type CopyKey } from "../../copy/copy";
import { Note } from "../../ui/Note";
import { login } from "./paneStore";
import { Section, Switch, useNote } from "./parts";

const LOGIN_WORDS: Readonly<Record<string, CopyKey>> = {
  enabled: "settings.login.enabled",
  not_registered: "settings.login.not_registered",
  not_found: "settings.login.not_found",
  requires_approval: "settings.login.requires_approval",
  unsupported: "settings.login.unsupported",
};

export function loginText(word: string): string {
  const k = LOGIN_WORDS[word];
  return k ? t(k) : t("settings.unknown");
}

let loginAsks = 0;

export function LoginPane() {
  const word = login.value;
  const [note, setNote] = useNote();
  const set = async (on: boolean) => {
    const n = ++loginAsks;
    setNote(null);
    try {
      const w = await bridge.SetLoginItem(on);
      if (n === loginAsks) login.value = w;
    } catch (e) {
      if (n === loginAsks) setNote(e as FaceError);
    }
  };
  return (
    <Section id="login" title={t("settings.login")}>
      <Switch
        label={t("settings.login")}
        sub={t("settings.login.sub")}
        checked={word === "enabled" || word === "requires_approval"}
        disabled={word === null || word === "unsupported"}
        onChange={(on) => void set(on)}
      />
      {word !== null && <p role="status">{loginText(word)}</p>}
      <Note text={note} block />
    </Section>
  );
}
