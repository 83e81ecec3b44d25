// The app's link to the daemon, as the app says it ("node:link"): the offline banner and the hold
// buttons read it.
import { computed } from "@preact/signals";
import { bridge } from "../client/bridge";
import { link, type LinkState } from "../client/client";

export { link, type LinkState };

/** The link is down or failed for good: calls are refused at once. */
export const linkDown = computed(() => link.value === "down" || link.value.startsWith("fatal:"));

/** The reason of a link that failed for good ("version_mismatch"...), else null. */
export const fatalReason = computed(() => (link.value.startsWith("fatal:") ? link.value.slice("fatal:".length) : null));

/** Asks the app to say the link's state again (with the rest of its state). */
export async function refresh(): Promise<void> {
  await bridge.Attach();
}

/** The link word is followed by the client itself. */
export function subscribe(): () => void {
  return () => {};
}
