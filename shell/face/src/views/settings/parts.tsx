// The pieces every settings pane is made of: a titled section, a switch, and the one sentence a
// control leaves beside itself when its change did not work.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../client/errors";
import type { FaceError } from "../../client/errors";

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
  onChange: (on: boolean) => void;
}

export function Switch({ label, checked, disabled, onChange }: SwitchProps) {
  return (
    <label class="settings-switch">
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        aria-checked={checked}
        disabled={!!disabled}
        onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{label}</span>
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

/** A size in bytes as a person reads it ("142 MB"). */
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "?";
  if (bytes < 1000) return `${bytes} B`;
  const units = ["kB", "MB", "GB", "TB"];
  let v = bytes / 1000;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v >= 100 ? Math.round(v) : Math.round(v * 10) / 10} ${units[i]}`;
}

/** A time as the person's locale writes it; the text itself for one that does not read. */
export function whenText(at: string | number): string {
  const d = typeof at === "number" ? new Date(at * 1000) : new Date(at);
  if (Number.isNaN(d.getTime())) return String(at);
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
