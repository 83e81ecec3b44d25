// Updates: what the package manager installed beside the running app, and the restart into it.
// The app answers the update calls in the panel only; the rooms window shows the state and sends
// the person there for the buttons.
import { useState } from "preact/hooks";
import { bridge } from "../../client/bridge";
import { FaceError } from "../../client/errors";
import type { UpdateState } from "../../client/events";
import { t, type CopyKey } from "../../copy/copy";
import type { WindowName } from "../../client/route";
import { update, updated } from "../../stores/settings";
import { Note } from "../../ui/Note";
import { InPanel } from "./InPanel";
import { Section, Switch, useNote, whenText } from "./parts";

const BUSY: Readonly<Record<string, CopyKey>> = {
  call: "settings.update.busy.call",
  recording: "settings.update.busy.recording",
  workbench: "settings.update.busy.workbench",
  hands: "settings.update.busy.hands",
};

export function busyText(reason: string): string {
  return t(BUSY[reason] ?? "settings.update.busy.other");
}

/** The sentence for the app's answer to an update call ("update_off", "update_busy:call"...). */
export function updateErrorText(e: unknown): string {
  const word = e instanceof FaceError && e.kind === "app" ? e.message : "";
  if (word === "update_off") return t("settings.update.err.off");
  if (word === "update_not_now") return t("settings.update.err.not_now");
  if (word.startsWith("update_busy:")) return busyText(word.slice("update_busy:".length));
  return t("settings.update.err.failed");
}

/** The state's sentence; null for a state that needs none beyond its buttons. */
export function updateStateText(u: UpdateState): string {
  const version = u.version ?? "";
  switch (u.state) {
    case "off":
      return t("settings.update.off");
    case "idle":
      return t("settings.update.idle");
    case "checking":
      return t("settings.update.checking");
    case "downloading":
      return t("settings.update.downloading", { version });
    case "available":
      return t("settings.update.available", { version });
    case "ready":
    case "required":
      return t("settings.update.ready", { version });
    case "installing":
      return t("settings.update.installing");
    case "failed":
      return u.why === "signature" ? t("settings.update.signature") : t("settings.update.failed");
    default:
      return t("settings.unknown");
  }
}

export function UpdatesPane({ window }: { window: WindowName }) {
  const u = update.value ?? { state: "off" as const };
  const note = updated.value;
  const [err, setErr] = useNote();
  const [asking, setAsking] = useState(false);
  const run = async (fn: () => Promise<void>) => {
    setErr(null);
    setAsking(true);
    try {
      await fn();
    } catch (e) {
      setErr(updateErrorText(e));
    }
    setAsking(false);
  };
  const panel = window === "panel";
  const ready = u.state === "ready" || u.state === "required";
  return (
    <Section id="updates" title={t("settings.updates")}>
      {note && (
        <div class="update-note">
          <p>{t("settings.update.updated", { version: note.version })}</p>
          {note.notes && <p class="notes">{note.notes}</p>}
        </div>
      )}
      <p role="status">{updateStateText(u)}</p>
      {u.state === "idle" && typeof u.checked === "number" && u.checked > 0 && (
        <p class="dim">{t("settings.update.checked", { when: whenText(u.checked) })}</p>
      )}
      {u.current && <p class="dim">{t("settings.update.current", { version: u.current })}</p>}
      {ready && u.busy && <p>{busyText(u.busy)}</p>}
      {ready &&
        (panel ? (
          <button type="button" class="btn primary" disabled={asking} onClick={() => void run(bridge.UpdateInstall)}>
            {t("settings.update.restart")}
          </button>
        ) : (
          <InPanel label={t("settings.update.restart_in_panel")} />
        ))}
      {(u.state === "idle" || u.state === "failed") &&
        (panel ? (
          <button type="button" class="btn" disabled={asking} onClick={() => void run(bridge.UpdateCheck)}>
            {t("settings.update.check")}
          </button>
        ) : (
          <InPanel label={t("settings.update.check_in_panel")} />
        ))}
      {panel && u.state !== "off" && typeof u.auto === "boolean" && (
        <Switch
          label={t("settings.update.auto")}
          checked={u.auto}
          disabled={asking}
          onChange={(on) => void run(() => bridge.UpdateAuto(on))}
        />
      )}
      <Note text={err} block />
    </Section>
  );
}
