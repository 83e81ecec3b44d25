// The person's settings and the app's own state beside them: what the daemon keeps (settings.get,
// notify.prefs.get, read again on every rise of the link and moved by their events) and what the
// app says on attach (update state, talk keys, notice permission, microphone). Each control sends
// one change with only its field; while it is on its way the control shows the value asked for, and
// only the answer to the newest change of a field settles it, so a slower earlier answer never
// undoes a later choice.
import { computed, signal } from "@preact/signals";
import type { NotifyPrefs, NotifyPrefsPatch, Settings, SettingsPatch } from "../contract.gen";
import { onApp } from "../client/bridge";
import { call, on } from "../client/client";
import type { FaceError } from "../client/errors";
import type { KeysStatus, MicInfo, MicLevel, UpdateState, UpdatedNote } from "../client/events";

export const settings = signal<Settings | null>(null);
export const settingsError = signal<FaceError | null>(null);
export const notifyPrefs = signal<NotifyPrefs | null>(null);
export const notifyError = signal<FaceError | null>(null);

// The app's own words, said on attach and whenever they change.
export const update = signal<UpdateState | null>(null);
export const updated = signal<UpdatedNote | null>(null);
export const keys = signal<KeysStatus | null>(null);
export const notifyPermission = signal<string | null>(null);
export const notifyMode = signal<string | null>(null);
export const mic = signal<MicInfo | null>(null);
export const micLevel = signal<MicLevel | null>(null);

/**
 * What the tray asked the settings view to open with ("sign_out" shows the sign-out sheet,
 * "updates" the update line its "Check for updates…" answers in).
 */
export const menuAsk = signal<{ word: string; n: number } | null>(null);

// The values asked for and not yet answered, by field ("hotkeys.summon", "notifications.dm").
const pendingSettings = signal<ReadonlyMap<string, unknown>>(new Map());
const pendingNotify = signal<ReadonlyMap<string, unknown>>(new Map());
const newest = new Map<string, number>();
let asks = 0;

function pathsOf(patch: Record<string, unknown>, prefix = ""): Array<[string, unknown]> {
  const out: Array<[string, unknown]> = [];
  for (const [k, v] of Object.entries(patch)) {
    // A voice is one choice, not fields to merge.
    if (v !== null && typeof v === "object" && !Array.isArray(v) && k !== "read_aloud_voice") {
      out.push(...pathsOf(v as Record<string, unknown>, prefix + k + "."));
    } else {
      out.push([prefix + k, v]);
    }
  }
  return out;
}

function withPending(base: Record<string, unknown>, pending: ReadonlyMap<string, unknown>): Record<string, unknown> {
  if (pending.size === 0) return base;
  const out: Record<string, unknown> = structuredClone(base);
  for (const [path, v] of pending) {
    const parts = path.split(".");
    let o = out;
    for (const p of parts.slice(0, -1)) {
      if (o[p] === null || typeof o[p] !== "object") o[p] = {};
      o = o[p] as Record<string, unknown>;
    }
    o[parts[parts.length - 1]!] = v;
  }
  return out;
}

/** The settings as the controls show them: the daemon's, with the changes still on their way. */
export const shownSettings = computed<Settings | null>(() => {
  const s = settings.value;
  return s ? (withPending(s as unknown as Record<string, unknown>, pendingSettings.value) as unknown as Settings) : null;
});

export const shownNotify = computed<NotifyPrefs | null>(() => {
  const n = notifyPrefs.value;
  return n ? (withPending(n as unknown as Record<string, unknown>, pendingNotify.value) as unknown as NotifyPrefs) : null;
});

async function change<R>(
  family: "settings" | "notify",
  patch: Record<string, unknown>,
  send: () => Promise<R>,
  apply: (r: R) => void,
): Promise<FaceError | null> {
  const pending = family === "settings" ? pendingSettings : pendingNotify;
  const fields = pathsOf(patch).map(([p, v]) => [family + ":" + p, p, v] as const);
  const n = ++asks;
  const next = new Map(pending.value);
  for (const [key, path, v] of fields) {
    newest.set(key, n);
    next.set(path, v);
  }
  pending.value = next;
  const mine = () => fields.some(([key]) => newest.get(key) === n);
  const settle = () => {
    const left = new Map(pending.value);
    for (const [key, path] of fields) {
      if (newest.get(key) === n) {
        newest.delete(key);
        left.delete(path);
      }
    }
    pending.value = left;
  };
  try {
    const r = await send();
    if (mine()) {
      apply(r);
      settle();
    }
    return null;
  } catch (e) {
    if (mine()) settle();
    return e as FaceError;
  }
}

/** One settings.set carrying only the fields given; the refusal, or null. */
export function setSettings(patch: SettingsPatch): Promise<FaceError | null> {
  return change(
    "settings",
    patch as Record<string, unknown>,
    () => call("settings.set", { patch }),
    (s) => {
      settings.value = s;
      settingsError.value = null;
    },
  );
}

/** One notify.prefs.set carrying only the switch given. */
export function setNotify(patch: NotifyPrefsPatch): Promise<FaceError | null> {
  return change(
    "notify",
    patch as Record<string, unknown>,
    () => call("notify.prefs.set", patch),
    (p) => {
      notifyPrefs.value = p;
      notifyError.value = null;
    },
  );
}

// Nothing before settings are first shown needs them, so the first load reads none; from then on
// every rise of the link reads them again.
let wanted = false;

/** Reads the settings now and on every rise of the link from here on (the view calls it on show). */
export function want(): Promise<void> {
  wanted = true;
  return refresh();
}

export async function refresh(): Promise<void> {
  if (!wanted) return;
  await Promise.all([
    call("settings.get", {}).then(
      (s) => {
        settings.value = s;
        settingsError.value = null;
      },
      (e: FaceError) => (settingsError.value = e),
    ),
    call("notify.prefs.get", {}).then(
      (p) => {
        notifyPrefs.value = p;
        notifyError.value = null;
      },
      (e: FaceError) => (notifyError.value = e),
    ),
  ]);
}

export function subscribe(): () => void {
  const offs = [
    on("settings.changed", (s) => {
      settings.value = s;
      settingsError.value = null;
    }),
    onApp("node:update", (u) => (update.value = u)),
    onApp("node:updated", (u) => (updated.value = u)),
    onApp("node:keys", (k) => (keys.value = k)),
    onApp("node:notify-permission", (w) => (notifyPermission.value = w)),
    onApp("node:notify-mode", (w) => (notifyMode.value = w)),
    onApp("node:mic", (m) => (mic.value = { ...m, devices: Array.isArray(m.devices) ? m.devices : [] })),
    onApp("node:mic-level", (l) => (micLevel.value = l)),
    onApp("node:menu", (w) => {
      if (w === "settings" || w === "sign_out" || w === "updates")
        menuAsk.value = { word: w, n: (menuAsk.value?.n ?? 0) + 1 };
    }),
  ];
  return () => offs.forEach((o) => o());
}

export function resetSettingsForTests(): void {
  settings.value = null;
  settingsError.value = null;
  notifyPrefs.value = null;
  notifyError.value = null;
  update.value = null;
  updated.value = null;
  keys.value = null;
  notifyPermission.value = null;
  notifyMode.value = null;
  mic.value = null;
  micLevel.value = null;
  menuAsk.value = null;
  pendingSettings.value = new Map();
  pendingNotify.value = new Map();
  newest.clear();
  wanted = false;
}
