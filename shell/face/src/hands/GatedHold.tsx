// An approval's held "Approve" under the canvas's gate: shown only while the gate offers it, and
// pressable only once the gate is ready; where it is not offered, a line says to approve elsewhere.
import type { MethodName } from "../contract.gen";
import { t } from "../copy/copy";
import { HoldButton, type HoldButtonProps } from "../ui/HoldButton";
import type { Gate } from "./approveGate";

export type GatedHoldProps<M extends MethodName> = Omit<HoldButtonProps<M>, "disabled"> & { gate: Gate };

export function GatedHold<M extends MethodName>({ gate, ...props }: GatedHoldProps<M>) {
  if (!gate.offer) return <span class="hold-note">{t("hands.canvas.elsewhere")}</span>;
  return <HoldButton {...(props as HoldButtonProps<M>)} disabled={!gate.ready} />;
}
