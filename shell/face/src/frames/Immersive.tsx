// The full-screen canvas. "Leave" is always in its corner; approvals shown here are held presses
// only (the app tells the page on each change of the canvas whether it takes them).
import { useEffect } from "preact/hooks";
import { bridge, onApp } from "../client/bridge";
import { faceLog } from "../client/client";
import { t } from "../copy/copy";
import { canvasShown, refreshBlessMode } from "../ui/bless";
import { LinkBanner } from "../ui/LinkBanner";
import type { FrameProps } from "./Panel";
import { parseJSON } from "./Panel";

function leave(): void {
  bridge.CloseImmersive().then(
    () => faceLog("canvas: leave"),
    (e: unknown) => faceLog("canvas: leave: " + (e instanceof Error ? e.message : String(e))),
  );
}

export function Immersive({ onReady }: FrameProps) {
  useEffect(() => {
    const stop = onApp("node:immersive", (d) => {
      void refreshBlessMode();
      const v = parseJSON(d);
      const shown = !!v && typeof v === "object" && (v as Record<string, unknown>)["state"] === "shown";
      canvasShown.value = shown;
      if (shown) faceLog("canvas: shown " + JSON.stringify(v));
    });
    onReady?.();
    return stop;
  }, []);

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
