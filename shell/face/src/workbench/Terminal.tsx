// A session's terminal in the room: xterm with its fit addon in a region named for the session.
// The bytes go only to xterm, never into markup. The fit addon sets the size from the pane before
// the first attach; a size change attaches again once the pane has kept its size for 300 ms. A paste of several lines asks
// first. Opening the terminal gives it the keyboard.
import "@xterm/xterm/css/xterm.css";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal as XTerm } from "@xterm/xterm";
import { useEffect, useRef, useState } from "preact/hooks";
import { offerToRig } from "../client/rig";
import { t } from "../copy/copy";
import { notePaneSize } from "../stores/workbench";
import { drawNow } from "./drawNow";
import { EchoFrames, TermLink, type Screen, type TermStatus } from "./term";

export const RESIZE_SETTLE_MS = 300;

export interface TerminalProps {
  sid: string;
  name: string;
  /** The session ended (its terminal stays readable). */
  ended: boolean;
}

export function SessionTerminal({ sid, name, ended }: TerminalProps) {
  const host = useRef<HTMLDivElement>(null);
  const linkRef = useRef<TermLink | null>(null);
  const termRef = useRef<XTerm | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [status, setStatus] = useState<TermStatus>("attaching");
  const [paste, setPaste] = useState<{ text: string; n: number } | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const term = new XTerm({
      cursorBlink: false,
      fontFamily: '"DejaVu Sans Mono", ui-monospace, monospace',
      fontSize: 15,
      scrollback: 5000,
      theme: { background: "#080b13", foreground: "#e6e9f2", cursor: "#9bb3ff" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    // The test build's benchmark times this xterm's writes in the real page.
    offerToRig("terminal", term);
    const frames = new EchoFrames();
    // A key's echo is drawn as soon as xterm has taken it in; all else in xterm's next frame.
    const screen: Screen = {
      reset: () => term.reset(),
      write: (d, done) =>
        term.write(d, () => {
          if (frames.takeEcho()) drawNow(term);
          done?.();
        }),
    };
    const link = new TermLink(sid, screen, { note: setNote, status: setStatus });
    linkRef.current = link;
    termRef.current = term;
    const data = term.onData((d) => {
      frames.typed();
      link.input(d);
    });
    // The session is sized to the pane before its first screen is drawn, so the snapshot comes
    // laid out for the rows it is written into. A pane not laid out yet attaches when it is.
    let attached = false;
    const fitted = (): boolean => {
      try {
        const d = fit.proposeDimensions();
        if (!d || !(d.cols > 0 && d.rows > 0)) return false;
        if (d.cols !== term.cols || d.rows !== term.rows) fit.fit();
      } catch {
        // Not laid out yet: the observer below fits it when it is.
        return false;
      }
      notePaneSize(term.cols, term.rows);
      return true;
    };
    const firstAttach = (): void => {
      if (attached || !fitted()) return;
      attached = true;
      void link.attach(term.cols, term.rows);
    };
    firstAttach();
    term.focus();

    // A paste is read here, before xterm turns it into keys.
    const onPaste = (e: ClipboardEvent) => {
      const text = e.clipboardData?.getData("text/plain") ?? "";
      e.preventDefault();
      e.stopPropagation();
      if (!text) return;
      const n = link.paste(text);
      if (n > 0) setPaste({ text, n });
    };
    el.addEventListener("paste", onPaste, true);

    let settle: ReturnType<typeof setTimeout> | null = null;
    const ro =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            if (!attached) return firstAttach();
            if (settle !== null) clearTimeout(settle);
            settle = setTimeout(() => {
              settle = null;
              if (fitted()) link.resize(term.cols, term.rows);
            }, RESIZE_SETTLE_MS);
          });
    ro?.observe(el);

    return () => {
      ro?.disconnect();
      if (settle !== null) clearTimeout(settle);
      el.removeEventListener("paste", onPaste, true);
      data.dispose();
      frames.stop();
      link.close();
      linkRef.current = null;
      termRef.current = null;
      term.dispose();
    };
  }, [sid]);

  useEffect(() => {
    if (ended) linkRef.current?.sessionEnded();
  }, [ended]);

  return (
    <section class="wb-terminal" role="region" aria-label={t("wb.term.region", { name })} data-status={status}>
      <div class="wb-term-host" ref={host} />
      {paste && (
        <div class="wb-paste card" role="dialog" aria-label={t("wb.term.paste_ask", { n: paste.n })}>
          <p>{t("wb.term.paste_ask", { n: paste.n })}</p>
          <div class="grant-actions">
            <button
              type="button"
              class="btn primary"
              onClick={() => {
                linkRef.current?.paste(paste.text, true);
                setPaste(null);
                termRef.current?.focus();
              }}
            >
              {t("wb.term.paste_yes")}
            </button>
            <button
              type="button"
              class="btn quiet"
              onClick={() => {
                setPaste(null);
                termRef.current?.focus();
              }}
            >
              {t("wb.term.paste_no")}
            </button>
          </div>
        </div>
      )}
      {note && (
        <p class="wb-term-note" role="status">
          {note}
        </p>
      )}
    </section>
  );
}
