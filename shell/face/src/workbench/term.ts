// One session's live terminal: the attachment, its output in order, and the typing. `wb.attach`
// gives a snapshot (written after a reset, its line feeds as CR LF) and the attachment's id; then
// each "wb.session.output" of that attachment is written in `seq` order, the first one's seq being
// the snapshot's plus the chunk's length. A chunk already written is dropped; a gap or an overlap
// means bytes were lost, so the terminal attaches again for a fresh snapshot. Output of another
// attachment (or of one left) is dropped. The link's fall ends the attachment (the daemon drops it
// with the connection); its rise attaches again.
import { call, link, on, onLinkUp } from "../client/client";
import { FaceError } from "../client/errors";
import type { Events, WbInputResult } from "../contract.gen";
import { t } from "../copy/copy";
import { InputQueue, pasteLines, pasteOps, readKeys, type InputOp } from "./keys";
import { wbErrorText } from "./errors";

/** What the controller writes to: xterm, or a test's stand-in. */
export interface Screen {
  reset(): void;
  write(data: string | Uint8Array, done?: () => void): void;
}

export type TermStatus = "attaching" | "live" | "down" | "ended" | "failed";

export interface TermEvents {
  /** A sentence for the person beside the terminal, or null to clear it. */
  note(text: string | null): void;
  status(s: TermStatus): void;
}

// Output that came for an attachment before its `wb.attach` answered (kept briefly, then replayed).
const EARLY_MAX = 64;
// Bytes handed to the screen and not yet taken in (its write callback): beyond this the rest waits
// here, so a long burst is written in xterm's own flow and xterm never drops any for lack of room.
export const HIGH_WATER = 4 * 1024 * 1024;

// How long after a key the page keeps its animation frames running for the echo: the daemon sends
// output this soon after a key at once, as the echo.
export const ECHO_FRAMES_MS = 500;

export interface FrameClock {
  request(cb: () => void): number;
  cancel(id: number): void;
  now(): number;
}

const pageFrames: FrameClock = {
  request: (cb) => requestAnimationFrame(() => cb()),
  cancel: (id) => cancelAnimationFrame(id),
  now: () => performance.now(),
};

/**
 * Keeps the page's animation frames running from a key until ECHO_FRAMES_MS after the last one. The
 * web view stops its frames when nothing asks for one, and the first frame asked for after that comes
 * a whole frame late: the echo, which xterm draws in the next frame, would wait for it. Nothing runs
 * once the typing has stopped.
 */
export class EchoFrames {
  private until = 0;
  private id: number | null = null;
  private due = false;

  constructor(private readonly clock: FrameClock = pageFrames) {}

  /** A key was typed. */
  typed(): void {
    this.until = this.clock.now() + ECHO_FRAMES_MS;
    this.due = true;
    if (this.id === null) this.id = this.clock.request(this.tick);
  }

  /**
   * Whether output written now is the echo of a key: the first output within the echo's time after
   * a key, once per key. The echo is drawn at once; the rest waits for xterm's own frame.
   */
  takeEcho(): boolean {
    const due = this.due && this.clock.now() < this.until;
    this.due = false;
    return due;
  }

  /** Whether a frame is asked for (tests read it). */
  get running(): boolean {
    return this.id !== null;
  }

  stop(): void {
    if (this.id !== null) this.clock.cancel(this.id);
    this.id = null;
  }

  private readonly tick = (): void => {
    this.id = this.clock.now() < this.until ? this.clock.request(this.tick) : null;
  };
}

// The engine's own decoder where it has one (the app's web view does): one pass into the bytes,
// with no text between. It refuses what is not base64, as atob does.
const fromBase64 = (Uint8Array as { fromBase64?: (s: string) => Uint8Array }).fromBase64?.bind(Uint8Array);

// Elsewhere a session's output is mostly ASCII: its decoded text is then its own UTF-8, which the
// encoder writes out natively, about twice as fast as copying it a character at a time.
const ascii = new TextEncoder();
const NOT_ASCII = /[^\x00-\x7f]/;

/** A chunk's base64 as its bytes; throws on text that is not base64. */
export function decodeB64(s: string): Uint8Array {
  if (fromBase64) return fromBase64(s);
  const bin = atob(s);
  if (!NOT_ASCII.test(bin)) return ascii.encode(bin);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// A row of the snapshot with nothing on it but colour escapes.
const BLANK_ROW = /(?:\r?\n(?:\x1b\[[0-9;:]*m)*)+$/;

/**
 * The snapshot as the screen takes it: its line feeds as CR LF, and without the empty rows under the
 * last line written. The snapshot holds every row of the pane but not the cursor; a shell's cursor
 * is where its last line ends, which is where writing the rows up to that line leaves it (the blank
 * rows would leave it on the bottom row, below a prompt drawn at the top).
 */
export function snapshotText(ansi: string): string {
  return ansi.replace(BLANK_ROW, "").replace(/\r?\n/g, "\r\n");
}

export class TermLink {
  private attachId: string | null = null;
  private mark = 0;
  private gen = 0;
  private cols = 80;
  private rows = 24;
  private closed = false;
  private ended = false;
  private inFlight = false;
  // An attach is on its way for the size in cols and rows.
  private asking = false;
  private readonly queue = new InputQueue();
  private early: Events["wb.session.output"][] = [];
  private pending = 0;
  private held: Uint8Array[] = [];
  private flow = 0;
  private readonly offs: Array<() => void>;

  constructor(
    private readonly sid: string,
    private readonly screen: Screen,
    private readonly ev: TermEvents,
  ) {
    this.offs = [
      on("wb.session.output", (o) => this.output(o)),
      onLinkUp(() => {
        if (!this.closed && !this.ended) void this.attach(this.cols, this.rows);
      }),
    ];
    // The link word arrives as the app's own event; the client keeps it.
    this.offs.push(linkWatch(() => this.down()));
  }

  /** The attachment now (tests read it). */
  get attachment(): string | null {
    return this.attachId;
  }

  get size(): { cols: number; rows: number } {
    return { cols: this.cols, rows: this.rows };
  }

  /** Attaches at this size (again, when attached already): a fresh snapshot follows. */
  async attach(cols: number, rows: number): Promise<void> {
    if (this.closed) return;
    this.cols = Math.min(400, Math.max(20, Math.round(cols)));
    this.rows = Math.min(200, Math.max(5, Math.round(rows)));
    const my = ++this.gen;
    // What was typed and not yet sent stays queued: the session is the same one, only its
    // attachment is asked again (a new size, a gap), and the keys go on the new one.
    this.leave(true);
    this.early = [];
    this.ev.status("attaching");
    this.asking = true;
    let r;
    try {
      r = await call("wb.attach", { sid: this.sid, cols: this.cols, rows: this.rows });
    } catch (e) {
      if (my !== this.gen) return;
      this.asking = false;
      this.queue.clear();
      if (e instanceof FaceError && e.kind === "link_down") {
        this.ev.status("down");
        this.ev.note(t("wb.term.down"));
      } else if (e instanceof FaceError && e.kind === "problem" && e.reason === "not_found") {
        this.ended = true;
        this.ev.status("ended");
        this.ev.note(t("wb.term.ended"));
      } else {
        this.ev.status("failed");
        this.ev.note(wbErrorText(e));
      }
      return;
    }
    if (my === this.gen) this.asking = false;
    if (my !== this.gen || this.closed) {
      // Another attach (or the close) came first: this one is not wanted.
      void call("wb.detach", { attach_id: r.attach_id }).catch(() => {});
      return;
    }
    this.attachId = r.attach_id;
    this.mark = r.snapshot.seq;
    this.flow++;
    this.pending = 0;
    this.held = [];
    this.screen.reset();
    this.screen.write(snapshotText(r.snapshot.ansi));
    this.ev.status("live");
    this.ev.note(null);
    const early = this.early.filter((o) => o.attach_id === r.attach_id);
    this.early = [];
    for (const o of early) this.output(o);
    void this.pump();
  }

  /** Attaches again at a new size (the view settled there). */
  resize(cols: number, rows: number): void {
    if (cols === this.cols && rows === this.rows && (this.attachId || this.asking)) return;
    void this.attach(cols, rows);
  }

  /** A chunk of output: written in order, dropped, or the reason to attach again. */
  output(o: Events["wb.session.output"]): void {
    if (this.closed || !o || o.sid !== this.sid || typeof o.seq !== "number" || typeof o.data !== "string") return;
    if (o.attach_id !== this.attachId) {
      // It may be the attachment whose answer is still on its way.
      if (this.attachId === null && this.early.length < EARLY_MAX) this.early.push(o);
      return;
    }
    let bytes: Uint8Array;
    try {
      bytes = decodeB64(o.data);
    } catch {
      return;
    }
    if (o.seq <= this.mark) return;
    if (o.seq - bytes.length !== this.mark) {
      void this.attach(this.cols, this.rows);
      return;
    }
    this.mark = o.seq;
    if (this.pending >= HIGH_WATER || this.held.length > 0) this.held.push(bytes);
    else this.give(bytes);
  }

  /** Bytes waiting for the screen to take in what it was given (tests read it). */
  get waiting(): number {
    return this.held.reduce((n, b) => n + b.length, 0);
  }

  private give(bytes: Uint8Array): void {
    const flow = this.flow;
    this.pending += bytes.length;
    this.screen.write(bytes, () => {
      if (flow !== this.flow) return;
      this.pending -= bytes.length;
      while (this.held.length > 0 && this.pending < HIGH_WATER) this.give(this.held.shift() as Uint8Array);
    });
  }

  /** xterm's data: typed, or refused with the sentence. */
  input(data: string): void {
    const ops = readKeys(data);
    if (ops === null) {
      this.ev.note(t("wb.term.control_key"));
      return;
    }
    this.send(ops);
  }

  /** A paste: the number of lines to ask about first (more than one), or 0 when it was sent. */
  paste(text: string, confirmed = false): number {
    const n = pasteLines(text).length;
    if (n > 1 && !confirmed) return n;
    this.send(pasteOps(text));
    return 0;
  }

  private send(ops: InputOp[]): void {
    if (ops.length === 0) return;
    if (!this.attachId && !this.asking) {
      this.ev.note(this.ended ? t("wb.term.ended") : t("wb.term.down"));
      return;
    }
    for (const op of ops) this.queue.push(op);
    void this.pump();
  }

  private async pump(): Promise<void> {
    if (this.inFlight) return;
    const id = this.attachId;
    const op = id ? this.queue.take() : undefined;
    if (!id || !op) return;
    this.inFlight = true;
    let r: WbInputResult | null = null;
    try {
      r = await call("wb.input", "text" in op ? { attach_id: id, text: op.text } : { attach_id: id, keys: [...op.keys] });
    } catch (e) {
      const replaced = this.attachId !== id && (this.asking || this.attachId !== null);
      if (replaced && e instanceof FaceError && e.kind === "problem" && e.reason === "not_found") {
        // The attachment was asked again while this was on its way and the old one was gone
        // before it typed (a refusal for a missing attachment types nothing): it goes on the new one.
        this.queue.putBack(op);
        this.inFlight = false;
        void this.pump();
        return;
      }
      this.queue.clear();
      if (e instanceof FaceError && e.kind === "problem" && e.reason === "not_found") {
        this.ev.note(t("wb.err.session_gone"));
      } else if (e instanceof FaceError && e.kind === "link_down") {
        this.ev.note(t("wb.term.down"));
      } else {
        this.ev.note(wbErrorText(e));
      }
    }
    this.inFlight = false;
    if (r && !r.sent && r.held_reason === "prompt_pending") {
      // Nothing was typed: what waits behind it would land in the agent's prompt.
      this.queue.clear();
      this.ev.note(t("wb.term.prompt_pending"));
    } else if (r && r.held_reason === "enter_dropped") {
      this.ev.note(t("wb.term.enter_dropped"));
    }
    // On the attachment that is there now: one asked again meanwhile takes what waits.
    if (this.attachId) void this.pump();
  }

  /** The session ended: nothing more is written or typed. */
  sessionEnded(): void {
    this.ended = true;
    this.leave();
    this.ev.status("ended");
    this.ev.note(t("wb.term.ended"));
  }

  private down(): void {
    if (this.closed) return;
    // The daemon dropped the attachment with the connection.
    this.attachId = null;
    this.gen++;
    this.asking = false;
    this.queue.clear();
    if (!this.ended) {
      this.ev.status("down");
      this.ev.note(t("wb.term.down"));
    }
  }

  private leave(keepTyping = false): void {
    const id = this.attachId;
    this.attachId = null;
    if (!keepTyping) this.queue.clear();
    if (id && link.value === "up") void call("wb.detach", { attach_id: id }).catch(() => {});
  }

  /** The view went: detach and stop listening. */
  close(): void {
    if (this.closed) return;
    this.gen++;
    this.leave();
    this.closed = true;
    this.offs.forEach((off) => off());
  }
}

// Calls fn each time the link leaves "up".
function linkWatch(fn: () => void): () => void {
  let was = link.value;
  return link.subscribe((v) => {
    if (was === "up" && v !== "up") fn();
    was = v;
  });
}
