// The workbench row's badge: "needs you" while a session waits for the person. Kept apart from the
// room so that the entry chunk carries only this and the small store it reads.
import { t } from "../copy/copy";
import { prompts } from "../stores/prompts";
import { needsCount } from "../stores/workbench";

export function workbenchBadge(): string | null {
  return needsCount.value > 0 || prompts.value.length > 0 ? t("wb.badge") : null;
}
