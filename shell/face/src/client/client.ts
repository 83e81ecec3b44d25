// The face's one way to the daemon: JSON-RPC lines out through the app's Send, replies and event
// frames back as "node:rx". It keeps the ids of the calls waiting, times out those that never get an
// answer, follows the app's link word ("node:link") and hands the daemon's events to their
// listeners by name. Only the stores and the hold buttons call it.
import { signal, type ReadonlySignal } from "@preact/signals";
import { METHOD_INFO, type EventName, type Events, type MethodName, type Methods } from "../contract.gen";
import { bridge, onApp } from "./bridge";
import { FaceError } from "./errors";
import { kit } from "./kit";

export type LinkState = "connecting" | "up" | "down" | `fatal:${string}`;

/** A call with no answer fails after this long... */
export const CALL_TIMEOUT_MS = 15_000;
/** ...and a long-running one (a voice turn, a save) after this long. */
export const LONG_CALL_TIMEOUT_MS = 120_000;

// The app refuses a line with this text while it has no link to the daemon.
const NOT_REACHABLE = "nodelink: the daemon is not reachable";

const linkState = signal<LinkState>("connecting");
/** The app's link to the daemon: "connecting" until the app first says. */
export const link: ReadonlySignal<LinkState> = linkState;

interface Waiting {
  method: string;
  resolve: (v: unknown) => void;
  reject: (e: FaceError) => void;
  timer: ReturnType<typeof setTimeout>;
}

// Ids are the page's own: the app's gate keeps "sh-" ids for the app, and two pages (each window
// loads the face) must never take each other's replies, so each page draws its own prefix once.
function pagePrefix(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  let hex = "";
  for (const b of bytes) hex += b.toString(16).padStart(2, "0");
  return "f" + hex;
}

const prefix = pagePrefix();
let counter = 0;
const waiting = new Map<string, Waiting>();
const listeners = new Map<string, Set<(data: unknown) => void>>();
const upListeners = new Set<() => void>();
let stopHooks: (() => void) | null = null;

function nextId(): string {
  counter += 1;
  return `${prefix}-${counter}`;
}

function linkIsDown(s: LinkState): boolean {
  return s === "down" || s.startsWith("fatal:");
}

/** Writes one line to the app's log of the face (outcomes only, never content). */
export function faceLog(line: string): void {
  try {
    kit().send("face:log", line);
  } catch {
    // No page runtime (a test without a kit): nowhere to write.
  }
}

function settle(id: string): Waiting | undefined {
  const w = waiting.get(id);
  if (!w) return undefined;
  waiting.delete(id);
  clearTimeout(w.timer);
  return w;
}

/**
 * Calls a daemon method. Rejects with a FaceError: "problem" for the daemon's refusal, "link_down"
 * at once while the link is down, "timeout", "refused" when the app would not send the line, and
 * "protocol" for any other JSON-RPC error.
 */
export function call<M extends MethodName>(
  method: M,
  params: Methods[M]["params"],
  opts: { timeoutMs?: number } = {},
): Promise<Methods[M]["result"]> {
  if (linkIsDown(linkState.value)) {
    return Promise.reject(new FaceError("link_down", `client: ${method}: the link is ${linkState.value}`, { method }));
  }
  const id = nextId();
  // The gate witnesses only a call that carries params, so they are always written.
  const line = JSON.stringify({ jsonrpc: "2.0", id, method, params: params ?? {} });
  const info = (METHOD_INFO as Readonly<Record<string, { long: boolean } | undefined>>)[method];
  const ms = opts.timeoutMs ?? (info?.long ? LONG_CALL_TIMEOUT_MS : CALL_TIMEOUT_MS);
  return new Promise<Methods[M]["result"]>((resolve, reject) => {
    const timer = setTimeout(() => {
      if (!settle(id)) return;
      reject(new FaceError("timeout", `client: ${method}: no answer in ${ms} ms`, { method }));
    }, ms);
    waiting.set(id, { method, resolve: resolve as (v: unknown) => void, reject, timer });
    bridge.Send(line).catch((e: unknown) => {
      const w = settle(id);
      if (!w) return;
      const text = e instanceof Error ? e.message : String(e);
      if (text.includes(NOT_REACHABLE)) {
        w.reject(new FaceError("link_down", `client: ${method}: ${text}`, { method }));
      } else {
        w.reject(new FaceError("refused", `client: ${method}: ${text}`, { method }));
      }
    });
  });
}

/** Listens to a daemon event by name; returns the way to stop. */
export function on<E extends EventName>(event: E, fn: (data: Events[E]) => void): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const f = fn as (data: unknown) => void;
  set.add(f);
  return () => {
    listeners.get(event)?.delete(f);
  };
}

/** Runs fn each time the link comes up after anything else (the stores read everything again). */
export function onLinkUp(fn: () => void): () => void {
  upListeners.add(fn);
  return () => {
    upListeners.delete(fn);
  };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function problemOf(method: string, err: Record<string, unknown>): FaceError {
  const code = typeof err["code"] === "number" ? err["code"] : undefined;
  const data = err["data"];
  if (code === -32000 && isObject(data) && typeof data["reason"] === "string") {
    const init: ConstructorParameters<typeof FaceError>[2] = { method, code, reason: data["reason"] };
    if (isObject(data["args"])) init.args = data["args"];
    if (typeof data["retryable"] === "boolean") init.retryable = data["retryable"];
    if (typeof data["retry_after_ms"] === "number") init.retryAfterMs = data["retry_after_ms"];
    return new FaceError("problem", `client: ${method}: refused: ${data["reason"]}`, init);
  }
  faceLog(`error: ${method} ${code ?? "none"}`);
  const init: ConstructorParameters<typeof FaceError>[2] = { method };
  if (code !== undefined) init.code = code;
  return new FaceError("protocol", `client: ${method}: JSON-RPC error ${code ?? "without a code"}`, init);
}

function deliver(name: string, data: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(data);
    } catch {
      // One listener's fault must not keep the event from the others.
      faceLog(`error: event ${name}`);
    }
  }
}

function onRx(detail: unknown): void {
  let msg: unknown = detail;
  if (typeof msg === "string") {
    try {
      msg = JSON.parse(msg);
    } catch {
      return;
    }
  }
  if (!isObject(msg)) return;
  const id = msg["id"];
  if (id !== undefined && id !== null) {
    if (typeof id !== "string") return;
    const w = settle(id);
    if (!w) return;
    if ("error" in msg) {
      w.reject(problemOf(w.method, isObject(msg["error"]) ? msg["error"] : {}));
    } else if ("result" in msg) {
      w.resolve(msg["result"]);
    } else {
      w.reject(problemOf(w.method, {}));
    }
    return;
  }
  const method = msg["method"];
  if (typeof method !== "string") return;
  const params = msg["params"];
  if (!isObject(params) || !("data" in params)) return;
  deliver(method, params["data"]);
}

function rejectAll(state: string): void {
  const all = [...waiting.entries()];
  waiting.clear();
  for (const [, w] of all) {
    clearTimeout(w.timer);
    w.reject(new FaceError("link_down", `client: ${w.method}: the link is ${state}`, { method: w.method }));
  }
}

function onLink(word: string): void {
  const prev = linkState.value;
  const next: LinkState = word === "up" ? "up" : word.startsWith("fatal:") ? (word as LinkState) : "down";
  linkState.value = next;
  if (next !== "up") {
    rejectAll(next);
    return;
  }
  if (prev === "up") return;
  for (const fn of [...upListeners]) {
    try {
      fn();
    } catch {
      faceLog("error: link up");
    }
  }
}

/**
 * Hooks "node:rx" and "node:link" on the page runtime, then asks the app to say its state again
 * (the link word among it). Returns the stop, which also fails every call still waiting.
 */
export function startClient(): () => void {
  stopHooks?.();
  const offRx = onApp("node:rx", onRx);
  const offLink = onApp("node:link", onLink);
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    offRx();
    offLink();
    rejectAll("closed");
    if (stopHooks === stop) stopHooks = null;
  };
  stopHooks = stop;
  bridge.Attach().catch(() => faceLog("error: Attach"));
  return stop;
}

/** The calls waiting for an answer (tests and the idle check read it). */
export function waitingCount(): number {
  return waiting.size;
}

/** Forgets the link word and every listener: for tests, which start each case afresh. */
export function resetClientForTests(): void {
  stopHooks?.();
  rejectAll("closed");
  linkState.value = "connecting";
  listeners.clear();
  upListeners.clear();
}
