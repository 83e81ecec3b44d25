// The coding agent's permission prompts held for the person: the session, the tool, and the
// preview exactly as the daemon made it, as plain preformatted text marked as coming from the
// terminal. "Approve" is a hold button armed with the prompt's own id that sends the digest as held;
// "Deny" only reduces. The workbench room shows the same card.
import { useState } from "preact/hooks";
import { errorText, FaceError } from "../client/errors";
import type { WbApproval } from "../contract.gen";
import { t } from "../copy/copy";
import { answered, deny, prompts } from "../stores/prompts";
import { Note } from "../ui/Note";
import { useApproveGate } from "./approveGate";
import { GatedHold } from "./GatedHold";

export interface HeldPromptCardProps {
  approval: WbApproval;
  /** Shown on the canvas: held presses only, after the canvas rule's first second. */
  canvas?: boolean;
}

export function HeldPromptCard({ approval: a, canvas = false }: HeldPromptCardProps) {
  const gate = useApproveGate(canvas);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function doDeny(): Promise<void> {
    setBusy(true);
    try {
      await deny(a.pending_id);
    } catch (e) {
      setNote(errorText(e));
      setBusy(false);
    }
  }

  function refused(e: unknown): void {
    // A prompt the workbench no longer holds cannot be answered any more.
    if (e instanceof FaceError && e.kind === "problem" && e.reason === "not_found") answered(a.pending_id);
  }

  return (
    <article class="card held-prompt" data-pending={a.pending_id} aria-label={t("hands.prompt.list")}>
      <header class="hand-head">
        <h3>{t("hands.prompt.session", { sid: a.sid })}</h3>
        {a.tool_name && <span class="prompt-tool">{t("hands.prompt.tool", { tool: a.tool_name })}</span>}
      </header>
      {a.sandbox_off && <p class="hand-delete">{t("hands.prompt.sandbox_off")}</p>}
      <figure class="prompt-preview">
        <figcaption>{t("hands.prompt.from_terminal")}</figcaption>
        <pre>{a.preview}</pre>
        {a.more !== undefined && a.more > 0 && <p class="prompt-more">{t("hands.prompt.more", { n: a.more })}</p>}
      </figure>
      <div class="hand-actions">
        <GatedHold
          gate={gate}
          method="wb.approve"
          params={{ pending_id: a.pending_id, digest: a.digest }}
          label={t("hands.prompt.approve")}
          shortcut={!canvas}
          onDone={() => answered(a.pending_id)}
          onError={refused}
        />
        <button type="button" class="btn" disabled={busy} onClick={() => void doDeny()}>
          {t("hands.prompt.deny")}
        </button>
      </div>
      <Note text={note} block />
    </article>
  );
}

export function HeldPrompts() {
  const list = prompts.value;
  if (list.length === 0) return null;
  return (
    <section class="held-prompts" aria-label={t("hands.prompt.list")}>
      {list.map((a) => (
        <HeldPromptCard key={a.pending_id} approval={a} />
      ))}
    </section>
  );
}
