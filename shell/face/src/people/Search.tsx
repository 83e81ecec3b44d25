// Search across the conversations of one kind (People's or the Spaces'): words, or a kind of
// message by its chip; a hit opens its thread at the message.
import { useState } from "preact/hooks";
import type { ChatMessage } from "../contract.gen";
import { t } from "../copy/copy";
import type { Convo, SearchKind } from "./convo";
import { rowWords } from "./Message";
import { refusal, timeWords } from "./words";

const CHIPS: readonly SearchKind[] = ["image", "video", "file", "voice", "link", "poll"];

export function Search({ convo, onClose }: { convo: Convo; onClose: () => void }) {
  const [q, setQ] = useState("");
  const [kind, setKind] = useState<SearchKind | null>(null);
  const [hits, setHits] = useState<ChatMessage[] | null>(null);
  const [note, setNote] = useState<string | null>(null);

  async function go(query: string, k: SearchKind | null): Promise<void> {
    if (query.trim() === "" && k === null) {
      setHits(null);
      return;
    }
    setNote(null);
    try {
      const r = await convo.api.search(query.trim(), k);
      setHits(r.hits.map((h) => h.message));
    } catch (e) {
      setNote(refusal(e));
    }
  }

  return (
    <div class="pp-search">
      <form
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void go(q, kind);
        }}
      >
        <input type="search" aria-label={t("people.search")} placeholder={t("people.search")} maxLength={200} value={q} onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit" class="btn">
          {t("people.search_go")}
        </button>
        <button type="button" class="btn quiet" onClick={onClose}>
          {t("people.search_close")}
        </button>
      </form>
      <div class="pp-chips" role="group" aria-label={t("people.search")}>
        {CHIPS.map((k) => (
          <button
            key={k}
            type="button"
            class="pp-chip"
            aria-pressed={kind === k}
            onClick={() => {
              const next = kind === k ? null : k;
              setKind(next);
              void go(q, next);
            }}
          >
            {t(`people.chip.${k}`)}
          </button>
        ))}
      </div>
      {note && <p role="status">{note}</p>}
      {hits && hits.length === 0 && <p class="pp-quiet">{t("people.search_none")}</p>}
      {hits && hits.length > 0 && (
        <ul class="pp-hits" aria-label={t("people.hits")}>
          {hits.map((m) => (
            <li key={m.message_id}>
              <button type="button" class="pp-open" onClick={() => void convo.openThread(m.thread_id, m.message_id)}>
                <bdi class="pp-name">{m.from_me ? t("people.reply.you") : m.from.name}</bdi>
                <span class="pp-preview">{rowWords(m, convo.scope)}</span>
                <span class="pp-time">{timeWords(m.at)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
