// Why a call did not work, as a value the views can show. A person reads the copy of the reason
// (the daemon's refusal, its args filled in as text) or of the kind; `message` is developer text
// for logs and tests and never reaches the screen, and neither does a stack.
import { REASONS, type Reason } from "../contract.gen";
import { ERROR_TEXTS, UNKNOWN_REASON_TEXT, fillText, lacksArgs, type FaceErrorKind } from "../copy/errors";
import { REASON_TEXTS, REASON_TEXTS_WITHOUT_ARGS, SIGN_IN_NOT_SET_UP_TEXT } from "../copy/reasons";

export type { FaceErrorKind } from "../copy/errors";

export interface FaceErrorInit {
  method?: string;
  /** The daemon's reason word as it came; a word this build does not know is kept as `word` only. */
  reason?: string;
  args?: Record<string, unknown>;
  code?: number;
  retryable?: boolean;
  retryAfterMs?: number;
}

export class FaceError extends Error {
  readonly kind: FaceErrorKind;
  /** The method (a daemon method or a bound method) whose call failed. */
  readonly method?: string;
  /** The daemon's reason, for kind "problem", when it is one of the contract's words. A newer
   *  daemon's word this build does not know leaves it unset, so the refusal reads as the general
   *  sentence; the word itself is in `word`. */
  readonly reason?: Reason;
  /** The reason word exactly as the daemon sent it, known or not: for the log. */
  readonly word?: string;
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
    if (init.reason !== undefined) {
      this.word = init.reason;
      if (isKnownReason(init.reason)) this.reason = init.reason;
    }
    if (init.args !== undefined) this.args = init.args;
    if (init.code !== undefined) this.code = init.code;
    if (init.retryable !== undefined) this.retryable = init.retryable;
    if (init.retryAfterMs !== undefined) this.retryAfterMs = init.retryAfterMs;
  }
}

export function isFaceError(e: unknown): e is FaceError {
  return e instanceof FaceError;
}

// The reasons this build's contract has; a newer daemon may send others.
const KNOWN: ReadonlySet<string> = new Set(REASONS);

function isKnownReason(r: string): r is Reason {
  return KNOWN.has(r);
}

/** The sentence for a daemon reason, its placeholders filled from args. */
export function reasonText(reason: string, args?: Readonly<Record<string, unknown>>): string {
  if (!isKnownReason(reason)) return UNKNOWN_REASON_TEXT;
  const text = REASON_TEXTS[reason];
  // A refusal that lacks the value its sentence names reads the plain form rather than braces.
  if (lacksArgs(text, args)) return REASON_TEXTS_WITHOUT_ARGS[reason] ?? UNKNOWN_REASON_TEXT;
  return fillText(text, args);
}

/** A call that failed because the link is down: the link's banner already says so, once. */
export function saidByBanner(e: unknown): boolean {
  return e instanceof FaceError && e.kind === "link_down";
}

/** The sentence a person reads for a failed call: never `message`, never a stack. */
export function errorText(e: unknown): string {
  if (!(e instanceof FaceError)) return ERROR_TEXTS.protocol;
  if (e.kind === "problem") {
    // "Try again later" only where a later try can work.
    if (e.reason === "sign_in_unavailable" && e.retryable === false) return SIGN_IN_NOT_SET_UP_TEXT;
    return reasonText(e.reason ?? "", e.args);
  }
  return ERROR_TEXTS[e.kind];
}

/** What a log line says of a failed call: the daemon's word as it came (a newer daemon's too), else
 *  the kind of failure. */
export function logWord(e: unknown): string {
  if (!(e instanceof FaceError)) return "error";
  return e.kind === "problem" && e.word ? e.word : e.kind;
}
