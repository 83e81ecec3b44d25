// Compile-time checks of the generated contract: each line under @ts-expect-error must fail to
// compile, so the build's tsc fails the day the types would let such a call or listener through.
// Nothing here runs; the call and on below are typed like the client's, without depending on it.
import type { AppEventData, AppEventName, BridgeFunctions, MicInfo } from "./bridge.gen";
import type { FaceError } from "./client/errors";
import type { EventName, Events, MethodName, Methods } from "./contract.gen";

declare function call<M extends MethodName>(method: M, params: Methods[M]["params"]): Promise<Methods[M]["result"]>;
declare function on<E extends EventName>(event: E, fn: (data: Events[E]) => void): () => void;
// The app's bridge, typed as client/bridge.ts and onApp are.
declare const bridge: BridgeFunctions;
declare function onApp<N extends AppEventName>(name: N, fn: (data: AppEventData[N]) => void): () => void;
declare const refused: FaceError;

export function contractChecks(): void {
  // The forms the face writes compile.
  void call("status.get", {});
  void call("hands.resume", {});
  void call("hands.approve", { card_id: "c-1", digest: "d".repeat(64) });
  on("status.changed", (status) => status.drafts_pending);
  void (refused.reason === "draft_not_found");

  // @ts-expect-error a method the catalogue does not have
  void call("status.gets", {});
  // @ts-expect-error a method only the app itself makes (marked O)
  void call("hands.grant", { path: "/home/a", mode: "read" });
  // @ts-expect-error a misspelled member
  void call("hands.approve", { card_idd: "c-1", digest: "d".repeat(64) });
  // @ts-expect-error a word outside a text's words
  void call("room.open", { room: "memory", window: "side" });
  // @ts-expect-error params are always an object, even without members
  void call("hands.resume");
  // @ts-expect-error a witness is the app's to add, never the page's
  void call("hands.resume", { witness: { witness_id: "w-1" } });
  // @ts-expect-error a witness is the app's to add, beside the members too
  void call("hands.approve", { card_id: "c-1", digest: "d".repeat(64), witness: {} });
  // @ts-expect-error an event the socket does not carry
  on("status.changes", () => undefined);
  // @ts-expect-error an event relayed to a phone viewer only, never sent on the socket
  on("watch.frame", () => undefined);
  // @ts-expect-error a listener for another event's data
  on("status.changed", (data: Events["key.locked"]) => data);
  // @ts-expect-error a member the event's data does not have
  on("status.changed", (status) => status.drafts_waiting);

  // The app's bridge: the forms the face writes compile.
  void bridge.PanelPin(true);
  void bridge.GrantFolder("read", false, true);
  onApp("node:panel-frame", (frame) => frame.pinned);
  onApp("node:mic", (mic: MicInfo) => mic.devices);

  // @ts-expect-error a bound method the bridge does not have
  void bridge.PanelPinned(true);
  // @ts-expect-error an argument of the wrong kind
  void bridge.PanelPin("true");
  // @ts-expect-error an event's data read as another record
  onApp("node:panel-frame", (data: MicInfo) => data.devices);
  // @ts-expect-error a reason word the contract does not have
  void (refused.reason === "draft_not_fuond");
}
