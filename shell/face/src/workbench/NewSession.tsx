// Starting a session: Claude Code or a shell, in one of the code folders shared with the Companion
// (or one shared now through the desktop's folder chooser, which is then the one chosen), with a
// name, as a seat the Companion may propose prompts to, and for Claude Code in a worktree of its own.
import { useEffect, useState } from "preact/hooks";
import { reasonText } from "../client/errors";
import { LIMITS, type Methods, type WbSession, type WbSessionKind } from "../contract.gen";
import { t } from "../copy/copy";
import { grants, refresh as refreshHands, shareFolder } from "../stores/hands";
import { linkDown } from "../stores/link";
import { paneSize } from "../stores/workbench";
import { newSession } from "./store";
import { wbErrorText } from "./errors";
import { tilde } from "./format";

export interface NewSessionProps {
  onStarted: (s: WbSession) => void;
  onCancel: () => void;
}

// Before any terminal pane in this page was fitted.
const DEFAULT_SIZE = { cols: 100, rows: 30 } as const;

// A worktree's name from the session's: letters, digits and dashes.
function worktreeName(name: string): string {
  const w = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60);
  return w || "session";
}

export function NewSession({ onStarted, onCancel }: NewSessionProps) {
  const [kind, setKind] = useState<WbSessionKind>("claude");
  const [folder, setFolder] = useState("");
  const [name, setName] = useState("");
  const [seat, setSeat] = useState(false);
  const [worktree, setWorktree] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    void refreshHands();
  }, []);

  const folders = grants.value.filter((g) => g.repo);
  // The first code folder is the one chosen until the person picks another.
  const chosen = folders.some((g) => g.grant_id === folder) ? folder : (folders[0]?.grant_id ?? "");

  async function share(): Promise<void> {
    setBusy(true);
    setNote(null);
    const before = new Set(grants.value.map((g) => g.grant_id));
    const word = await shareFolder("read", false, true);
    setBusy(false);
    if (word === "granted") {
      const added = grants.value.find((g) => g.repo && !before.has(g.grant_id));
      if (added) setFolder(added.grant_id);
      setNote(t("wb.new.shared"));
    } else if (word.startsWith("refused:")) {
      setNote(reasonText(word.slice("refused:".length)));
    }
  }

  async function start(): Promise<void> {
    if (kind === "claude" && !chosen) {
      setNote(t("wb.new.pick_folder"));
      return;
    }
    setBusy(true);
    setNote(null);
    const n = name.trim();
    // The size the room's terminal pane last fitted to, so the first screen is drawn for it.
    const size = paneSize() ?? DEFAULT_SIZE;
    const params: Methods["wb.session.new"]["params"] = { kind, cols: size.cols, rows: size.rows };
    if (chosen) params.repo_grant_id = chosen;
    if (n) params.name = n.slice(0, LIMITS.WbSessionNewParams.name.max_chars);
    if (seat) params.seat = true;
    if (kind === "claude" && worktree) params.worktree = worktreeName(n);
    try {
      onStarted(await newSession(params));
    } catch (e) {
      setNote(wbErrorText(e));
      setBusy(false);
    }
  }

  return (
    <fieldset class="card wb-new">
      <legend>{t("wb.new")}</legend>
      <div role="radiogroup" aria-label={t("wb.new.kind")}>
        <label>
          <input type="radio" name="wb-kind" checked={kind === "claude"} onChange={() => setKind("claude")} />
          {t("wb.kind.claude")}
        </label>
        <label>
          <input type="radio" name="wb-kind" checked={kind === "shell"} onChange={() => setKind("shell")} />
          {t("wb.kind.shell")}
        </label>
      </div>
      <label class="wb-field">
        <span>{t("wb.new.folder")}</span>
        <select value={chosen} disabled={folders.length === 0} onChange={(e) => setFolder(e.currentTarget.value)}>
          {folders.length === 0 && <option value="">{t("wb.new.folder_none")}</option>}
          {folders.map((g) => (
            <option key={g.grant_id} value={g.grant_id}>
              {tilde(g.path)}
            </option>
          ))}
        </select>
      </label>
      <button type="button" class="btn" disabled={busy} onClick={() => void share()}>
        {t("wb.new.share")}
      </button>
      <label class="wb-field">
        <span>{t("wb.new.name")}</span>
        <input type="text" value={name} maxLength={LIMITS.WbSessionNewParams.name.max_chars} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        <input type="checkbox" checked={seat} onChange={() => setSeat(!seat)} />
        {t("wb.new.seat")}
      </label>
      {/* Only Claude Code works in a worktree; for a shell the line keeps its place unseen, so the
          form does not shrink under the pointer when the kind changes. */}
      <label class={kind === "claude" ? undefined : "wb-unseen"} aria-hidden={kind === "claude" ? undefined : "true"}>
        <input
          type="checkbox"
          checked={worktree}
          disabled={kind !== "claude"}
          onChange={() => setWorktree(!worktree)}
        />
        {t("wb.new.worktree")}
      </label>
      <div class="grant-actions">
        <button type="button" class="btn primary" disabled={busy || linkDown.value} onClick={() => void start()}>
          {t("wb.new.start")}
        </button>
        <button type="button" class="btn quiet" disabled={busy} onClick={onCancel}>
          {t("wb.new.cancel")}
        </button>
      </div>
      {note && <p role="status">{note}</p>}
    </fieldset>
  );
}
