// The full-screen canvas. "Leave" is always in its corner; approvals shown here are held presses
// only (the app tells the page on each change of the canvas whether it takes them).
import { useEffect } from "preact/hooks";
import { bridge } from "../client/bridge";
import { faceLog } from "../client/client";
import { t } from "../copy/copy";
import { canvasNotice } from "../stores/canvas";
import { canvasShown, refreshBlessMode } from "../ui/bless";
import { LinkBanner } from "../ui/LinkBanner";
import type { FrameProps } from "./Panel";

function leave(): void {
  bridge.CloseImmersive().then(
    () => faceLog("canvas: leave"),
    (e: unknown) => faceLog("canvas: leave: " + (e instanceof Error ? e.message : String(e))),
  );
}

export function Immersive({ onReady }: FrameProps) {
  useEffect(() => {
    onReady?.();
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

  return (
    <div class="canvas">
      <LinkBanner />
      <section class="canvas-slot" aria-label={t("canvas.approvals")} />
      <button type="button" class="canvas-leave" aria-label={t("canvas.leave")} title={t("canvas.leave")} onClick={leave}>
        <svg viewBox="0 0 16 16" aria-hidden="true">
          <path d="M3.5 3.5l9 9M12.5 3.5l-9 9" />
        </svg>
      </button>
    </div>
  );
}
