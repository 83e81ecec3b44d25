// What the settings panes read when the view is shown, beside the entry's settings store: the wake
// phrase, the messaging apps, start at login and the microphones, which the list's lines say. The
// view reads them on show and on every rise of the link, and follows their events while it is
// shown. The voice mode and its local model are the Talk pane's alone, read while it is shown.
import { signal, type Signal } from "@preact/signals";
import { bridge } from "../../client/bridge";
import { call, on, onLinkUp } from "../../client/client";
import type { FaceError } from "../../client/errors";
import type { CommsState, DiagLogsTailParamsLevel, Events, Methods, ModelStatus, SpeechVoice, TalkMode, VoiceMode, WakeSetParams, WakeState } from "../../contract.gen";
import { has } from "../../stores/node";
import { mic, settings } from "../../stores/settings";

export const talkMode = signal<TalkMode | null>(null);
export const talkModeError = signal<FaceError | null>(null);
export const wake = signal<WakeState | null>(null);
export const wakeError = signal<FaceError | null>(null);
export const comms = signal<CommsState | null>(null);
export const commsError = signal<FaceError | null>(null);
export const login = signal<string | null>(null);

// Each event is newer than any read still on its way.
const seen = { talk: 0, wake: 0, comms: 0 };

async function read<T>(
  key: keyof typeof seen,
  get: () => Promise<T>,
  ok: (v: T) => void,
  bad: (e: FaceError) => void,
): Promise<void> {
  const at = seen[key];
  try {
    const v = await get();
    if (at === seen[key]) ok(v);
  } catch (e) {
    if (at === seen[key]) bad(e as FaceError);
  }
}

// A pane's state read into its signal: the answer clears the pane's error, a refusal sets it.
type PaneRead = "talk.mode.get" | "wake.get" | "comms.get";
function readInto<M extends PaneRead>(
  key: keyof typeof seen,
  method: M,
  value: Signal<Methods[M]["result"] | null>,
  error: Signal<FaceError | null>,
): Promise<void> {
  return read(
    key,
    () => call(method, {} as Methods[M]["params"]),
    (v) => {
      value.value = v;
      error.value = null;
    },
    (e) => (error.value = e),
  );
}

export function setModel(m: ModelStatus): void {
  seen.talk += 1;
  const cur = talkMode.value;
  talkMode.value = { mode: cur?.mode ?? "sarvam", local_model: m };
}

export function readPanes(): Promise<unknown> {
  const reads: Array<Promise<unknown>> = [
    bridge.LoginState().then(
      (w) => (login.value = w),
      () => (login.value = "unsupported"),
    ),
    // The list says which microphone talk uses before the pane is opened.
    bridge.MicInfo().then(
      (m) => (mic.value = { ...m, devices: Array.isArray(m.devices) ? m.devices : [] }),
      () => {},
    ),
  ];
  if (has("wake"))
    reads.push(readInto("wake", "wake.get", wake, wakeError));
  if (has("comms"))
    reads.push(readInto("comms", "comms.get", comms, commsError));
  return Promise.all(reads);
}

/** The voice mode and its local model, which only the Talk pane shows: read when it is shown and
 *  again on every rise of the link while it is. */
export function watchTalkMode(): () => void {
  const readMode = () => void readInto("talk", "talk.mode.get", talkMode, talkModeError);
  readMode();
  return onLinkUp(readMode);
}

export function subscribePanes(): () => void {
  const offs = [
    on("talk.model", setModel),
    on("wake.state", (w) => {
      seen.wake += 1;
      wake.value = w;
      wakeError.value = null;
    }),
    on("comms.state", (c) => {
      seen.comms += 1;
      comms.value = c;
      commsError.value = null;
    }),
    on("comms.updated", () => {
      if (has("comms"))
        void read(
          "comms",
          () => call("comms.get", {}),
          (v) => (comms.value = v),
          () => {},
        );
    }),
    onLinkUp(() => void readPanes()),
  ];
  return () => offs.forEach((o) => o());
}

// ---- What the panes' controls do. A choice made twice in a row answers only for the last ask: an
// earlier answer comes back "stale", an earlier refusal "overtaken", and neither changes anything.
export type Asked = "done" | "stale" | "overtaken";

const asks = { read: 0, mode: 0, wake: 0 };

async function latest<T>(key: keyof typeof asks, run: () => Promise<T>, apply: (v: T) => void): Promise<Asked> {
  const n = ++asks[key];
  try {
    const v = await run();
    if (n !== asks[key]) return "stale";
    apply(v);
    return "done";
  } catch (e) {
    if (n !== asks[key]) return "overtaken";
    throw e;
  }
}

/** Read-aloud on or off; the settings follow the answer. */
export function setReadAloud(enabled: boolean): Promise<Asked> {
  return latest("read", () => call("speak.set", { enabled }), (r) => {
    if (settings.value) settings.value = { ...settings.value, read_aloud: r.enabled };
  });
}

/** Reads a sample in the voice chosen. */
export function previewVoice(voice: SpeechVoice): Promise<unknown> {
  return call("speak.preview", { voice });
}

/** The voice mode talk uses; the pane's mode and the settings follow the answer. */
export function setVoiceMode(mode: VoiceMode): Promise<Asked> {
  return latest("mode", () => call("talk.mode.set", { mode }), (r) => {
    talkMode.value = r;
    if (settings.value) settings.value = { ...settings.value, voice_mode: r.mode };
  });
}

/** Fetches the local speech model, the person having agreed to its size. */
export async function downloadModel(model_id: string, size_bytes: number): Promise<void> {
  setModel(await call("talk.model.download", { model_id, consent: { granted: true, size_bytes } }));
}

export async function cancelModel(): Promise<void> {
  setModel(await call("talk.model.cancel", {}));
}

export async function deleteModel(): Promise<void> {
  setModel(await call("talk.model.delete", {}));
}

/** The wake phrase, or wake on or off. */
export function setWake(params: WakeSetParams): Promise<Asked> {
  return latest("wake", () => call("wake.set", params), (r) => (wake.value = r));
}

export function readDiag(): Promise<Methods["diag.info"]["result"]> {
  return call("diag.info", {});
}

export function readLogTail(level: DiagLogsTailParamsLevel): Promise<Methods["diag.logs.tail"]["result"]> {
  return call("diag.logs.tail", { lines: 200, level });
}

/** Starts linking WhatsApp by its QR or by a code for the number given. */
export function startWaPairing(door: "qr" | "code", phone?: string): Promise<Methods["comms.wa.pair"]["result"]> {
  return call("comms.wa.pair", door === "code" ? { door, phone: phone ?? "" } : { door });
}

export function waPairStatus(flow_id: string): Promise<Methods["comms.wa.pair.status"]["result"]> {
  return call("comms.wa.pair.status", { flow_id });
}

export function cancelWaPairing(flow_id: string): Promise<Methods["comms.wa.pair.cancel"]["result"]> {
  return call("comms.wa.pair.cancel", { flow_id });
}

/** Calls `fn` with each step of a WhatsApp linking; returns the stop. */
export function onWaPairing(fn: (d: Events["comms.wa.pair"]) => void): () => void {
  return on("comms.wa.pair", fn);
}

export function resetPanesForTests(): void {
  talkMode.value = null;
  talkModeError.value = null;
  wake.value = null;
  wakeError.value = null;
  comms.value = null;
  commsError.value = null;
  login.value = null;
}
