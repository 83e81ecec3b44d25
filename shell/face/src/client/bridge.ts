// The app's bound service "main.Bridge" as the face calls it: one typed function per method, named
// as the app names it, taking its arguments in order. Answers that the app writes as JSON text are
// parsed here, so no view ever sees the text. A failed bound call rejects with a FaceError of kind
// "app" whose message is the app's own error text (for logs, never for a person).
import {
  bridgeOver,
  type BoundName,
  type MicInfo,
} from "../bridge.gen";
import { FaceError } from "./errors";
import { readAppEvent, type AppEventData, type AppEventName } from "./events";
import { kit } from "./kit";

// The method table, the answers' types and one typed function a method are generated from the app's
// definition of the bridge (shell/internal/app/bridge.def); here are the calls themselves.
export {
  BOUND,
  type ArmSpec,
  type BlessModeWord,
  type BoundName,
  type GrantWord,
  type GroupCallKeysAnswer,
  type GroupFrameKey,
  type VoiceNote,
} from "../bridge.gen";

const SERVICE = "main.Bridge.";

async function invoke(name: BoundName, ...args: Array<string | boolean>): Promise<unknown> {
  let k;
  try {
    k = kit();
  } catch (e) {
    throw new FaceError("app", e instanceof Error ? e.message : String(e), { method: name });
  }
  try {
    return await k.call(SERVICE + name, ...args);
  } catch (e) {
    throw new FaceError("app", e instanceof Error ? e.message : String(e), { method: name });
  }
}

async function none(name: BoundName, ...args: Array<string | boolean>): Promise<void> {
  await invoke(name, ...args);
}

async function word<W extends string = string>(name: BoundName, ...args: Array<string | boolean>): Promise<W> {
  const v = await invoke(name, ...args);
  if (typeof v !== "string") throw new FaceError("app", `bridge: ${name} answered no word`, { method: name });
  return v as W;
}

async function truth(name: BoundName, ...args: Array<string | boolean>): Promise<boolean> {
  const v = await invoke(name, ...args);
  if (typeof v !== "boolean") throw new FaceError("app", `bridge: ${name} answered no truth value`, { method: name });
  return v;
}

// The app answers these with a JSON text inside its answer; the text is read here.
async function record<T>(name: BoundName, ...args: Array<string | boolean>): Promise<T> {
  const v = await invoke(name, ...args);
  let out: unknown = v;
  if (typeof v === "string") {
    try {
      out = JSON.parse(v);
    } catch {
      throw new FaceError("app", `bridge: ${name} answered no JSON`, { method: name });
    }
  }
  if (out === null || typeof out !== "object" || Array.isArray(out))
    throw new FaceError("app", `bridge: ${name} answered no JSON object`, { method: name });
  return out as T;
}

async function count(name: BoundName, ...args: Array<string | boolean>): Promise<number> {
  const v = await invoke(name, ...args);
  if (typeof v !== "number") throw new FaceError("app", `bridge: ${name} answered no count`, { method: name });
  return v;
}

const typed = bridgeOver({ none, word, truth, count, record });

export const bridge = {
  ...typed,
  MicInfo: async (): Promise<MicInfo> => {
    const info = await typed.MicInfo();
    if (!Array.isArray(info.devices)) info.devices = [];
    return info;
  },
};

/**
 * Listens to one of the app's "node:*" events; the data comes in its expected form, and an event
 * whose data has another form is dropped. Returns the way to stop listening.
 */
export function onApp<N extends AppEventName>(name: N, fn: (data: AppEventData[N]) => void): () => void {
  let k;
  try {
    k = kit();
  } catch {
    return () => {};
  }
  return k.on(name, (detail) => {
    const data = readAppEvent(name, detail);
    if (data !== undefined) fn(data);
  });
}
