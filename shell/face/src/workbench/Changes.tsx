// What a session changed, as git in its folder says: the branch, each file with its status and
// line counts, the totals; a file opens its patch in monospace with added and removed lines tinted.
// Paths and patches are text nodes only.
import { useEffect, useState } from "preact/hooks";
import type { Methods } from "../contract.gen";
import { t } from "../copy/copy";
import { wbErrorText } from "./errors";
import { readChanges, readDiff } from "./store";
import { fileStatus } from "./format";

type ChangesResult = Methods["wb.changes.get"]["result"];
type DiffResult = Methods["wb.diff.get"]["result"];

function lineClass(l: string): string {
  if (l.startsWith("+++") || l.startsWith("---")) return "wb-patch-file";
  if (l.startsWith("+")) return "wb-patch-add";
  if (l.startsWith("-")) return "wb-patch-del";
  if (l.startsWith("@@")) return "wb-patch-hunk";
  return "";
}

export function Patch({ diff }: { diff: DiffResult }) {
  const lines = diff.patch.split("\n");
  if (lines.at(-1) === "") lines.pop();
  return (
    <figure class="wb-patch">
      <figcaption>
        <bdi>{diff.path}</bdi>
      </figcaption>
      {diff.binary ? (
        <p>{t("wb.ch.binary")}</p>
      ) : (
        <pre>
          {lines.map((l, i) => (
            <span key={i} class={lineClass(l)}>
              {l + "\n"}
            </span>
          ))}
        </pre>
      )}
      {diff.truncated && <p class="wb-patch-cut">{t("wb.ch.truncated")}</p>}
    </figure>
  );
}

export function Changes({ sid, changed }: { sid: string; changed: string }) {
  const [res, setRes] = useState<ChangesResult | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [diff, setDiff] = useState<DiffResult | null>(null);
  const [diffNote, setDiffNote] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readChanges(sid).then(
      (r) => live && (setRes(r), setNote(null)),
      (e: unknown) => live && setNote(wbErrorText(e, "git")),
    );
    return () => {
      live = false;
    };
  }, [sid, changed]);

  async function open(path: string): Promise<void> {
    setDiffNote(null);
    try {
      setDiff(await readDiff(sid, path));
    } catch (e) {
      setDiff(null);
      setDiffNote(wbErrorText(e, "diff"));
    }
  }

  return (
    <section class="wb-changes" aria-label={t("wb.ch.label")}>
      {res?.branch && <p class="wb-branch">{t("wb.ch.branch", { branch: res.branch })}</p>}
      {res && res.files.length === 0 && <p>{t("wb.ch.none")}</p>}
      {res && res.files.length > 0 && (
        <>
          <p class="wb-totals">
            {t(res.files.length + (res.more ?? 0) === 1 ? "wb.ch.totals_one" : "wb.ch.totals", {
              files: res.files.length + (res.more ?? 0),
              added: res.added,
              removed: res.removed,
            })}
          </p>
          <ul class="wb-files">
            {res.files.map((f) => (
              <li key={f.path}>
                <button type="button" class="btn quiet wb-file" onClick={() => void open(f.path)}>
                  <span class="wb-file-status">{fileStatus(f.status)}</span> <bdi class="wb-file-path">{f.path}</bdi>{" "}
                  {f.binary ? (
                    <span class="wb-file-binary">{t("wb.ch.binary")}</span>
                  ) : (
                    <span class="wb-file-lines">
                      <span class="wb-add">+{f.added}</span> <span class="wb-del">−{f.removed}</span>
                    </span>
                  )}
                </button>
              </li>
            ))}
          </ul>
          {res.more !== undefined && res.more > 0 && <p class="wb-more">{t("wb.ch.more", { n: res.more })}</p>}
        </>
      )}
      {note && (
        <p class="hold-note" role="status">
          {note}
        </p>
      )}
      {diff && (
        <div class="wb-diff">
          <Patch diff={diff} />
          <button type="button" class="btn quiet" onClick={() => setDiff(null)}>
            {t("wb.ch.close")}
          </button>
        </div>
      )}
      {diffNote && (
        <p class="hold-note" role="status">
          {diffNote}
        </p>
      )}
    </section>
  );
}
