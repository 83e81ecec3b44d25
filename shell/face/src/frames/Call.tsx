// The call window's frame. The call's own views (people, state, timer, controls) are built into it
// by the call work; until then it says plainly that no call is running.
import { t } from "../copy/copy";
import { LinkBanner } from "../ui/LinkBanner";
import type { FrameProps } from "./Panel";
import { useEffect } from "preact/hooks";

export function Call({ onReady }: FrameProps) {
  useEffect(() => onReady?.(), []);
  return (
    <div class="frame call">
      <LinkBanner />
      <h1 class="visually-hidden">{t("call.title")}</h1>
      <div class="call-body">
        <p>{t("call.idle")}</p>
      </div>
    </div>
  );
}
