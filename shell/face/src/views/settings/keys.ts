// The talk keys in the two forms they take: the accelerator text the app binds ("alt+space",
// lower case, modifiers first) and the names a person reads on Linux ("Alt+Space", "Super+K").
// The app binds a letter, a digit, Space, Tab or Enter with at least one of Ctrl, Alt or Super
// (Shift may join them); anything else is no global key there.

const MODIFIER_WORDS: Readonly<Record<string, "ctrl" | "alt" | "shift" | "super">> = {
  ctrl: "ctrl",
  control: "ctrl",
  alt: "alt",
  opt: "alt",
  option: "alt",
  shift: "shift",
  super: "super",
  cmd: "super",
  command: "super",
  meta: "super",
};

const ORDER = ["ctrl", "alt", "shift", "super"] as const;
const MOD_NAMES = { ctrl: "Ctrl", alt: "Alt", shift: "Shift", super: "Super" } as const;
const KEY_NAMES: Readonly<Record<string, string>> = { space: "Space", tab: "Tab", return: "Enter", escape: "Escape" };

/** The Linux names of an accelerator text ("option+shift+v" reads "Alt+Shift+V"). */
export function keyLabel(accel: string): string {
  const mods = new Set<string>();
  const rest: string[] = [];
  for (const raw of accel.split("+")) {
    const w = raw.trim().toLowerCase();
    const m = MODIFIER_WORDS[w];
    if (m) mods.add(m);
    else if (w) rest.push(KEY_NAMES[w] ?? (w.length === 1 ? w.toUpperCase() : w.charAt(0).toUpperCase() + w.slice(1)));
  }
  return [...ORDER.filter((m) => mods.has(m)).map((m) => MOD_NAMES[m]), ...rest].join("+");
}

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/**
 * What one key press means to the recorder: "cancel" (Escape), "wait" (a modifier alone, the
 * combination is not finished), "bad" (no Ctrl, Alt or Super, or a key the app can't bind) or the
 * accelerator text to save.
 */
export function readPress(e: KeyPress): "cancel" | "wait" | "bad" | { accel: string } {
  if (e.key === "Escape") return "cancel";
  if (["Control", "Alt", "Shift", "Meta", "Super", "OS", "AltGraph", "Hyper"].includes(e.key)) return "wait";
  let k: string | null = null;
  // The physical key first, so Shift+1 is "1" and not "!".
  const code = e.code ?? "";
  if (/^Key[A-Z]$/.test(code)) k = code.slice(3).toLowerCase();
  else if (/^Digit[0-9]$/.test(code)) k = code.slice(5);
  else if (code === "Space" || e.key === " ") k = "space";
  else if (code === "Tab" || e.key === "Tab") k = "tab";
  else if (code === "Enter" || code === "NumpadEnter" || e.key === "Enter") k = "return";
  else if (/^[a-zA-Z0-9]$/.test(e.key)) k = e.key.toLowerCase();
  if (k === null || !(e.ctrlKey || e.altKey || e.metaKey)) return "bad";
  const mods: string[] = [];
  if (e.ctrlKey) mods.push("ctrl");
  if (e.altKey) mods.push("alt");
  if (e.shiftKey) mods.push("shift");
  if (e.metaKey) mods.push("super");
  return { accel: [...mods, k].join("+") };
}
