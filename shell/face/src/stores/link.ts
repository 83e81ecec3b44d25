// The app's link to the daemon, as the app says it ("node:link"): the offline banner and the
// controls that need the service read it.
import { computed, effect, signal } from "@preact/signals";
import { bridge } from "../client/bridge";
import { link, type LinkState } from "../client/client";

export { link, type LinkState };

/** The link is down or failed for good: calls are refused at once. */
export const linkDown = computed(() => link.value === "down" || link.value.startsWith("fatal:"));

/** The reason of a link that failed for good ("version_mismatch"...), else null. */
export const fatalReason = computed(() => (link.value.startsWith("fatal:") ? link.value.slice("fatal:".length) : null));

/** The banner's element id: every control the link's fall disables names it as its reason. */
export const LINK_BANNER_ID = "link-banner";

/** The accessible reason of a control that is off because the link is: the banner. */
export function downReason(): { "aria-describedby"?: string } {
  return linkDown.value ? { "aria-describedby": LINK_BANNER_ID } : {};
}

/** The app's login item word as read when the link last fell ("not_registered": switched off), or
 *  null until read. A service that is switched off will not come back by waiting. */
export const loginWord = signal<string | null>(null);

/** Asks the app to say the link's state again (with the rest of its state). */
export async function refresh(): Promise<void> {
  await bridge.Attach();
}

/** Reads the login item each time the link falls, so the banner can say why it stays down. */
export function subscribe(): () => void {
  let asks = 0;
  return effect(() => {
    if (link.value !== "down") return;
    const n = ++asks;
    bridge.LoginState().then(
      (w) => {
        if (n === asks) loginWord.value = w;
      },
      () => {
        if (n === asks) loginWord.value = null;
      },
    );
  });
}

export function resetLinkForTests(): void {
  loginWord.value = null;
}
