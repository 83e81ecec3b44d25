// The readable session: what the daemon cleaned from the agent's transcript, in the windowed list.
// Every text is a text node, isolated for direction, so a name or message in another script (or one
// made to look like markup) stays as written.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../copy/copy";
import { WindowedList } from "../ui/WindowedList";
import { wbErrorText } from "./errors";
import { clock, size } from "./format";
import { readTranscript } from "./store";
import { mergeItems, nextFrom, type WbTranscriptItem } from "./transcript";

// Pages read one after another to catch up; past this the person asks for more.
const CATCH_UP_PAGES = 20;

function Text({ s }: { s: string | undefined }) {
  return s ? <bdi class="wb-text">{s}</bdi> : null;
}

export function ItemRow({ it }: { it: WbTranscriptItem }) {
  switch (it.k) {
    case "turn_start":
    case "turn_end":
      return (
        <div class="wb-tr-divider" data-k={it.k} role="separator">
          {t(it.k === "turn_start" ? "wb.tr.turn_start" : "wb.tr.turn_end", { time: clock(it.at) }).trim()}
        </div>
      );
    case "message":
      return (
        <div class="wb-tr-msg" data-role={it.role ?? "assistant"}>
          <span class="wb-tr-who">{t(it.role === "user" ? "wb.tr.you" : "wb.tr.agent")}</span> <Text s={it.text} />
        </div>
      );
    case "thinking":
      return (
        <details class="wb-tr-thinking">
          <summary>{t("wb.tr.thinking")}</summary>
          <Text s={it.text} />
        </details>
      );
    case "tool_use":
      return (
        <div class="wb-tr-tool">
          <span class="wb-tr-who">{t("wb.tr.tool")}</span> <bdi class="wb-tr-name">{it.name ?? ""}</bdi>{" "}
          <Text s={it.input?.summary} />
        </div>
      );
    case "tool_result":
      return (
        <div class="wb-tr-result" data-error={it.error ? "" : undefined}>
          <span class="wb-tr-who">{it.error ? t("wb.tr.failed") : t("wb.tr.result")}</span>{" "}
          {it.status && <bdi class="wb-tr-status">{it.status}</bdi>} <Text s={it.text} />
        </div>
      );
    case "image":
      return <div class="wb-tr-image">{t("wb.tr.image", { size: size(it.bytes ?? 0) })}</div>;
    case "subagent":
      return (
        <div class="wb-tr-sub">
          <span class="wb-tr-who">{t("wb.tr.subagent")}</span> <bdi class="wb-tr-name">{it.name ?? ""}</bdi>{" "}
          {it.status && <bdi class="wb-tr-status">{it.status}</bdi>} <Text s={it.text} />
        </div>
      );
    default:
      return (
        <div class="wb-tr-note">
          <span class="wb-tr-who">{t("wb.tr.note")}</span> <Text s={it.text} />
        </div>
      );
  }
}

// The list's key and drawing, the same functions on every render: a new one would make the list
// draw all its rows again each time a page comes in.
const itemKey = (it: WbTranscriptItem) => it.id;
const itemRow = (it: WbTranscriptItem) => <ItemRow it={it} />;

export function Transcript({ sid, changed }: { sid: string; changed: string }) {
  const [items, setItems] = useState<WbTranscriptItem[]>([]);
  const [more, setMore] = useState(false);
  const [unknown, setUnknown] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const itemsRef = useRef<WbTranscriptItem[]>([]);
  const reading = useRef(false);
  const again = useRef(false);
  const live = useRef(true);

  async function read(pages: number): Promise<void> {
    if (reading.current) {
      again.current = true;
      return;
    }
    reading.current = true;
    try {
      for (let i = 0; i < pages && live.current; i++) {
        const r = await readTranscript(sid, nextFrom(itemsRef.current));
        if (!live.current) return;
        itemsRef.current = mergeItems(itemsRef.current, r.items);
        setItems(itemsRef.current);
        setUnknown(r.schema === "unknown");
        setMore(r.has_more);
        setNote(null);
        if (!r.has_more) break;
      }
    } catch (e) {
      if (live.current) setNote(wbErrorText(e));
    } finally {
      reading.current = false;
    }
    if (again.current && live.current) {
      again.current = false;
      void read(CATCH_UP_PAGES);
    }
  }

  useEffect(() => {
    live.current = true;
    itemsRef.current = [];
    setItems([]);
    void read(CATCH_UP_PAGES);
    return () => {
      live.current = false;
    };
  }, [sid]);

  // The session changed: read on from where the list is.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void read(CATCH_UP_PAGES);
  }, [changed]);

  return (
    <section class="wb-transcript" aria-label={t("wb.tr.label")}>
      {unknown && <p class="wb-tr-schema">{t("wb.tr.unknown_schema")}</p>}
      {items.length === 0 && !note && <p>{t("wb.tr.empty")}</p>}
      {items.length > 0 && (
        <WindowedList
          items={items}
          keyOf={itemKey}
          render={itemRow}
          label={t("wb.tr.label")}
          follow
          estimate={40}
        />
      )}
      {more && (
        <button type="button" class="btn quiet" onClick={() => void read(CATCH_UP_PAGES)}>
          {t("wb.tr.more")}
        </button>
      )}
      {note && (
        <p class="hold-note" role="status">
          {note}
        </p>
      )}
    </section>
  );
}
