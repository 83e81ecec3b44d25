// The pieces every settings pane is made of: a titled section, a switch, and the one sentence a
// control leaves beside itself when its change did not work.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, FaceError } from "../../client/errors";
import { t, type CopyKey } from "../../copy/copy";

export function Section({ id, title, children }: { id: string; title: string; children: ComponentChildren }) {
  return (
    <section class="card settings-pane" aria-labelledby={`settings-${id}`} data-pane={id}>
      <h3 id={`settings-${id}`}>{title}</h3>
      {children}
    </section>
  );
}

export interface SwitchProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  /** A line under the label saying what the setting does. */
  sub?: string;
  onChange: (on: boolean) => void;
}

let switches = 0;

/**
 * An on/off setting: the whole row is the label, so a press anywhere on it flips the switch. The
 * control stays a native check box with the switch role (Space flips it, the form's focus order
 * holds); the track beside the words is drawn from it, and its focus ring is the track's.
 */
export function Switch({ label, checked, disabled, sub, onChange }: SwitchProps) {
  const [id] = useState(() => `settings-switch-${++switches}`);
  return (
    <label class="settings-switch" data-on={checked ? "" : undefined}>
      <span class="settings-switch-words">
        <span id={`${id}-label`}>{label}</span>
        {sub && (
          <small id={`${id}-sub`} class="dim">
            {sub}
          </small>
        )}
      </span>
      <input
        type="checkbox"
        role="switch"
        class="settings-switch-input"
        checked={checked}
        aria-checked={checked}
        aria-labelledby={`${id}-label`}
        aria-describedby={sub ? `${id}-sub` : undefined}
        disabled={!!disabled}
        onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="settings-switch-track" aria-hidden="true" />
    </label>
  );
}

/** A note that a change sets from its refusal (or clears); it is dropped with the view. */
export function useNote(): [string | null, (e: FaceError | string | null) => void] {
  const [note, setNote] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  return [
    note,
    (e) => {
      if (!live.current) return;
      setNote(e === null ? null : typeof e === "string" ? e : errorText(e));
    },
  ];
}

const SIZE_UNITS: readonly CopyKey[] = ["settings.size.kb", "settings.size.mb", "settings.size.gb", "settings.size.tb"];

/** A size in bytes as a person reads it ("142 MB"). */
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return t("settings.unknown");
  if (bytes < 1000) return t("settings.size.bytes", { n: Math.round(bytes) });
  let v = bytes / 1000;
  let i = 0;
  while (v >= 1000 && i < SIZE_UNITS.length - 1) {
    v /= 1000;
    i++;
  }
  return t(SIZE_UNITS[i]!, { n: v >= 100 ? Math.round(v) : Math.round(v * 10) / 10 });
}

/** A time as the person's locale writes it; the text itself for one that does not read. */
export function whenText(at: string | number): string {
  const d = typeof at === "number" ? new Date(at * 1000) : new Date(at);
  if (Number.isNaN(d.getTime())) return String(at);
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

/**
 * The sentence for a refused opening of the desktop's settings window (OpenNotifySettings,
 * OpenMicSettings). The app's error is developer text, so it is only read for which case it is:
 * a desktop with no page the app knows, its settings program not installed, a program that would
 * not start, or an app built without the opener.
 */
export function desktopPaneText(e: unknown): string {
  if (!(e instanceof FaceError) || e.kind !== "app") return errorText(e);
  const m = e.message;
  if (m.startsWith("syssettings: ") && m.includes(" settings only on ")) return t("settings.desktop.no_page");
  const missing = /^syssettings: .* could not be opened: (\S+) is not installed/.exec(m);
  if (missing) {
    const program = missing[1]!;
    // A program's own name only; anything else reads the plain sentence.
    return /^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$/.test(program)
      ? t("settings.desktop.missing", { program })
      : t("settings.desktop.missing_plain");
  }
  if (m.startsWith("bridge: no settings ")) return t("settings.desktop.none");
  return t("settings.desktop.failed");
}
