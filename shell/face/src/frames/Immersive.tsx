// The full-screen canvas. "Leave" is always in its corner and Escape leaves from wherever the focus
// is (the app's key watch never takes Escape for a lift, so it cannot double as "go on"); approvals
// shown here are held presses
// only (the app tells the page on each change of the canvas whether it takes them). The canvas holds
// at most the app's two targets: the oldest waiting hands cards and held prompts; the rest wait in
// the panel.
import { computed, signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { bridge } from "../client/bridge";
import { faceLog } from "../client/client";
import type { HandsCard, WbApproval } from "../contract.gen";
import { t } from "../copy/copy";
import { HandCard } from "../hands/HandCard";
import { HeldPromptCard } from "../hands/HeldPrompts";
import { canvasNotice } from "../stores/canvas";
import { cards } from "../stores/hands";
import { prompts } from "../stores/prompts";
import { canvasShown, refreshBlessMode } from "../ui/bless";
import { LinkBanner } from "../ui/LinkBanner";
import type { FrameProps } from "./Panel";

/** The canvas rule's limit on targets. */
export const CANVAS_MAX_APPROVALS = 2;
// A card is raised this long before it lapses (the daemon's card lifetime).
const CARD_LIFE_MS = 60_000;

type Approval = { kind: "card"; at: number; card: HandsCard } | { kind: "prompt"; at: number; prompt: WbApproval };

function time(s: string): number {
  const v = Date.parse(s);
  return Number.isFinite(v) ? v : 0;
}

/** Every approval waiting, oldest first. */
export const waitingApprovals = computed<readonly Approval[]>(() => {
  const all: Approval[] = [
    ...cards.value.map((card) => ({ kind: "card" as const, at: time(card.expires_at) - CARD_LIFE_MS, card })),
    ...prompts.value.map((prompt) => ({ kind: "prompt" as const, at: time(prompt.since), prompt })),
  ];
  // A stable sort keeps arrival order between equal times.
  return all.sort((a, b) => a.at - b.at);
});

// The reply, the composer and talk come in a chunk of their own (the Markdown reader, the composer
// and the talk view), so the panel's first load does not carry them.
type Parts = typeof import("./CanvasParts");
const parts = signal<Parts | null>(null);
let partsAsked: Promise<void> | null = null;

/** Loads the canvas's reply and talk; the view draws them once they are in. */
export function loadCanvasParts(): Promise<void> {
  partsAsked ??= import("./CanvasParts").then(
    (m) => void (parts.value = m),
    (e: unknown) => {
      partsAsked = null;
      faceLog("canvas: parts: " + (e instanceof Error ? e.message : String(e)));
    },
  );
  return partsAsked;
}

function idOf(a: Approval): string {
  return a.kind === "card" ? "c:" + a.card.card_id : "p:" + a.prompt.pending_id;
}

function leave(): void {
  bridge.CloseImmersive().then(
    () => faceLog("canvas: leave"),
    (e: unknown) => faceLog("canvas: leave: " + (e instanceof Error ? e.message : String(e))),
  );
}

function fingerprint(): void {
  bridge.UnguardWithTouchID().then(
    (w) => faceLog("canvas: unguard: " + w),
    () => faceLog("canvas: unguard: error"),
  );
}

export function Immersive({ onReady }: FrameProps) {
  useEffect(() => {
    onReady?.();
    void loadCanvasParts();
    // Taken before the page's own handlers (the composer, talk), so Escape always leaves.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      leave();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  // Each notice, including the one the app sent before this view mounted, is taken once.
  const notice = canvasNotice.value;
  useEffect(() => {
    if (!notice) return;
    void refreshBlessMode();
    const shown = notice.state.state === "shown";
    canvasShown.value = shown;
    if (shown) faceLog("canvas: shown " + JSON.stringify(notice.state));
  }, [notice?.seq]);

  const P = parts.value;
  const state = notice?.state;
  const shown = canvasShown.value;
  const all = waitingApprovals.value;
  const here = shown ? all.slice(0, CANVAS_MAX_APPROVALS) : [];
  const ids = here.map(idOf).join(" ");

  // The gesture the app takes may differ once an approval appears or leaves; ask again then.
  const first = notice?.seq ?? 0;
  useEffect(() => {
    if (first === 0 || !shown) return;
    void refreshBlessMode();
  }, [ids]);

  return (
    <div class="canvas">
      <LinkBanner />
      {shown && state?.guarded && (
        <div class="canvas-guard" role="status">
          <p>{t("hands.canvas.guarded")}</p>
          {state.touchid === true && (
            <button type="button" class="btn" onClick={fingerprint}>
              {t("hands.canvas.fingerprint")}
            </button>
          )}
        </div>
      )}
      {P && <P.CanvasReply label={t("hands.canvas.reply")} />}
      <section class="canvas-slot" aria-label={t("canvas.approvals")}>
        {here.map((a) =>
          a.kind === "card" ? (
            <HandCard key={idOf(a)} card={a.card} canvas />
          ) : (
            <HeldPromptCard key={idOf(a)} approval={a.prompt} canvas />
          ),
        )}
        {shown && all.length > here.length && <p class="canvas-more">{t("hands.canvas.wait")}</p>}
      </section>
      {P && <P.CanvasTalk label={t("hands.canvas.talk")} />}
      <button type="button" class="canvas-leave" aria-label={t("canvas.leave")} title={t("canvas.leave")} onClick={leave}>
        <svg viewBox="0 0 16 16" aria-hidden="true">
          <path d="M3.5 3.5l9 9M12.5 3.5l-9 9" />
        </svg>
      </button>
    </div>
  );
}
