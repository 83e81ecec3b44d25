// A stand-in for the app's page runtime, for the face's tests: it records every bound call, every
// JSON-RPC line given to Send and every face:log line, answers the daemon's methods on cue and
// dispatches the app's events as the real runtime does (JSON as its value, a word as a string).
import { BOUND, type BoundName } from "../src/client/bridge";
import { setKit, type Kit } from "../src/client/kit";

export interface BoundCall {
  method: string;
  args: unknown[];
}

/** A JSON-RPC request line as the face wrote it, parsed. */
export interface SentLine {
  jsonrpc: string;
  id: string;
  method: string;
  params: Record<string, unknown>;
  [member: string]: unknown;
}

/** A refusal to answer with: a Problem (sent as -32000), or another JSON-RPC error by its code. */
export type FakeFailure =
  | { reason: string; message?: string; retryable?: boolean; retry_after_ms?: number; args?: Record<string, string> }
  | { code: number; message?: string };

const SERVICE = "main.Bridge.";

type Answer = { result: unknown } | { error: Record<string, unknown> };
type BoundFn = (...args: unknown[]) => unknown;

export interface FakeKit extends Kit {
  /** Every bound call, in order ("Send" included), by the method's own name. */
  readonly calls: BoundCall[];
  /** Every JSON-RPC line that Send carried, parsed. */
  readonly lines: SentLine[];
  /** Every face:log line. */
  readonly logs: string[];
  /** Every other one-way message the page sent (name and data). */
  readonly sent: Array<{ name: string; data: unknown }>;
  /** Answers the next call of this method (the oldest waiting one, else the next sent). */
  answer(method: string, result: unknown): void;
  /** Refuses the next call of this method. */
  fail(method: string, failure: FakeFailure): void;
  /** Answers every call of this method from now on (a value, or a function of the params). */
  always(method: string, result: unknown | ((params: Record<string, unknown>) => unknown)): void;
  /** Sends a reply line for an id as "node:rx" (msg: {result} or {error}, or any members). */
  reply(id: string, msg: Record<string, unknown>): void;
  /** Dispatches an app event ("node:link", "node:rx"...) as the runtime would. */
  emit(name: string, data: unknown): void;
  /** Sends a daemon event frame ("status.changed"...) as "node:rx". */
  event(name: string, data: unknown): void;
  /** Answers a bound method with fn (its return value or a throw, sync or async). */
  bound(method: BoundName, fn: BoundFn): void;
  /** The lines sent that got no answer yet. */
  unanswered(): SentLine[];
  /** Forgets what was recorded and every cue; listeners stay. */
  reset(): void;
  /** Takes the fake out of the kit seam. */
  uninstall(): void;
}

// What the app answers with nothing behind a method (the Bridge's own fallbacks).
const DEFAULTS: Partial<Record<BoundName, unknown>> = {
  GroupCallsReady: false,
  BlessMode: "hold+shortcut",
  GrantFolder: "cancelled",
  PanelFrame: '{"pinned":false,"detached":false}',
  Material: '{"glass":"","kind":"none","reduce_transparency":false}',
  UnguardWithTouchID: "not_guarded",
  ClearNotices: 0,
  CallMediaAsked: false,
  VoiceNoteStart: "mic_unavailable",
  VoiceNoteStop: '{"fault":"mic_unavailable"}',
  MicInfo: '{"devices":[]}',
  MicTestStart: "mic_unavailable",
  RequestNotifyPermission: "undetermined",
  LoginState: "unsupported",
  SetLoginItem: "unsupported",
};

const THROWS: Partial<Record<BoundName, string>> = {
  GroupCallKeys: "bridge: only the call window gets a group call's keys",
  UpdateCheck: "update_off",
  UpdateInstall: "update_off",
  UpdateAuto: "update_off",
};

function errorOf(f: FakeFailure): Record<string, unknown> {
  if ("code" in f) return { code: f.code, message: f.message ?? "invalid params: fake" };
  const data: Record<string, unknown> = {
    reason: f.reason,
    message: f.message ?? "refused by the fake daemon",
    retryable: f.retryable ?? false,
  };
  if (f.retry_after_ms !== undefined) data["retry_after_ms"] = f.retry_after_ms;
  if (f.args !== undefined) data["args"] = f.args;
  return { code: -32000, message: f.reason, data };
}

// Answers reach the page after the Send that carried the request has returned, as the real ones do.
function later(fn: () => void): void {
  void Promise.resolve().then(fn);
}

export function installFakeKit(): FakeKit {
  const calls: BoundCall[] = [];
  const lines: SentLine[] = [];
  const logs: string[] = [];
  const sent: Array<{ name: string; data: unknown }> = [];
  const queued = new Map<string, Answer[]>();
  const standing = new Map<string, unknown | ((params: Record<string, unknown>) => unknown)>();
  const boundFns = new Map<string, BoundFn>();
  const answered = new Set<string>();
  const listeners = new Map<string, Set<(d: unknown) => void>>();

  const dispatch = (name: string, data: unknown) => {
    for (const fn of [...(listeners.get(name) ?? [])]) fn(data);
  };
  const send = (id: string, a: Answer) => {
    answered.add(id);
    later(() => dispatch("node:rx", { jsonrpc: "2.0", id, ...a }));
  };
  const answerFor = (line: SentLine): Answer | undefined => {
    const q = queued.get(line.method);
    if (q && q.length > 0) return q.shift();
    if (standing.has(line.method)) {
      const s = standing.get(line.method);
      return { result: typeof s === "function" ? (s as (p: Record<string, unknown>) => unknown)(line.params) : s };
    }
    return undefined;
  };
  const cue = (method: string, a: Answer) => {
    const open = lines.find((l) => l.method === method && !answered.has(l.id));
    if (open) {
      send(open.id, a);
      return;
    }
    const q = queued.get(method) ?? [];
    q.push(a);
    queued.set(method, q);
  };

  const fake: FakeKit = {
    calls,
    lines,
    logs,
    sent,
    async call(full: string, ...args: unknown[]): Promise<unknown> {
      // The app binds one service; a name outside it is no method at all.
      const method = full.startsWith(SERVICE) ? full.slice(SERVICE.length) : "";
      calls.push({ method: method || full, args });
      if (!Object.prototype.hasOwnProperty.call(BOUND, method)) throw new Error(`winkit: no such method ${full}`);
      const kinds = BOUND[method as BoundName] as readonly string[];
      if (args.length !== kinds.length || args.some((a, i) => typeof a !== kinds[i]))
        throw new Error(`winkit: bad arguments for ${method}`);
      const fn = boundFns.get(method);
      if (fn) return await fn(...args);
      if (method === "Send") {
        const text = args[0] as string;
        let line: SentLine;
        try {
          line = JSON.parse(text) as SentLine;
        } catch {
          throw new Error("bridge: that is not a JSON-RPC request");
        }
        lines.push(line);
        const a = answerFor(line);
        if (a) send(line.id, a);
        return null;
      }
      const thrown = THROWS[method as BoundName];
      if (thrown) throw new Error(thrown);
      return DEFAULTS[method as BoundName] ?? null;
    },
    send(name: string, data?: unknown): void {
      if (name === "face:log" && typeof data === "string") logs.push(data);
      else sent.push({ name, data });
    },
    on(name: string, fn: (d: unknown) => void): () => void {
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      set.add(fn);
      return () => {
        listeners.get(name)?.delete(fn);
      };
    },
    answer(method, result) {
      cue(method, { result });
    },
    fail(method, failure) {
      cue(method, { error: errorOf(failure) });
    },
    always(method, result) {
      standing.set(method, result);
    },
    reply(id, msg) {
      dispatch("node:rx", { jsonrpc: "2.0", id, ...msg });
    },
    emit(name, data) {
      dispatch(name, data);
    },
    event(name, data) {
      dispatch("node:rx", { jsonrpc: "2.0", method: name, params: { seq: 1, at: "2026-01-01T00:00:00Z", data } });
    },
    bound(method, fn) {
      boundFns.set(method, fn);
    },
    unanswered() {
      return lines.filter((l) => !answered.has(l.id));
    },
    reset() {
      calls.length = 0;
      lines.length = 0;
      logs.length = 0;
      sent.length = 0;
      queued.clear();
      standing.clear();
      boundFns.clear();
      answered.clear();
    },
    uninstall() {
      setKit(null);
    },
  };
  setKit(fake);
  return fake;
}
