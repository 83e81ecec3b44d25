// A button for a call that opens what one control names (a card, a link) and approves nothing: it
// reports how the person used it as `click`, a pointer click or Enter/Space on the focused button.
import type { ComponentChildren } from "preact";
import { call, faceLog } from "../client/client";
import { errorText, logWord } from "../client/errors";
import type { Click, MethodName, Methods } from "../contract.gen";
import { downReason, linkDown } from "../stores/link";
import { clickKind, useClickCall } from "./clickCall";
import { Note } from "./Note";

type WithoutClick<P> = P extends { click: Click } ? Omit<P, "click"> : P;

export interface ActionButtonProps<M extends MethodName> {
  method: M;
  params: WithoutClick<Methods[M]["params"]>;
  children: ComponentChildren;
  onDone?: (result: Methods[M]["result"]) => void;
  disabled?: boolean;
  class?: string;
  /** The sentence shown for a refusal, where the view says it more plainly than the reason's own. */
  refusal?: (e: unknown) => string;
}

export function ActionButton<M extends MethodName>(props: ActionButtonProps<M>) {
  const { note, busy, run } = useClickCall();

  function go(kind: Click["kind"]): Promise<void> {
    const params = { ...(props.params as Record<string, unknown>), click: { kind } } as Methods[M]["params"];
    return run(
      async () => {
        const r = await call(props.method, params);
        faceLog(`${props.method}: done`);
        return r;
      },
      (e) => {
        const reason = logWord(e);
        faceLog(`${props.method} refused: ${reason}`);
        return (props.refusal ?? errorText)(e);
      },
      props.onDone,
    );
  }

  return (
    <span class={"action" + (props.class ? " " + props.class : "")}>
      <button
        type="button"
        class="btn"
        disabled={busy || linkDown.value || !!props.disabled}
        {...downReason()}
        onClick={(e) => void go(clickKind(e))}
      >
        {props.children}
      </button>
      <Note text={note} />
    </span>
  );
}
