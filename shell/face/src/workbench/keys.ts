// What the person types into a session's terminal, as `wb.input` can carry it. The daemon types
// printable text and a short list of named keys only, so xterm's data is read here: printable runs
// become text, the named keys become keys, and any other control key is refused with a sentence
// (it works only in a real terminal window). One call is in flight per attachment; what is typed
// meanwhile joins the next call, text and keys each in calls of their own, so a line feed is never
// text and Enter always follows the text it ends.
import { LIMITS, type WbKey } from "../contract.gen";

// The most keys one call carries, as the contract has it.
const KEYS_MAX = LIMITS.WbInputParams.keys.max_items;

export type InputOp = { readonly text: string } | { readonly keys: readonly WbKey[] };

// xterm's strings for the keys the daemon knows (its normal and application cursor modes).
const SEQUENCES: ReadonlyArray<readonly [string, WbKey]> = [
  ["\x1b[Z", "shift_tab"],
  ["\x1b[A", "up"],
  ["\x1b[B", "down"],
  ["\x1b[C", "right"],
  ["\x1b[D", "left"],
  ["\x1bOA", "up"],
  ["\x1bOB", "down"],
  ["\x1bOC", "right"],
  ["\x1bOD", "left"],
];

const SINGLE: Readonly<Record<string, WbKey>> = {
  "\r": "enter",
  "\t": "tab",
  "\x7f": "backspace",
  "\b": "backspace",
  "\x03": "ctrl_c",
  "\x04": "ctrl_d",
};

function isControl(code: number): boolean {
  return code < 0x20 || code === 0x7f || (code >= 0x80 && code < 0xa0);
}

/**
 * xterm's `onData` string as input operations, or null when it holds a control key the daemon
 * cannot type (nothing of that string is sent then).
 */
export function readKeys(data: string): InputOp[] | null {
  const out: InputOp[] = [];
  let text = "";
  const flushText = () => {
    if (text) out.push({ text });
    text = "";
  };
  const key = (k: WbKey) => {
    flushText();
    const last = out.at(-1);
    if (last && "keys" in last && last.keys.length < KEYS_MAX) out[out.length - 1] = { keys: [...last.keys, k] };
    else out.push({ keys: [k] });
  };
  let i = 0;
  while (i < data.length) {
    const c = data[i] ?? "";
    if (c === "\x1b") {
      const seq = SEQUENCES.find(([s]) => data.startsWith(s, i));
      if (seq) {
        key(seq[1]);
        i += seq[0].length;
        continue;
      }
      // A lone Escape; any other sequence (Delete, Home, a function key) is not typed.
      if (i + 1 < data.length) return null;
      key("esc");
      i += 1;
      continue;
    }
    const named = SINGLE[c];
    if (named) {
      key(named);
      i += 1;
      continue;
    }
    if (isControl(c.charCodeAt(0))) return null;
    text += c;
    i += 1;
  }
  flushText();
  return out;
}

/** A pasted text as lines: each line's text, then Enter; a text without a line break is text alone. */
export function pasteLines(text: string): string[] {
  const lines = text.split(/\r\n|\r|\n/);
  if (lines.length > 1 && lines.at(-1) === "") lines.pop();
  // Tabs would be completions and other control characters are refused by the daemon.
  return lines.map((l) => l.replace(/\t/g, " ").replace(/[\x00-\x1f\x7f\x80-\x9f]/g, ""));
}

/** The operations of a paste: one line is its text; several are each line, then Enter. */
export function pasteOps(text: string): InputOp[] {
  const lines = pasteLines(text);
  const ends = /[\r\n]/.test(text);
  const out: InputOp[] = [];
  lines.forEach((l) => {
    if (l) out.push({ text: l });
    if (ends) out.push({ keys: ["enter"] });
  });
  return out;
}

const encoder = new TextEncoder();

function bytes(s: string): number {
  return encoder.encode(s).length;
}

// The longest prefix of s within `max` bytes that does not split a character.
function cut(s: string, max: number): [string, string] {
  if (bytes(s) <= max) return [s, ""];
  let n = 0;
  let i = 0;
  for (const ch of s) {
    const b = bytes(ch);
    if (n + b > max) break;
    n += b;
    i += ch.length;
  }
  return [s.slice(0, i), s.slice(i)];
}

/** The calls waiting to go, merged as far as one call may carry. */
export class InputQueue {
  private ops: InputOp[] = [];

  get length(): number {
    return this.ops.length;
  }

  clear(): void {
    this.ops = [];
  }

  push(op: InputOp): void {
    const last = this.ops.at(-1);
    if ("text" in op) {
      // Cut by UTF-8 bytes against the contract's count of characters: a text never holds more
      // characters than bytes, so a call cut here is never refused for its length.
      let rest = op.text;
      if (last && "text" in last) {
        const [head, tail] = cut(rest, LIMITS.WbInputParams.text.max_chars - bytes(last.text));
        if (head) this.ops[this.ops.length - 1] = { text: last.text + head };
        rest = tail;
      }
      while (rest) {
        const [head, tail] = cut(rest, LIMITS.WbInputParams.text.max_chars);
        this.ops.push({ text: head });
        rest = tail;
      }
      return;
    }
    let keys = [...op.keys];
    if (last && "keys" in last && last.keys.length < KEYS_MAX) {
      const room = KEYS_MAX - last.keys.length;
      this.ops[this.ops.length - 1] = { keys: [...last.keys, ...keys.slice(0, room)] };
      keys = keys.slice(room);
    }
    while (keys.length > 0) {
      this.ops.push({ keys: keys.slice(0, KEYS_MAX) });
      keys = keys.slice(KEYS_MAX);
    }
  }

  /** An operation taken and not sent goes back first, as it was (not merged: it was one call). */
  putBack(op: InputOp): void {
    this.ops.unshift(op);
  }

  /** The next call's operation, taken off the queue. */
  take(): InputOp | undefined {
    return this.ops.shift();
  }
}
