// One session: its terminal, transcript and changes, opening it in the desktop's own terminal, and
// stopping it after a question.
import { useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import type { WbSession } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { linkDown } from "../stores/link";
import { Changes } from "./Changes";
import { wbErrorText, wbWordText } from "./errors";
import { stateText, tilde } from "./format";
import { stopSession } from "./store";
import { SessionTerminal } from "./Terminal";
import { Transcript } from "./Transcript";

export type Tab = "terminal" | "transcript" | "changes";
const TABS: readonly Tab[] = ["terminal", "transcript", "changes"];

function isOver(s: WbSession): boolean {
  return s.state === "ended" || s.state === "crashed" || s.state === "lost";
}

function OpenInTerminal({ sid }: { sid: string }) {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  async function open(): Promise<void> {
    setBusy(true);
    setNote(null);
    let word: string;
    try {
      word = await bridge.OpenSessionTerminal(sid);
    } catch {
      word = "failed";
    }
    setBusy(false);
    if (word === "ok") return;
    if (word === "no_terminal") setNote(t("wb.no_terminal"));
    else if (word === "failed") setNote(t("wb.terminal_failed"));
    else setNote(wbWordText(word));
  }
  return (
    <span class="action">
      <button type="button" class="btn" disabled={busy || linkDown.value} onClick={() => void open()}>
        {t("wb.open_terminal")}
      </button>
      {note && (
        <span class="hold-note" role="status">
          {note}
        </span>
      )}
    </span>
  );
}

function StopSession({ sid }: { sid: string }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  async function stop(): Promise<void> {
    setBusy(true);
    try {
      await stopSession(sid);
      setAsking(false);
      setNote(null);
    } catch (e) {
      setNote(wbErrorText(e));
    } finally {
      setBusy(false);
    }
  }
  if (!asking)
    return (
      <button type="button" class="btn" disabled={linkDown.value} onClick={() => setAsking(true)}>
        {t("wb.stop")}
      </button>
    );
  return (
    <div class="wb-stop card" role="alertdialog" aria-label={t("wb.stop_ask")}>
      <p>{t("wb.stop_ask")}</p>
      <button type="button" class="btn danger" disabled={busy || linkDown.value} onClick={() => void stop()}>
        {t("wb.stop_yes")}
      </button>
      <button type="button" class="btn quiet" onClick={() => setAsking(false)}>
        {t("wb.stop_no")}
      </button>
      {note && <p role="status">{note}</p>}
    </div>
  );
}

export function SessionView({ session: s, onBack }: { session: WbSession; onBack: () => void }) {
  const [tab, setTab] = useState<Tab>("terminal");
  const over = isOver(s);
  // The session's record changes with each state the agent reports: the reads follow it.
  const changed = `${s.state}|${s.since}`;
  return (
    <div class="wb-session" data-sid={s.sid}>
      <header class="wb-session-head">
        <button type="button" class="btn quiet" onClick={onBack}>
          {t("wb.back")}
        </button>
        <h3>
          <bdi>{s.name}</bdi>
        </h3>
        <span class="wb-kind">{t(s.kind === "claude" ? "wb.kind.claude" : "wb.kind.shell")}</span>
        <span class="wb-state" data-state={s.state} role="status">
          {stateText(s)}
        </span>
        {s.cwd && (
          <bdi class="wb-cwd" title={s.cwd}>
            {tilde(s.cwd)}
          </bdi>
        )}
        {!over && <OpenInTerminal sid={s.sid} />}
        {!over && <StopSession sid={s.sid} />}
      </header>
      <div role="tablist" class="wb-tabs">
        {TABS.map((x) => (
          <button
            key={x}
            type="button"
            role="tab"
            class="btn quiet"
            aria-selected={tab === x}
            onClick={() => setTab(x)}
          >
            {t(`wb.tab.${x}` as CopyKey)}
          </button>
        ))}
      </div>
      <div role="tabpanel" class="wb-pane">
        {tab === "terminal" && <SessionTerminal sid={s.sid} name={s.name} ended={over} />}
        {tab === "transcript" && <Transcript sid={s.sid} changed={changed} />}
        {tab === "changes" && <Changes sid={s.sid} changed={changed} />}
      </div>
    </div>
  );
}
