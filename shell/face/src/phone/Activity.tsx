// What phones and the Companion did on this computer, in words and without content, newest first:
// the workbench's audit read 50 rows at a time in the windowed list. And the sheet of what happened
// while the screen was locked, which stays until the person says Done.
import { useEffect, useState } from "preact/hooks";
import type { WbAuditRow } from "../contract.gen";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { useClickCall } from "../ui/clickCall";
import { Note } from "../ui/Note";
import { WindowedList } from "../ui/WindowedList";
import { dismissUnlock, onActivity, readAudit, unlock } from "./store";
import { isolated } from "../ui/Named";
import { auditSentence, refusalFor, when } from "./words";

export const AUDIT_PAGE = 50;

/** An activity row in words, the phone's label isolated as text wherever the sentence names it. */
export function AuditLine({ row, now }: { row: WbAuditRow; now: number }) {
  const { sentence, label } = auditSentence(row, now);
  return <>{isolated(sentence, label)}</>;
}

// A row's key: rows may repeat a time, an event and an actor, so its place in the list (older pages
// are added at its end) tells them apart. Defined once, so the list keeps its keys between renders.
const activityKey = (r: WbAuditRow, i: number) => `${r.at}|${r.event}|${r.actor}|${i}`;

export function Activity() {
  const [rows, setRows] = useState<readonly WbAuditRow[]>([]);
  const [more, setMore] = useState(false);
  const { note, busy, run } = useClickCall();

  function load(before?: string): Promise<void> {
    return run(
      () => readAudit(AUDIT_PAGE, before),
      refusalFor("wb.audit.tail"),
      (r) => {
        setRows((old) => (before === undefined ? r.rows : [...old, ...r.rows]));
        setMore(r.more);
      },
    );
  }

  useEffect(() => {
    void load();
    // A phone coming or going, and a pairing, are rows of their own: the newest page is read again.
    return onActivity(() => void load());
  }, []);

  const last = rows.at(-1);
  const now = Date.now();
  return (
    <section class="phone-activity" aria-label={t("phone.activity.title")}>
      <h3>{t("phone.activity.title")}</h3>
      {rows.length === 0 && !note && !busy && <p class="dim">{t("phone.activity.none")}</p>}
      {rows.length > 0 && (
        <WindowedList
          items={rows}
          keyOf={activityKey}
          render={(r) => (
            <p class="phone-audit-row">
              <AuditLine row={r} now={now} />
            </p>
          )}
          label={t("phone.activity.title")}
          follow={false}
          estimate={28}
          class="phone-audit"
        />
      )}
      {more && last && (
        <button type="button" class="btn quiet" disabled={busy || linkDown.value} onClick={() => void load(last.at)}>
          {t("phone.activity.older")}
        </button>
      )}
      <Note text={note} block />
    </section>
  );
}

export function UnlockSheet() {
  const u = unlock.value;
  const { note, busy, run } = useClickCall();
  if (!u) return null;
  const now = Date.now();
  return (
    <div class="phone-sheet-back">
      <div class="phone-sheet card" role="dialog" aria-modal="true" aria-label={t("phone.unlock.title")}>
        <h3>{t("phone.unlock.title")}</h3>
        {u.since && <p class="dim">{t("phone.unlock.since", { time: when(u.since, now) })}</p>}
        <ul role="list" class="phone-unlock-items">
          {u.items.map((r, i) => (
            <li key={i}>
              <AuditLine row={r} now={now} />
            </li>
          ))}
        </ul>
        <div class="row">
          <button
            type="button"
            class="btn primary"
            disabled={busy || linkDown.value}
            onClick={() =>
              void run(dismissUnlock, refusalFor("wb.unlocksheet.dismiss"))
            }
          >
            {t("phone.unlock.done")}
          </button>
        </div>
        <Note text={note} block />
      </div>
    </div>
  );
}
