// The sentences a person reads when a call did not work and no reason of the daemon's says why.
// The kinds of failure live here, with their texts, so that the client's errors read the copy and
// the copy never reaches back into the client.

/**
 * problem: the daemon refused (-32000) for a reason of its own;
 * link_down: the link to the daemon is down, so nothing was sent (or the answer will never come);
 * timeout: no answer in time; refused: the app would not send the line (`Send` failed);
 * protocol: any other JSON-RPC error, or an answer that is no JSON-RPC reply;
 * app: a bound method of the app failed (its text is in `message`).
 */
export type FaceErrorKind = "problem" | "link_down" | "timeout" | "refused" | "protocol" | "app";

export const ERROR_TEXTS: { readonly [K in Exclude<FaceErrorKind, "problem">]: string } = {
  link_down: "Quivlets on this computer is not answering right now.",
  timeout: "Quivlets on this computer did not answer in time.",
  refused: "This app could not send that.",
  protocol: "Something went wrong inside the app.",
  app: "This app could not do that.",
};

/** A refusal whose reason this face does not know (a newer daemon's, say). */
export const UNKNOWN_REASON_TEXT = "That did not work.";

/**
 * Fills "{name}" placeholders with the values given, as text: each placeholder is replaced once,
 * so a value that itself holds braces is never read as another placeholder. Only strings and
 * numbers fill a placeholder; one without a value stays as it is.
 */
export function fillText(text: string, args?: Readonly<Record<string, unknown>>): string {
  if (!args) return text;
  return text.replace(/\{([a-z0-9_]+)\}/gi, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(args, name)) return whole;
    const v = args[name];
    if (typeof v === "string") return v;
    if (typeof v === "number" && Number.isFinite(v)) return String(v);
    return whole;
  });
}

/** Whether a text names a placeholder that the values given cannot fill. */
export function lacksArgs(text: string, args?: Readonly<Record<string, unknown>>): boolean {
  for (const m of text.matchAll(/\{([a-z0-9_]+)\}/gi)) {
    const v = args && Object.prototype.hasOwnProperty.call(args, m[1]!) ? args[m[1]!] : undefined;
    if (typeof v !== "string" && !(typeof v === "number" && Number.isFinite(v))) return true;
  }
  return false;
}
