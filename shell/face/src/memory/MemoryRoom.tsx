// Memory: the Companion's pages, a page's lines (closed ones struck through, those the phone holds
// back counted), and the edits a person makes to them, saved with a hold and followed to where they
// landed.
import { useEffect, useRef, useState } from "preact/hooks";
import type { WikiOpKind } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { has } from "../stores/node";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { refusal } from "../ui/refusal";
import {
  batch,
  closePage,
  discard,
  forgetting,
  openPage,
  page,
  pageError,
  pageGone,
  pages,
  pagesError,
  phoneCanApply,
  readPages,
  readStatus,
  sent,
  stage,
  subscribe,
  tracked,
  unstage,
  type PageLine,
  type Tracked,
} from "./store";
import "./memory.css";

function when(ts: string): string {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function opLabel(kind: WikiOpKind, about: string): string {
  return t(`memory.op.${kind}` as CopyKey, { text: about });
}

export function chipText(x: Pick<Tracked, "state" | "reject">): string {
  if (x.state !== "rejected") return t(`memory.state.${x.state}` as CopyKey);
  return x.reject ? t(`memory.reject.${x.reject}` as CopyKey) : t("memory.reject.unknown");
}

function PageList() {
  const list = pages.value;
  return (
    <section>
      <h3>{t("memory.pages")}</h3>
      <Note text={pagesError.value} block />
      {list === null && !pagesError.value && <p>{t("memory.reading")}</p>}
      {list && list.length === 0 && <p>{t("memory.empty")}</p>}
      {list && list.length > 0 && (
        <ul class="memory-pages">
          {list.map((p) => (
            <li key={p.page_id}>
              <button type="button" onClick={() => void openPage(p.page_id)}>
                <span>
                  <bdi>{p.title}</bdi>
                </span>
                <span class="faint">
                  {p.kind && <bdi>{p.kind}</bdi>}
                  {p.kind && p.updated_at ? " · " : ""}
                  {p.updated_at && t("memory.updated", { when: when(p.updated_at) })}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Line({ l, canEdit, onNote }: { l: PageLine; canEdit: boolean; onNote: (s: string | null) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(l.text);
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) box.current?.focus();
  }, [editing]);
  if (l.kind === "head") return <h4>{<bdi>{l.text}</bdi>}</h4>;
  const words = l.closed ? (
    <s>
      <bdi>{l.text}</bdi>
    </s>
  ) : (
    <bdi>{l.text}</bdi>
  );
  const act = (kind: WikiOpKind, newText?: string) => onNote(stage(kind, newText ?? l.text, l.line_id, newText));
  if (editing) {
    const done = () => {
      const v = text.trim();
      if (v && v !== l.text) act("amend", v);
      setEditing(false);
    };
    return (
      <div class="memory-line">
        <input
          ref={box}
          aria-label={t("memory.line_text")}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") done();
            if (e.key === "Escape") setEditing(false);
          }}
        />
        <button type="button" class="btn" onClick={done}>
          {t("memory.change")}
        </button>
        <button type="button" class="btn quiet" onClick={() => setEditing(false)}>
          {t("memory.cancel")}
        </button>
      </div>
    );
  }
  return (
    <div class="memory-line" data-line={l.line_id}>
      <p class="text">{words}</p>
      {canEdit && l.editable && (
        <>
          <button type="button" class="btn quiet" onClick={() => (setText(l.text), setEditing(true))}>
            {t("memory.edit")}
          </button>
          {!l.closed && (
            <button type="button" class="btn quiet" onClick={() => act("close")}>
              {t("memory.done")}
            </button>
          )}
          <button type="button" class="btn quiet" onClick={() => act("protect")}>
            {t("memory.keep")}
          </button>
          <button type="button" class="btn quiet" onClick={() => act("forget")}>
            {t("memory.forget")}
          </button>
        </>
      )}
    </div>
  );
}

function AddLine({ onNote }: { onNote: (s: string | null) => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) box.current?.focus();
  }, [open]);
  if (!open) {
    return (
      <button type="button" class="btn" onClick={() => setOpen(true)}>
        {t("memory.add")}
      </button>
    );
  }
  const add = () => {
    const v = text.trim();
    if (!v) return;
    const why = stage("append", v, undefined, v);
    onNote(why);
    if (!why) setText("");
  };
  return (
    <div class="memory-add">
      <input
        ref={box}
        aria-label={t("memory.new_line")}
        placeholder={t("memory.new_line")}
        value={text}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") add();
          if (e.key === "Escape") setOpen(false);
        }}
      />
      <button type="button" class="btn" onClick={add}>
        {t("memory.add")}
      </button>
      <button type="button" class="btn quiet" onClick={() => setOpen(false)}>
        {t("memory.cancel")}
      </button>
    </div>
  );
}

function Changes() {
  const list = batch.value;
  if (list.length === 0) return null;
  return (
    <section class="card">
      <h3>{t("memory.changes")}</h3>
      <ul class="memory-changes">
        {list.map((b) => (
          <li key={b.op.op_id}>
            <span>
              <bdi>{opLabel(b.op.kind, b.about)}</bdi>
            </span>
            <button type="button" class="btn quiet" onClick={() => unstage(b.op.op_id)}>
              {t("memory.cancel")}
            </button>
          </li>
        ))}
      </ul>
      <div class="grant-actions">
        <HoldButton
          method="wiki.ops.send"
          params={{ ops: list.map((b) => b.op) }}
          label={t("memory.hold_save")}
          refusal={refusal}
          onDone={(r) => sent("batch", r.ops)}
        />
        <button type="button" class="btn quiet" onClick={discard}>
          {t("memory.discard")}
        </button>
      </div>
    </section>
  );
}

function Forget() {
  const f = forgetting.value;
  if (!f) return null;
  return (
    <section class="card" role="dialog" aria-label={t("memory.hold_forget")}>
      <p>
        <bdi>{t("memory.forget_what", { text: f.about })}</bdi>
      </p>
      <div class="grant-actions">
        <HoldButton
          method="wiki.ops.send"
          params={{ ops: [f.op] }}
          label={t("memory.hold_forget")}
          shortcut={false}
          refusal={refusal}
          onDone={(r) => sent("forget", r.ops)}
        />
        <button type="button" class="btn quiet" onClick={() => (forgetting.value = null)}>
          {t("memory.cancel")}
        </button>
      </div>
    </section>
  );
}

function Sent() {
  const list = tracked.value.filter((x) => x.op.page_id === page.value?.page_id);
  if (list.length === 0) return null;
  return (
    <ul class="memory-sent">
      {list.map((x) => (
        <li key={x.op.op_id}>
          <span>
            <bdi>{opLabel(x.op.kind, x.about)}</bdi>
          </span>
          <span class="chip" data-tone={x.state === "landed" ? "good" : x.state === "rejected" ? "bad" : undefined}>
            {chipText(x)}
          </span>
          {x.reject === "stale_base" && (
            <button type="button" class="btn quiet" onClick={() => void openPage(x.op.page_id)}>
              {t("memory.read_again")}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function PageView() {
  const [note, setNote] = useState<string | null>(null);
  const p = page.value;
  const canEdit = has("memory_edit");
  return (
    <section class="memory-page">
      <div>
        <button type="button" class="btn quiet" onClick={closePage}>
          {t("memory.back")}
        </button>
      </div>
      <Note text={pageError.value} block />
      {pageGone.value && <p>{t("memory.page_gone")}</p>}
      {p && (
        <>
          <h3>
            <bdi>{p.title}</bdi>
          </h3>
          {p.lines.map((l, i) => (
            <Line key={l.line_id || `h${i}`} l={l} canEdit={canEdit} onNote={setNote} />
          ))}
          {p.held_back > 0 && (
            <p class="dim">{p.held_back === 1 ? t("memory.held_back_one") : t("memory.held_back", { n: p.held_back })}</p>
          )}
          {canEdit ? <AddLine onNote={setNote} /> : <p class="dim">{t("memory.read_only")}</p>}
          <Note text={note} block />
          {phoneCanApply.value === "no" && <p class="dim">{t("memory.phone_update")}</p>}
          <Forget />
          <Changes />
          <Sent />
        </>
      )}
    </section>
  );
}

export function MemoryRoom() {
  useEffect(() => {
    const off = subscribe();
    void readPages();
    void readStatus();
    return off;
  }, []);
  const open = page.value !== null || pageGone.value || pageError.value !== null;
  return (
    <div class="room plain-room memory-room">
      <h2>{t("memory.title")}</h2>
      {open ? <PageView /> : <PageList />}
    </div>
  );
}
