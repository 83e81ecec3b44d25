// Saving a received media into a folder the person shared for changing: the folder, the file name,
// and a hold (the one approved write of opened bytes). Then "Open" and "Show in folder".
import { useEffect, useState } from "preact/hooks";
import type { MediaRef } from "../contract.gen";
import { t } from "../copy/copy";
import { grants, refresh as refreshHands, shareFolder } from "../stores/hands";
import { ActionButton } from "../ui/ActionButton";
import { HoldButton } from "../ui/HoldButton";
import { reasonRefusal } from "../ui/refusal";
import { refusal } from "./words";

function defaultName(m: MediaRef, now: Date = new Date()): string {
  if (m.name) return m.name;
  const d = now.toISOString().slice(0, 10);
  const ext = m.mime === "image/png" ? "png" : m.mime === "image/gif" ? "gif" : m.mime === "image/webp" ? "webp" : "jpg";
  return `photo-${d}.${ext}`;
}

export function SaveSheet({ media, onClose }: { media: MediaRef; onClose: () => void }) {
  const folders = grants.value.filter((g) => g.mode === "read_write");
  const [grant, setGrant] = useState<string>("");
  const [name, setName] = useState(() => defaultName(media));
  const [saved, setSaved] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    void refreshHands();
  }, []);
  useEffect(() => {
    const first = folders[0];
    if (grant === "" && first) setGrant(first.grant_id);
  }, [folders.length]);

  async function share(): Promise<void> {
    setNote(null);
    const word = await shareFolder("read_write", false, false);
    if (word.startsWith("refused:")) setNote(reasonRefusal(word.slice("refused:".length)));
  }

  return (
    <div class="pp-sheet card" role="dialog" aria-label={t("people.save.title", { name })}>
      <h3>
        {t("people.save.title", { name: "" })}
        <bdi>{name}</bdi>
      </h3>
      {saved === null ? (
        <>
          {folders.length === 0 ? (
            <p>{t("people.save.no_folders")}</p>
          ) : (
            <fieldset>
              <legend>{t("people.save.folder")}</legend>
              {folders.map((g) => (
                <label key={g.grant_id}>
                  <input type="radio" name="save-folder" checked={grant === g.grant_id} onChange={() => setGrant(g.grant_id)} />
                  {g.path}
                </label>
              ))}
            </fieldset>
          )}
          <button type="button" class="btn quiet" onClick={() => void share()}>
            {t("people.save.share")}
          </button>
          <label class="pp-field">
            {t("people.save.name")}
            <input type="text" maxLength={255} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <HoldButton
            method="media.save"
            params={{ media_id: media.media_id, grant_id: grant, name: name.trim() }}
            label={t("people.save.hold")}
            disabled={grant === "" || name.trim() === ""}
            refusal={refusal}
            onDone={(r) => setSaved(r.name)}
          />
        </>
      ) : (
        <>
          <p role="status">{t("people.save.done", { name: saved })}</p>
          <div class="pp-row">
            <ActionButton method="media.saved.open" params={{ media_id: media.media_id, how: "open" }} refusal={refusal}>
              {t("people.save.open")}
            </ActionButton>
            <ActionButton method="media.saved.open" params={{ media_id: media.media_id, how: "reveal" }} refusal={refusal}>
              {t("people.save.reveal")}
            </ActionButton>
          </div>
        </>
      )}
      {note && <p role="status">{note}</p>}
      <button type="button" class="btn quiet" onClick={onClose}>
        {t("people.save.close")}
      </button>
    </div>
  );
}
