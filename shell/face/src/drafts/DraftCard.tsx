// One draft of the Companion's: who it goes to, its text (the person may change it), how it reads,
// rewrites to ask for, and its release by a hold ("Hold to send") or its discard. The text is only
// ever shown as text, whatever it holds.
import { useState } from "preact/hooks";
import { LIMITS, type Draft } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import * as store from "../stores/drafts";
import { textProblem, type DraftView, type Settled } from "../stores/drafts";
import { linkDown } from "../stores/link";
import { HoldButton } from "../ui/HoldButton";

// The longest rewrite a person may ask for, as the contract has it.
const ASK_MAX = LIMITS.DraftsRephraseParams.instruction.max_chars;

export function draftTitle(d: Draft): string {
  const name = d.recipient?.name ?? "";
  if (d.channel === "email") return t("drafts.email_to", { name });
  if (d.channel === "thought") return t("drafts.thought_for", { name });
  const g = d.recipient?.group;
  if (g) {
    const sized = typeof g.size === "number" && g.size > 0;
    if (g.name) return sized ? t("drafts.whatsapp_group", { name: g.name, n: g.size! }) : t("drafts.whatsapp_group_unsized", { name: g.name });
    return sized ? t("drafts.whatsapp_a_group_sized", { n: g.size! }) : t("drafts.whatsapp_a_group");
  }
  return t("drafts.whatsapp_to", { name });
}

interface Chip {
  key: string;
  label: string;
  instruction: string;
}

// Without rewrites of its own a draft offers the plain three.
const DEFAULT_CHIPS: ReadonlyArray<[CopyKey, CopyKey]> = [
  ["drafts.shorter", "drafts.shorter_do"],
  ["drafts.warmer", "drafts.warmer_do"],
  ["drafts.formal", "drafts.formal_do"],
];

function chipsOf(d: Draft): Chip[] {
  if (d.suggestions && d.suggestions.length > 0) {
    return d.suggestions
      .filter((s) => typeof s.instruction === "string" && s.instruction.trim() !== "" && s.instruction.length <= ASK_MAX)
      .slice(0, 3)
      .map((s) => ({ key: s.id, label: s.emoji ? `${s.emoji} ${s.label}` : s.label, instruction: s.instruction }));
  }
  return DEFAULT_CHIPS.map(([label, ask]) => ({ key: label, label: t(label), instruction: t(ask) }));
}

const SETTLED_TEXT: { readonly [S in Settled]: CopyKey } = {
  sent: "drafts.sent",
  sent_elsewhere: "drafts.sent_elsewhere",
  turn_ended: "drafts.turn_ended",
  gone: "drafts.gone",
};

export interface DraftCardProps {
  view: DraftView;
  /** The clicked notification named this draft. */
  marked?: boolean;
}

export function DraftCard({ view, marked }: DraftCardProps) {
  const d = view.draft;
  const id = d.draft_id;
  const [asking, setAsking] = useState(false);
  const [ask, setAsk] = useState("");
  const accounts = d.from_accounts ?? [];
  const [from, setFrom] = useState<string | undefined>(d.from_account_id ?? accounts[0]?.id);
  const title = draftTitle(d);

  if (view.settled) {
    return (
      <article class="draft" data-draft-id={id} data-marked={marked ? "" : undefined} data-settled={view.settled} aria-label={title}>
        <header class="draft-head">
          <h3>{title}</h3>
        </header>
        <p class="draft-settled" role="status">
          {t(SETTLED_TEXT[view.settled])}
        </p>
        <button type="button" class="btn quiet" onClick={() => store.dismiss(id)}>
          {t("drafts.dismiss")}
        </button>
      </article>
    );
  }

  const rephrasing = d.state === "rephrasing";
  const sending = d.state === "sending";
  const busy = rephrasing || sending;
  const fault = textProblem(view.text);
  const edited = view.text !== d.original_body;
  const canRephrase = d.channel !== "thought";
  const params: { draft_id: string; body: string; from_account_id?: string } = { draft_id: id, body: view.text };
  if (d.channel === "email" && from) params.from_account_id = from;

  async function submitAsk(e: Event): Promise<void> {
    e.preventDefault();
    if (ask.trim() === "" || ask.length > ASK_MAX) return;
    if (await store.rephrase(id, ask)) {
      setAsk("");
      setAsking(false);
    }
  }

  return (
    <article class="draft" data-draft-id={id} data-marked={marked ? "" : undefined} data-state={d.state} aria-label={title}>
      <header class="draft-head">
        <h3>{title}</h3>
        {edited && <span class="draft-edited">{t("drafts.edited")}</span>}
      </header>
      {d.channel === "email" && d.subject !== undefined && d.subject !== "" && (
        <p class="draft-subject">{t("drafts.subject", { subject: d.subject })}</p>
      )}
      {d.channel === "email" && accounts.length >= 2 && (
        <label class="draft-from">
          <span>{t("drafts.from")}</span>
          <select value={from} disabled={busy} onChange={(e) => setFrom((e.currentTarget as HTMLSelectElement).value)}>
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {a.label ? `${a.address} (${a.label})` : a.address}
              </option>
            ))}
          </select>
        </label>
      )}
      <textarea
        class="draft-body"
        aria-label={t("drafts.body")}
        value={view.text}
        disabled={busy}
        rows={4}
        onInput={(e) => store.setText(id, (e.currentTarget as HTMLTextAreaElement).value)}
        onBlur={() => void store.save(id)}
      />
      {fault !== null && view.text !== d.body && (
        <p class="draft-note" role="alert">
          {fault}
        </p>
      )}
      {d.reads && d.reads.length > 0 && (
        <ul class="draft-reads" aria-label={t("drafts.reads")}>
          {d.reads.slice(0, 3).map((r, i) => (
            <li key={i} class="tag">
              {r}
            </li>
          ))}
        </ul>
      )}
      {canRephrase && (
        <div class="draft-chips">
          {chipsOf(d).map((c) => (
            <button
              key={c.key}
              type="button"
              class="btn quiet chip"
              disabled={busy || linkDown.value || fault !== null}
              onClick={() => void store.rephrase(id, c.instruction)}
            >
              {c.label}
            </button>
          ))}
          {!asking && (
            <button type="button" class="btn quiet chip" disabled={busy || linkDown.value} onClick={() => setAsking(true)}>
              {t("drafts.rewrite")}
            </button>
          )}
        </div>
      )}
      {canRephrase && asking && (
        <form class="draft-ask" onSubmit={(e) => void submitAsk(e)}>
          <input
            type="text"
            aria-label={t("drafts.rewrite_label")}
            placeholder={t("drafts.rewrite_label")}
            value={ask}
            onInput={(e) => setAsk((e.currentTarget as HTMLInputElement).value)}
          />
          <button type="submit" class="btn" disabled={busy || linkDown.value || ask.trim() === "" || ask.length > ASK_MAX}>
            {t("drafts.rewrite_go")}
          </button>
          <button type="button" class="btn quiet" onClick={() => setAsking(false)}>
            {t("drafts.rewrite_close")}
          </button>
          {ask.length > ASK_MAX && <span class="draft-note">{t("drafts.rewrite_too_long")}</span>}
        </form>
      )}
      {rephrasing && <p class="draft-busy" role="status">{t("drafts.rewriting")}</p>}
      {sending && <p class="draft-busy" role="status">{t("drafts.sending")}</p>}
      {view.note !== null && (
        <p class="draft-note" role="alert">
          {view.note}
        </p>
      )}
      <div class="draft-actions">
        <HoldButton
          key={view.version}
          method="drafts.bless"
          params={params}
          label={t("drafts.send")}
          disabled={busy || fault !== null}
          onDone={() => store.blessed(id)}
          onError={(e) => void store.blessRefused(id, e)}
        />
        <button type="button" class="btn quiet" disabled={sending || linkDown.value} onClick={() => void store.discard(id)}>
          {t("drafts.discard")}
        </button>
      </div>
    </article>
  );
}
