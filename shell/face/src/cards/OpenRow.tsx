// A card row that opens, in the system browser, the address the daemon holds for it. The page names
// only the turn, the card and the row, and says how the person used the control.
import type { ComponentChildren } from "preact";
import { faceLog } from "../client/client";
import { errorText, FaceError, logWord } from "../client/errors";
import type { ClickKind } from "../contract.gen";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { clickKind, useClickCall } from "../ui/clickCall";
import { openCardRow } from "./store";

export interface OpenRowProps {
  turnId: string;
  cardId: string;
  item: number;
  children: ComponentChildren;
  class?: string;
}

function refusalText(e: unknown): string {
  // A row the daemon no longer holds an address for: say so plainly, where the row is.
  if (e instanceof FaceError && e.kind === "problem" && e.reason === "not_found") return t("cards.open_not_found");
  return errorText(e);
}

export function OpenRow({ turnId, cardId, item, children, class: cls }: OpenRowProps) {
  const { note, busy, run } = useClickCall();

  function open(kind: ClickKind): Promise<void> {
    return run(
      async () => {
        await openCardRow(turnId, cardId, item, kind);
        faceLog("card.open: done");
      },
      (e) => {
        faceLog(`card.open refused: ${logWord(e)}`);
        return refusalText(e);
      },
    );
  }

  return (
    <>
      <button
        type="button"
        class={"acard-row acard-open" + (cls ? " " + cls : "")}
        disabled={busy || linkDown.value}
        onClick={(e) => void open(clickKind(e))}
      >
        {children}
        <svg class="acard-open-mark" viewBox="0 0 16 16" aria-hidden="true">
          <path d="M6 3h7v7M13 3L6.5 9.5M11 9.5V13H3V5h3.5" />
        </svg>
      </button>
      {note && (
        <p class="acard-note" role="status">
          {note}
        </p>
      )}
    </>
  );
}
