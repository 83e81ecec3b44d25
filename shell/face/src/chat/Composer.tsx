// The message box: Enter sends, Shift+Enter starts a new line. Files attached and the model lane
// chosen go with the message; "Stop" ends this computer's running reply.
import { signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { errorText, FaceError, saidByBanner } from "../client/errors";
import { t } from "../copy/copy";
import { has } from "../stores/node";
import { downReason, linkDown } from "../stores/link";
import { status } from "../stores/status";
import * as chat from "../stores/chat";
import { open as openTalk } from "../stores/talk";
import { turnStarted } from "./heartbeat";
import { laneToSend } from "./lanes";
import { LanePicker } from "./LanePicker";
import { attach, attached, clearAttached, detach, uploadNote, uploading } from "./uploads";
import { LIMITS } from "../contract.gen";

// The counter shows once this few characters are left.
const COUNTER_AT = 1_000;

export const draft = signal("");
/** Counts the person's sends, so the conversation brings each into view. */
export const sends = signal(0);
const sending = signal(false);
const sendNote = signal<string | null>(null);
const stopNote = signal<string | null>(null);

// Where an action was refused, these reasons have words of their own.
function refusalText(e: unknown, method: "chat.send" | "chat.abort"): string | null {
  if (saidByBanner(e)) return null;
  if (e instanceof FaceError && e.kind === "problem") {
    if (e.reason === "rate_limited") return t("chat.wait");
    if (method === "chat.abort" && e.reason === "not_found") return t("chat.abort_ended");
  }
  return errorText(e);
}

export async function sendDraft(): Promise<boolean> {
  const text = draft.value;
  if (sending.value || linkDown.value || uploading.value !== null) return false;
  if (text.trim() === "" || text.length > LIMITS.ChatSendParams.text.max_chars) return false;
  const p: chat.SendParams = { text, via: "typed" };
  const media = attached.value.map((a) => a.media_id);
  if (media.length > 0) p.media_ids = media;
  const lane = laneToSend();
  if (lane !== null) p.lane = lane;
  sending.value = true;
  sendNote.value = null;
  sends.value += 1;
  try {
    const r = await chat.send(p);
    turnStarted(r.turn_id);
    // Only what was sent leaves the box: anything typed meanwhile stays.
    if (draft.value === text) draft.value = "";
    clearAttached();
    return true;
  } catch (e) {
    sendNote.value = refusalText(e, "chat.send");
    return false;
  } finally {
    sending.value = false;
  }
}

export async function stopTurn(turnId: string): Promise<void> {
  stopNote.value = null;
  try {
    await chat.abort(turnId);
  } catch (e) {
    stopNote.value = refusalText(e, "chat.abort");
  }
}

/** For tests: an empty box. */
export function resetComposerForTests(): void {
  draft.value = "";
  sending.value = false;
  sendNote.value = null;
  stopNote.value = null;
}

/** `lead`: what the conversation puts first in the composer's row ("New chat"); `plain`: words and
 *  talk only (the canvas, where a file dialog or a lane menu would open behind it). */
export function Composer({ lead, plain }: { lead?: ComponentChildren; plain?: boolean } = {}) {
  const file = useRef<HTMLInputElement>(null);
  const down = linkDown.value;
  const text = draft.value;
  const left = LIMITS.ChatSendParams.text.max_chars - text.length;
  const running = chat.runningHere();
  const queued = status.value?.queued ?? 0;
  const media = !plain && has("media");
  const busyFile = uploading.value;

  function onKey(e: KeyboardEvent): void {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    void sendDraft();
  }

  async function onFiles(e: Event): Promise<void> {
    const input = e.currentTarget as HTMLInputElement;
    const files = Array.from(input.files ?? []);
    input.value = "";
    for (const f of files) {
      if (!(await attach(f))) break;
    }
  }

  return (
    <form
      class="composer"
      onSubmit={(e) => {
        e.preventDefault();
        void sendDraft();
      }}
    >
      {queued >= 3 && <p class="composer-note">{t("chat.queue_full")}</p>}
      {attached.value.length > 0 && (
        <ul class="attached" aria-label={t("chat.attached", { n: attached.value.length })}>
          {attached.value.map((a) => (
            <li key={a.media_id} class="attached-file">
              <span>{a.name}</span>
              <button
                type="button"
                class="btn quiet"
                aria-label={t("chat.attach_remove", { name: a.name })}
                onClick={() => detach(a.media_id)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {busyFile !== null && (
        <p class="composer-note" role="status">
          {t("chat.attaching", { name: busyFile })}
        </p>
      )}
      {uploadNote.value && (
        <p class="composer-error" role="alert">
          {uploadNote.value}
        </p>
      )}
      <textarea
        class="composer-input"
        aria-label={t("chat.input")}
        placeholder={t("chat.placeholder")}
        rows={2}
        value={text}
        disabled={down}
        {...downReason()}
        onInput={(e) => (draft.value = (e.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={onKey}
      />
      <div class="composer-row">
        {lead}
        {media && (
          <>
            <input
              ref={file}
              type="file"
              multiple
              class="visually-hidden"
              tabIndex={-1}
              aria-label={t("chat.attach_label")}
              onChange={(e) => void onFiles(e)}
            />
            <button
              type="button"
              class="btn quiet"
              disabled={down || busyFile !== null}
              {...downReason()}
              onClick={() => file.current?.click()}
            >
              {t("chat.attach")}
            </button>
          </>
        )}
        {(has("talk.sarvam") || has("talk.local")) && (
          <button type="button" class="btn quiet" disabled={down} {...downReason()} onClick={openTalk}>
            {t("talk.open")}
          </button>
        )}
        {!plain && <LanePicker disabled={down} />}
        <span class="composer-space" />
        {left <= COUNTER_AT && (
          <span class="composer-count" data-over={left < 0 ? "true" : undefined}>
            {left < 0 ? t("chat.too_long", { n: -left }) : t("chat.left", { n: left })}
          </span>
        )}
        {running && running.live.value.state !== "queued" ? (
          <button type="button" class="btn" disabled={down} {...downReason()} onClick={() => void stopTurn(running.id)}>
            {t("chat.stop")}
          </button>
        ) : null}
        <button
          type="submit"
          class="btn primary"
          disabled={down || sending.value || text.trim() === "" || left < 0 || busyFile !== null}
          {...downReason()}
        >
          {t("chat.send")}
        </button>
      </div>
      {stopNote.value && (
        <p class="composer-error" role="alert">
          {stopNote.value}
        </p>
      )}
      {sendNote.value && (
        <p class="composer-error" role="alert">
          {sendNote.value}
        </p>
      )}
    </form>
  );
}
