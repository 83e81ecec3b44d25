// The box under a thread: Enter sends, Shift+Enter breaks the line. Files attached (chooser, drop or
// paste), a voice message, a poll, a reply or an edit in progress all go through here.
import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import { LIMITS, type ChatPollParams } from "../contract.gen";
import { t } from "../copy/copy";
import { has } from "../stores/node";
import { linkDown } from "../stores/link";
import type { Convo, Msg } from "./convo";
import { attached, canAttach, detach, readyIds, upload } from "./media";
import { refusal } from "./words";

const COUNTER_AT = 1_000;

/** What the box holds, per thread, so switching threads keeps each draft. */
const drafts = new Map<string, string>();

export interface ComposerProps {
  convo: Convo;
  name: string;
  replyTo: Msg | null;
  editing: Msg | null;
  onDone: () => void;
}

function b64ToBlob(data: string, mime: string): Blob {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return new Blob([out], { type: mime });
}

/** A chosen picture's thumbnail: its own blob address, given back when the chip leaves (removed or sent). */
function Thumb({ blob }: { blob: Blob }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    const u = URL.createObjectURL(blob);
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [blob]);
  return url ? <img class="pp-thumb" src={url} alt="" width={40} height={40} /> : <span class="pp-thumb" aria-hidden="true" />;
}

function PollForm({ onSend, onCancel }: { onSend: (p: ChatPollParams) => void; onCancel: () => void }) {
  const [q, setQ] = useState("");
  const [opts, setOpts] = useState(["", ""]);
  const [multiple, setMultiple] = useState(false);
  const filled = opts.map((o) => o.trim()).filter((o) => o !== "");
  return (
    <fieldset class="pp-pollform card">
      <legend>{t("people.new_poll")}</legend>
      <label>
        {t("people.poll.question")}
        <input type="text" maxLength={300} value={q} onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} />
      </label>
      {opts.map((o, i) => (
        <label key={i}>
          {t("people.poll.option", { n: i + 1 })}
          <input
            type="text"
            maxLength={120}
            value={o}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              setOpts((all) => all.map((x, j) => (j === i ? v : x)));
            }}
          />
        </label>
      ))}
      {opts.length < 12 && (
        <button type="button" class="btn quiet" onClick={() => setOpts([...opts, ""])}>
          {t("people.poll.add")}
        </button>
      )}
      <label>
        <input type="checkbox" checked={multiple} onChange={() => setMultiple(!multiple)} />
        {t("people.poll.multiple")}
      </label>
      <div class="pp-row">
        <button
          type="button"
          class="btn primary"
          disabled={q.trim() === "" || filled.length < 2}
          onClick={() => onSend({ question: q.trim(), options: filled, multiple })}
        >
          {t("people.poll.send")}
        </button>
        <button type="button" class="btn quiet" onClick={onCancel}>
          {t("people.act.cancel")}
        </button>
      </div>
    </fieldset>
  );
}

// One voice message is recorded at a time, whichever thread shows. Every start, stop and cancel
// moves the turn on, so the app's answer to one the person has since left behind does nothing.
const recording = signal(false);
let voiceTurn = 0;

/** Ends a recording under way and throws it away: the person left its thread or the room. */
export function cancelVoice(): void {
  voiceTurn += 1;
  if (!recording.value) return;
  recording.value = false;
  void bridge.VoiceNoteCancel().catch(() => {});
}

export function Composer({ convo, name, replyTo, editing, onDone }: ComposerProps) {
  const id = convo.openId.value ?? "";
  const [text, setTextState] = useState(() => (editing ? (editing.text ?? "") : (drafts.get(id) ?? "")));
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [poll, setPoll] = useState(false);
  const file = useRef<HTMLInputElement>(null);
  const down = linkDown.value;
  const left = LIMITS.DmSendParams.text.max_chars - text.length;
  const media = has("media");

  const setText = (v: string) => {
    setTextState(v);
    if (!editing) drafts.set(id, v);
  };

  async function addFiles(files: File[]): Promise<void> {
    if (files.length === 0) return;
    if (!canAttach(files)) {
      setNote(t("people.attach_limit"));
      return;
    }
    setNote(null);
    for (const f of files) {
      try {
        await upload(f, f.name);
      } catch (e) {
        setNote(refusal(e));
      }
    }
  }

  async function send(extra: { poll?: ChatPollParams } = {}): Promise<void> {
    if (busy) return;
    const body = text;
    if (editing) {
      if (body.trim() === "" || left < 0) return;
      setBusy(true);
      try {
        await convo.edit(editing.message_id, body);
        setTextState("");
        onDone();
      } catch (e) {
        setNote(refusal(e));
      } finally {
        setBusy(false);
      }
      return;
    }
    const ids = readyIds();
    if (ids === null) return;
    if (!extra.poll && body.trim() === "" && ids.length === 0) return;
    if (left < 0) return;
    setNote(null);
    setBusy(true);
    convo.leaveTyping();
    const sent = extra.poll ? "" : body;
    const x: { reply_to?: string; media_ids?: string[]; poll?: ChatPollParams } = {};
    if (replyTo) x.reply_to = replyTo.message_id;
    if (ids.length > 0 && !extra.poll) x.media_ids = ids;
    if (extra.poll) x.poll = extra.poll;
    const p = convo.send(sent, x);
    // The row shows at once; the box empties once the daemon took the message and keeps the text
    // when it did not.
    try {
      await p;
      if (!extra.poll) {
        setText(drafts.get(id) === body ? "" : (drafts.get(id) ?? ""));
        if (ids.length > 0) attached.value = [];
      }
      setPoll(false);
      onDone();
    } catch (e) {
      setNote(refusal(e));
    } finally {
      setBusy(false);
    }
  }

  async function record(): Promise<void> {
    setNote(null);
    if (recording.value) return;
    const turn = ++voiceTurn;
    try {
      const w = await bridge.VoiceNoteStart();
      if (turn !== voiceTurn) {
        // Left behind while the microphone opened: it closes again at once.
        if (w === "ok") void bridge.VoiceNoteCancel().catch(() => {});
        return;
      }
      if (w === "ok") recording.value = true;
      else setNote(t("people.voice_fault"));
    } catch {
      if (turn === voiceTurn) setNote(t("people.voice_fault"));
    }
  }

  function stopAndDrop(): void {
    setNote(null);
    cancelVoice();
  }

  // Stopping attaches the recording like a file: it goes with the message when it is sent.
  async function stopRecording(): Promise<void> {
    if (!recording.value) return;
    setNote(null);
    recording.value = false;
    const turn = ++voiceTurn;
    try {
      const v = await bridge.VoiceNoteStop();
      if (turn !== voiceTurn) return;
      if (v.fault || !v.data || !v.mime) {
        setNote(t("people.voice_fault"));
        return;
      }
      const blob = b64ToBlob(v.data, v.mime);
      if (!canAttach([blob])) {
        setNote(t("people.attach_limit"));
        return;
      }
      await upload(blob, t("people.kind.voice"), "voice");
    } catch (e) {
      setNote(refusal(e));
    }
  }

  const uploading = attached.value.some((a) => a.state === "uploading");
  return (
    <form
      class="pp-composer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        if (media) void addFiles(Array.from(e.dataTransfer?.files ?? []));
      }}
    >
      {(replyTo || editing) && (
        <p class="pp-replying">
          {editing ? t("people.act.editing") : t("people.act.replying", { name: replyTo?.from.name || name })}
          <button type="button" class="btn quiet" onClick={() => (editing && setTextState(drafts.get(id) ?? ""), onDone())}>
            {t("people.act.cancel")}
          </button>
        </p>
      )}
      {attached.value.length > 0 && (
        <ul class="pp-attached">
          {attached.value.map((a) => (
            <li key={a.key} data-state={a.state} class={a.picture ? "pp-chip-pic" : undefined}>
              {a.picture && <Thumb blob={a.picture} />}
              <span class="pp-attached-words">
                {a.state === "uploading"
                  ? t("people.uploading", { name: a.name, pct: a.size > 0 ? Math.floor((a.sent / a.size) * 100) : 0 })
                  : a.state === "failed"
                    ? t("people.upload_failed", { name: a.name })
                    : t("people.uploaded", { name: a.name })}
              </span>
              <button type="button" class="btn quiet" aria-label={t("people.attach_remove", { name: a.name })} onClick={() => detach(a.key)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {poll && <PollForm onSend={(p) => void send({ poll: p })} onCancel={() => setPoll(false)} />}
      <textarea
        class="pp-input"
        aria-label={t("people.compose", { name })}
        placeholder={t("people.compose", { name })}
        rows={2}
        value={text}
        onInput={(e) => {
          setText((e.currentTarget as HTMLTextAreaElement).value);
          if (!editing) convo.typed();
        }}
        onPaste={(e) => {
          const files = Array.from(e.clipboardData?.files ?? []);
          if (files.length > 0 && media) {
            e.preventDefault();
            void addFiles(files);
          }
        }}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
          e.preventDefault();
          void send();
        }}
      />
      <div class="pp-row">
        {media && !editing && (
          <>
            <input
              ref={file}
              type="file"
              multiple
              class="visually-hidden"
              tabIndex={-1}
              aria-label={t("people.attach_label")}
              onChange={(e) => {
                const input = e.currentTarget as HTMLInputElement;
                const files = Array.from(input.files ?? []);
                input.value = "";
                void addFiles(files);
              }}
            />
            <button type="button" class="btn quiet" disabled={down} onClick={() => file.current?.click()}>
              {t("people.attach")}
            </button>
            {recording.value ? (
              <>
                <button type="button" class="btn quiet" onClick={() => void stopRecording()}>
                  {t("people.voice_stop")}
                </button>
                <button type="button" class="btn quiet" onClick={stopAndDrop}>
                  {t("people.voice_cancel")}
                </button>
                <span class="pp-recording" role="status">
                  {t("people.voice_recording")}
                </span>
              </>
            ) : (
              <button type="button" class="btn quiet" disabled={down} onClick={() => void record()}>
                {t("people.voice")}
              </button>
            )}
          </>
        )}
        {!editing && (
          <button type="button" class="btn quiet" disabled={down} onClick={() => setPoll(!poll)}>
            {t("people.new_poll")}
          </button>
        )}
        <span class="pp-space" />
        {left <= COUNTER_AT && (
          <span class="pp-count" data-over={left < 0 ? "true" : undefined}>
            {left < 0 ? t("people.too_long", { n: -left }) : t("people.left", { n: left })}
          </span>
        )}
        <button type="submit" class="btn primary" disabled={busy || left < 0 || uploading}>
          {editing ? t("people.act.save_edit") : t("people.send")}
        </button>
      </div>
      {note && (
        <p class="pp-error" role="alert">
          {note}
        </p>
      )}
    </form>
  );
}

/** For tests: every draft forgotten. */
export function resetDraftsForTests(): void {
  drafts.clear();
  recording.value = false;
  voiceTurn = 0;
}
