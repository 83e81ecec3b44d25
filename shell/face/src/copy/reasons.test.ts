import { describe, expect, it } from "vitest";
import type { Reason } from "../contract.gen";
import { FaceError, errorText, logWord, reasonText } from "../client/errors";
import { ERROR_TEXTS, UNKNOWN_REASON_TEXT, fillText } from "./errors";
import { REASON_TEXTS, REASON_TEXTS_WITHOUT_ARGS, SIGN_IN_NOT_SET_UP_TEXT } from "./reasons";

// Words of another desktop that a person on Linux would not recognise.
const FOREIGN = [/\bMac\b/i, /macOS/i, /Finder/, /System Settings/i, /System Preferences/i, /Keychain/i, /Touch ?ID/i, /⌘/, /menu[- ]bar/i];

const ALL_TEXTS: Array<[string, string]> = [
  ...Object.entries(REASON_TEXTS),
  ...Object.entries(REASON_TEXTS_WITHOUT_ARGS).map(([k, v]) => [`${k} (without args)`, v ?? ""] as [string, string]),
  ...Object.entries(ERROR_TEXTS),
  ["unknown reason", UNKNOWN_REASON_TEXT],
  ["sign-in not set up", SIGN_IN_NOT_SET_UP_TEXT],
];

describe("the refusal copy", () => {
  it.each(ALL_TEXTS)("%s is a plain sentence in this desktop's words", (_, text) => {
    expect(text).toMatch(/^[A-Z].*[.]$/s);
    for (const word of FOREIGN) expect(text).not.toMatch(word);
  });

  it("has a sentence for every reason, each its own (two reasons may share only by design)", () => {
    const texts = Object.values(REASON_TEXTS);
    expect(texts.length).toBeGreaterThanOrEqual(101);
    expect(new Set(texts).size).toBe(texts.length);
  });

  it("every sentence with a placeholder has a form for a refusal without its value", () => {
    for (const [reason, text] of Object.entries(REASON_TEXTS)) {
      if (/\{[a-z_]+\}/.test(text)) expect(REASON_TEXTS_WITHOUT_ARGS[reason as Reason], reason).toBeDefined();
    }
  });
});

describe("the sentence a person reads", () => {
  const problem = (reason: string, args?: Record<string, unknown>) =>
    new FaceError("problem", `client: x: refused: ${reason} (developer text)`, args ? { reason, args } : { reason });

  it.each([
    ["a known reason", problem("hands_paused"), "Your Companion's hands are paused."],
    ["the hold's reason", problem("gesture_required"), "Hold the button until the ring fills."],
    ["a reason this face does not know", problem("some_newer_reason"), "That did not work."],
    ["a problem without a reason", new FaceError("problem", "x"), "That did not work."],
    ["args filled as text", problem("no_sanctuary", { masked_email: "a***@example.com" }), "No Quivlets account uses a***@example.com."],
    ["markup in args stays text", problem("no_sanctuary", { masked_email: "<img src=x onerror=alert(1)>" }), "No Quivlets account uses <img src=x onerror=alert(1)>."],
    ["a missing arg reads the plain form", problem("no_sanctuary"), "No Quivlets account uses that address."],
    ["an arg that is no text reads the plain form", problem("api_error", { status: { code: 1 } }), "The Quivlets service answered with an error."],
    ["a sign-in this build can never make", new FaceError("problem", "x", { reason: "sign_in_unavailable", retryable: false }), "This copy of Quivlets Node was built without a Quivlets service, so it cannot sign in. Whoever built it can set one up."],
    ["a sign-in refused for now", new FaceError("problem", "x", { reason: "sign_in_unavailable", retryable: true }), "Signing in is not possible right now. Try again later."],
    ["the link down", new FaceError("link_down", "x"), "Quivlets on this computer is not answering right now."],
    ["a time-out", new FaceError("timeout", "x"), "Quivlets on this computer did not answer in time."],
    ["a line the app would not send", new FaceError("refused", "x"), "This app could not send that."],
    ["a protocol error", new FaceError("protocol", "x"), "Something went wrong inside the app."],
    ["any other thrown value", new Error("TypeError: boom at line 3"), "Something went wrong inside the app."],
  ])("%s", (_, e, want) => {
    expect(errorText(e)).toBe(want);
    if (e instanceof Error) expect(errorText(e)).not.toContain(e.message);
  });

  it.each([
    ["a known word", "gesture_required", "gesture_required", "gesture_required"],
    ["a newer daemon's word", "some_newer_reason", undefined, "some_newer_reason"],
  ])("%s: the reason is the contract's word, the word as sent is kept for the log", (_, sent, reason, logged) => {
    const e = problem(sent);
    expect(e.reason).toBe(reason);
    expect(e.word).toBe(sent);
    expect(logWord(e)).toBe(logged);
  });

  it("fills each placeholder once, so a value's braces are never read again", () => {
    expect(fillText("{a} and {b}", { a: "{b}", b: "B" })).toBe("{b} and B");
    expect(fillText("{n} waiting", { n: 3 })).toBe("3 waiting");
    expect(fillText("{n} waiting", {})).toBe("{n} waiting");
    expect(reasonText("api_error", { status: "{status}" })).toBe("The Quivlets service answered with an error ({status}).");
  });
});
