import { describe, expect, it } from "vitest";
import { allTexts, t, type CopyKey } from "./copy";

describe("Copy", () => {
  // The face speaks to a person on Linux; none of these belong in its texts.
  const foreign: [string, RegExp][] = [
    ["Mac", /\bMac(OS)?\b/i],
    ["Finder", /\bFinder\b/],
    ["System Settings", /System Settings|System Preferences/],
    ["Keychain", /Keychain/i],
    ["Touch ID", /Touch ?ID/i],
    ["the command key", /⌘|\bCmd\b|\bCommand\b/],
    // Not every computer is a laptop: the face says "this computer".
    ["a laptop", /laptop/i],
  ];
  it.each(foreign)("no text names %s", (_name, word) => {
    const hits = allTexts().filter((s) => word.test(s));
    expect(hits).toEqual([]);
  });

  it("every brace in the table opens a placeholder", () => {
    for (const s of allTexts()) {
      expect(s.replace(/\{[a-z_][a-z0-9_]*\}/g, ""), s).not.toMatch(/[{}]/);
    }
  });

  const fills: [CopyKey, Record<string, string | number>, string][] = [
    ["home.signed_in", { name: "Asha" }, "Signed in as Asha"],
    ["home.signed_in", { name: '<img src=x onerror="alert(1)">' }, 'Signed in as <img src=x onerror="alert(1)">'],
    // Replacement patterns and placeholder look-alikes in a value stay as typed.
    ["home.signed_in", { name: "$& $1 $$" }, "Signed in as $& $1 $$"],
    ["home.signed_in", { name: "{name}" }, "Signed in as {name}"],
    ["home.version", { v: "0.1.0", name: "x" }, "Version 0.1.0"],
    ["status.queued", { n: 3 }, "3 waiting to send"],
    ["home.folders", { n: 0 }, "0 folders shared"],
    // A missing value leaves the placeholder rather than inventing text.
    ["home.version", {}, "Version {v}"],
    ["status.connected", { n: 1 }, "Companion connected"],
  ];
  it.each(fills)("%s with %j reads %j", (key, args, want) => {
    expect(t(key, args)).toBe(want);
  });

  it("a key without arguments is its text", () => {
    expect(t("hold.hint")).toBe("Hold to confirm, or press Ctrl+Enter");
  });
});
