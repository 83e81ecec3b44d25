// The call window's frame. The call's own view is a chunk of its own, loaded when the window
// opens; until it is there the frame says plainly whether a call is waiting or none runs.
import { useEffect, useState } from "preact/hooks";
import type { ComponentType } from "preact";
import { faceLog } from "../client/client";
import { t } from "../copy/copy";
import { calls } from "../stores/calls";
import { LinkBanner } from "../ui/LinkBanner";
import type { FrameProps } from "./Panel";

type CallView = ComponentType<{ onReady?: (() => void) | undefined }>;

export function Call({ onReady }: FrameProps) {
  const [View, setView] = useState<CallView | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    import("../views/call/call").then(
      (m) => live && setView(() => m.default),
      () => {
        faceLog("error: the call view did not load");
        if (!live) return;
        setFailed(true);
        onReady?.();
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const waiting = [...calls.value.values()].some((c) => c.state !== "ended");
  return (
    <div class="frame call">
      <LinkBanner />
      <h1 class="visually-hidden">{t("call.title")}</h1>
      {View ? (
        <View onReady={onReady} />
      ) : (
        <div class="call-body">
          <p>{failed ? t("callv.failed") : waiting ? t("rooms.loading") : t("call.idle")}</p>
        </div>
      )}
    </div>
  );
}
