// The rooms window's room "hands": the folders shared with the Companion and what it may do in each,
// sharing another through the desktop's own folder chooser, what this computer decides (the
// Companion's browser, the desktop's ask before a screen is shared), the action log. Raising a folder to "read and change" is a hold; everything that
// only narrows (read only, search off, stop sharing) is a plain button.
import { useEffect, useState } from "preact/hooks";
import { errorText, FaceError, reasonText } from "../client/errors";
import type { HandsAuditRow } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import {
  grants,
  openBrowser,
  readAudit,
  refresh,
  replaceGrant,
  revoke,
  shareFolder,
  updateGrant,
  type HandsGrant,
} from "../stores/hands";
import { status } from "../stores/status";
import { useClickCall } from "../ui/clickCall";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { WindowedList } from "../ui/WindowedList";
import type { RoomProps } from "./props";
import { toolTitle } from "../copy/hands";

function indexText(g: HandsGrant): string | null {
  if (!g.search) return null;
  const ix = g.index;
  if (!ix) return t("hands.room.index.none");
  if (ix.state === "ready") return t("hands.room.index.ready", { n: ix.files ?? 0 });
  return t(`hands.room.index.${ix.state}` as CopyKey);
}

function GrantRow({ g }: { g: HandsGrant }) {
  const click = useClickCall();
  const { busy, note } = click;
  const run = (fn: () => Promise<void>) => click.run(fn, errorText);

  const ix = indexText(g);
  return (
    <li class="card grant" data-grant={g.grant_id}>
      <p class="grant-path">{g.path}</p>
      <p class="grant-mode">{t(g.mode === "read_write" ? "hands.room.read_write" : "hands.room.read")}</p>
      {ix && <p class="grant-index">{ix}</p>}
      <label class="switch">
        <input
          type="checkbox"
          checked={g.search}
          disabled={busy}
          onChange={() => void run(() => updateGrant(g.grant_id, { search: !g.search }))}
        />
        {t("hands.room.search")}
      </label>
      <label class="switch">
        <input
          type="checkbox"
          checked={g.repo}
          disabled={busy}
          onChange={() => void run(() => updateGrant(g.grant_id, { repo: !g.repo }))}
        />
        {t("hands.room.repo")}
      </label>
      <div class="grant-actions">
        {g.mode === "read" ? (
          <HoldButton
            method="hands.grant.update"
            params={{ grant_id: g.grant_id, mode: "read_write" }}
            label={t("hands.room.allow_changes")}
            onDone={(r) => replaceGrant(r.grant)}
          />
        ) : (
          <button type="button" class="btn" disabled={busy} onClick={() => void run(() => updateGrant(g.grant_id, { mode: "read" }))}>
            {t("hands.room.make_read_only")}
          </button>
        )}
        <button type="button" class="btn quiet" disabled={busy} onClick={() => void run(() => revoke(g.grant_id))}>
          {t("hands.room.stop_sharing")}
        </button>
      </div>
      <Note text={note} block />
    </li>
  );
}

function ShareFolder() {
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<"read" | "read_write">("read");
  const [search, setSearch] = useState(false);
  const [repo, setRepo] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  async function choose(): Promise<void> {
    setBusy(true);
    setNote(null);
    const word = await shareFolder(mode, search, repo);
    setBusy(false);
    if (word === "granted") {
      setOpen(false);
      setNote(t("hands.room.shared"));
    } else if (word.startsWith("refused:")) {
      setNote(reasonText(word.slice("refused:".length)));
    }
  }

  if (!open)
    return (
      <div class="share">
        <button type="button" class="btn primary" onClick={() => (setOpen(true), setNote(null))}>
          {t("hands.room.share")}
        </button>
        {note && <p role="status">{note}</p>}
      </div>
    );
  return (
    <fieldset class="share card">
      <legend>{t("hands.room.ask")}</legend>
      <label>
        <input type="radio" name="share-mode" checked={mode === "read"} onChange={() => setMode("read")} />
        {t("hands.room.mode_read")}
      </label>
      <label>
        <input type="radio" name="share-mode" checked={mode === "read_write"} onChange={() => setMode("read_write")} />
        {t("hands.room.mode_read_write")}
      </label>
      <label>
        <input type="checkbox" checked={search} onChange={() => setSearch(!search)} />
        {t("hands.room.search")}
      </label>
      <label>
        <input type="checkbox" checked={repo} onChange={() => setRepo(!repo)} />
        {t("hands.room.repo")}
      </label>
      <div class="grant-actions">
        <button type="button" class="btn primary" disabled={busy} onClick={() => void choose()}>
          {t("hands.room.choose")}
        </button>
        <button type="button" class="btn quiet" disabled={busy} onClick={() => setOpen(false)}>
          {t("hands.room.cancel")}
        </button>
      </div>
      {note && <p role="status">{note}</p>}
    </fieldset>
  );
}

function when(at: string): string {
  const d = new Date(at);
  return Number.isFinite(d.getTime()) ? d.toLocaleString() : at;
}

function AuditRow({ r }: { r: HandsAuditRow }) {
  return (
    <div class="audit-row">
      <time dateTime={r.at}>{when(r.at)}</time> <span>{toolTitle(r.tool)}</span>{" "}
      <span>{t(`hands.outcome.${r.outcome}` as CopyKey)}</span> <span>{t(`hands.room.by.${r.approved_by}` as CopyKey)}</span>
      {r.while_locked && <span class="audit-locked"> {t("hands.room.locked")}</span>}
    </div>
  );
}

// A row's key: rows may repeat a time and a tool, so its place in the log (which only grows at its
// end) tells them apart. Defined once, so the list keeps its keys from one render to the next.
const auditKey = (r: HandsAuditRow, i: number) => `${r.at}|${r.tool}|${i}`;

function AuditLog() {
  const [rows, setRows] = useState<readonly HandsAuditRow[]>([]);
  const [more, setMore] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  async function load(before?: string): Promise<void> {
    try {
      const r = await readAudit(before);
      setRows((old) => (before === undefined ? r.rows : [...old, ...r.rows]));
      setMore(r.more);
      setNote(null);
    } catch (e) {
      setNote(errorText(e));
    }
  }

  useEffect(() => {
    void load();
  }, []);

  const last = rows.at(-1);
  return (
    <section class="audit">
      <h3>{t("hands.room.log")}</h3>
      {rows.length === 0 && !note && <p>{t("hands.room.log_empty")}</p>}
      {rows.length > 0 && (
        <WindowedList
          items={rows}
          keyOf={auditKey}
          render={(r) => <AuditRow r={r} />}
          label={t("hands.room.log")}
          follow={false}
          estimate={28}
        />
      )}
      {more && last && (
        <button type="button" class="btn quiet" onClick={() => void load(last.at)}>
          {t("hands.room.older")}
        </button>
      )}
      {note && <p role="status">{note}</p>}
    </section>
  );
}

// The daemon's list of system permissions names other platforms' privacy settings, none of which
// this computer has or reports, so none is a row here. What this computer does decide: whether a
// Chromium is there for the Companion's browser (found when the service starts, so nothing here
// checks it again), and the desktop's own question each time a screen is shared.
function BrowserRow() {
  const [note, setNote] = useState<string | null>(null);
  const browser = status.value?.hands ? (status.value.hands.browser ?? "none") : null;
  async function open(): Promise<void> {
    try {
      await openBrowser();
      setNote(t("hands.room.browser_opened"));
    } catch (e) {
      setNote(
        e instanceof FaceError && e.kind === "problem" && e.reason === "not_available_yet"
          ? t("hands.room.no_chromium")
          : errorText(e),
      );
    }
  }
  return (
    <li class="browser-open" data-browser={browser ?? undefined}>
      <span class="perm-name">{t("hands.room.browser_row")}</span>
      {browser && (
        <span class="perm-state" data-state={browser === "ready" ? "granted" : "denied"}>
          {t(browser === "ready" ? "hands.room.chromium_ready" : "hands.room.no_chromium")}
        </span>
      )}
      {browser !== "none" && (
        <button type="button" class="btn" onClick={() => void open()}>
          {t("hands.room.browser")}
        </button>
      )}
      {note && <p role="status">{note}</p>}
    </li>
  );
}

export default function HandsRoom(_props: RoomProps) {
  useEffect(() => {
    void refresh();
  }, []);
  const list = grants.value;
  return (
    <div class="room hands-room">
      <h2>{t("hands.room.title")}</h2>
      <section>
        <h3>{t("hands.room.folders")}</h3>
        {list.length === 0 && <p>{t("hands.room.none")}</p>}
        <ul class="grants">
          {list.map((g) => (
            <GrantRow key={g.grant_id} g={g} />
          ))}
        </ul>
        <ShareFolder />
      </section>
      <section>
        <h3>{t("hands.room.permissions")}</h3>
        <ul class="permissions">
          <BrowserRow />
          <li class="perm-screen">{t("hands.room.screen_asks")}</li>
        </ul>
      </section>
      <AuditLog />
    </div>
  );
}
