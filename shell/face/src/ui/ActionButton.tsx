// A button for a call that opens what one control names (a card, a link) and approves nothing: it
// reports how the person used it as `click`, a pointer click or Enter/Space on the focused button.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { call, faceLog } from "../client/client";
import { errorText, FaceError } from "../client/errors";
import type { Click, MethodName, Methods } from "../contract.gen";
import { linkDown } from "../stores/link";

type WithoutClick<P> = P extends { click: Click } ? Omit<P, "click"> : P;

export interface ActionButtonProps<M extends MethodName> {
  method: M;
  params: WithoutClick<Methods[M]["params"]>;
  children: ComponentChildren;
  onDone?: (result: Methods[M]["result"]) => void;
  disabled?: boolean;
  class?: string;
}

export function ActionButton<M extends MethodName>(props: ActionButtonProps<M>) {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  async function go(kind: Click["kind"]): Promise<void> {
    setBusy(true);
    const params = { ...(props.params as Record<string, unknown>), click: { kind } } as Methods[M]["params"];
    try {
      const r = await call(props.method, params);
      faceLog(`${props.method}: done`);
      if (live.current) setNote(null);
      props.onDone?.(r);
    } catch (e) {
      const reason = e instanceof FaceError ? (e.kind === "problem" && e.reason ? String(e.reason) : e.kind) : "error";
      faceLog(`${props.method} refused: ${reason}`);
      if (live.current) setNote(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  }

  return (
    <span class={"action" + (props.class ? " " + props.class : "")}>
      <button
        type="button"
        class="btn"
        disabled={busy || linkDown.value || !!props.disabled}
        // A click from the keyboard has no pointer position and a detail of 0.
        onClick={(e) => void go(e.detail === 0 ? "key" : "click")}
      >
        {props.children}
      </button>
      {note && (
        <span class="hold-note" role="status">
          {note}
        </span>
      )}
    </span>
  );
}
