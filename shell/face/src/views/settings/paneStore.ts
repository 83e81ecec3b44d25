// What the settings panes read when the view is shown, beside the entry's settings store: the voice
// mode and its local model, the wake phrase, the messaging apps, start at login and the microphones. The view reads
// them on show and on every rise of the link, and follows their events while it is shown.
import { signal } from "@preact/signals";
import { bridge } from "../../client/bridge";
import { call, on, onLinkUp } from "../../client/client";
import type { FaceError } from "../../client/errors";
import type { CommsState, ModelStatus, TalkMode, WakeState } from "../../contract.gen";
import { has } from "../../stores/node";
import { mic } from "../../stores/settings";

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

export function setModel(m: ModelStatus): void {
  seen.talk += 1;
  const cur = talkMode.value;
  talkMode.value = { mode: cur?.mode ?? "sarvam", local_model: m };
}

export function readPanes(): Promise<unknown> {
  const reads: Array<Promise<unknown>> = [
    read(
      "talk",
      () => call("talk.mode.get", {}),
      (v) => {
        talkMode.value = v;
        talkModeError.value = null;
      },
      (e) => (talkModeError.value = e),
    ),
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
    reads.push(
      read(
        "wake",
        () => call("wake.get", {}),
        (v) => {
          wake.value = v;
          wakeError.value = null;
        },
        (e) => (wakeError.value = e),
      ),
    );
  if (has("comms"))
    reads.push(
      read(
        "comms",
        () => call("comms.get", {}),
        (v) => {
          comms.value = v;
          commsError.value = null;
        },
        (e) => (commsError.value = e),
      ),
    );
  return Promise.all(reads);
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

export function resetPanesForTests(): void {
  talkMode.value = null;
  talkModeError.value = null;
  wake.value = null;
  wakeError.value = null;
  comms.value = null;
  commsError.value = null;
  login.value = null;
}
