// Why a call did not work, as a value the views can show. A person reads the copy of the reason
// (the daemon's refusal, its args filled in as text) or of the kind; `message` is developer text
// for logs and tests and never reaches the screen, and neither does a stack.
import type { Reason } from "../contract.gen";
import { ERROR_TEXTS, UNKNOWN_REASON_TEXT, fillText, lacksArgs } from "../copy/errors";
import { REASON_TEXTS, REASON_TEXTS_WITHOUT_ARGS, SIGN_IN_NOT_SET_UP_TEXT } from "../copy/reasons";

/**
 * problem: the daemon refused (-32000) for a reason of its own;
 * link_down: the link to the daemon is down, so nothing was sent (or the answer will never come);
 * timeout: no answer in time; refused: the app would not send the line (`Send` failed);
 * protocol: any other JSON-RPC error, or an answer that is no JSON-RPC reply;
 * app: a bound method of the app failed (its text is in `message`).
 */
export type FaceErrorKind = "problem" | "link_down" | "timeout" | "refused" | "protocol" | "app";

export interface FaceErrorInit {
  method?: string;
  reason?: Reason | string;
  args?: Record<string, unknown>;
  code?: number;
  retryable?: boolean;
  retryAfterMs?: number;
}

export class FaceError extends Error {
  readonly kind: FaceErrorKind;
  /** The method (a daemon method or a bound method) whose call failed. */
  readonly method?: string;
  /** The daemon's reason word, for kind "problem". */
  readonly reason?: Reason | string;
  /** The refusal's placeholders and facts, for kind "problem". */
  readonly args?: Record<string, unknown>;
  /** The JSON-RPC error code, when there was one. */
  readonly code?: number;
  readonly retryable?: boolean;
  readonly retryAfterMs?: number;

  constructor(kind: FaceErrorKind, message: string, init: FaceErrorInit = {}) {
    super(message);
    this.name = "FaceError";
    this.kind = kind;
    if (init.method !== undefined) this.method = init.method;
    if (init.reason !== undefined) this.reason = init.reason;
    if (init.args !== undefined) this.args = init.args;
    if (init.code !== undefined) this.code = init.code;
    if (init.retryable !== undefined) this.retryable = init.retryable;
    if (init.retryAfterMs !== undefined) this.retryAfterMs = init.retryAfterMs;
  }
}

export function isFaceError(e: unknown): e is FaceError {
  return e instanceof FaceError;
}

function isKnownReason(r: string): r is Reason {
  return Object.prototype.hasOwnProperty.call(REASON_TEXTS, r);
}

/** The sentence for a daemon reason, its placeholders filled from args. */
export function reasonText(reason: string, args?: Readonly<Record<string, unknown>>): string {
  if (!isKnownReason(reason)) return UNKNOWN_REASON_TEXT;
  const text = REASON_TEXTS[reason];
  // A refusal that lacks the value its sentence names reads the plain form rather than braces.
  if (lacksArgs(text, args)) return REASON_TEXTS_WITHOUT_ARGS[reason] ?? UNKNOWN_REASON_TEXT;
  return fillText(text, args);
}

/** The sentence a person reads for a failed call: never `message`, never a stack. */
export function errorText(e: unknown): string {
  if (!(e instanceof FaceError)) return ERROR_TEXTS.protocol;
  if (e.kind === "problem") {
    // "Try again later" only where a later try can work.
    if (e.reason === "sign_in_unavailable" && e.retryable === false) return SIGN_IN_NOT_SET_UP_TEXT;
    return reasonText(typeof e.reason === "string" ? e.reason : "", e.args);
  }
  return ERROR_TEXTS[e.kind];
}
