// The app's own events to its pages ("node:*"), as the app sends them: each carries one text, which
// the page runtime hands over as the JSON value it holds or, when it is no JSON, as the plain word.
// The list is the app's alone (no page may send these); the app's page event guard has the same one.

import { APP_EVENT_SHAPES as SHAPES, type AppEventData, type AppEventName } from "../bridge.gen";

// The names, the data's types and shapes are generated from the app's definition of the bridge
// (shell/internal/app/bridge.def); the reading by shape is here.
export {
  APP_EVENTS,
  type AppEventData,
  type AppEventName,
  type CallMedia,
  type CallMediaState,
  type CallStart,
  type ImmersiveState,
  type KeysStatus,
  type Material,
  type MicDevice,
  type MicInfo,
  type MicLevel,
  type NotifyOpen,
  type NotifyOpenTarget,
  type PanelFrame,
  type PanelOpen,
  type PanelOpenReason,
  type TalkFault,
  type UpdatedNote,
  type UpdateState,
  type UpdateStateWord,
} from "../bridge.gen";

export function isAppEvent(name: string): name is AppEventName {
  return Object.prototype.hasOwnProperty.call(SHAPES, name);
}

/**
 * The event's data in its expected form, or undefined when it has another (such an event is
 * dropped rather than handed to a view that would trip over it).
 */
export function readAppEvent<N extends AppEventName>(name: N, detail: unknown): AppEventData[N] | undefined {
  switch (SHAPES[name]) {
    case "line":
      return detail as AppEventData[N];
    case "word":
      if (typeof detail === "string") return detail as AppEventData[N];
      // A word that happens to read as JSON ("true", "12") arrives as that value.
      if (typeof detail === "number" || typeof detail === "boolean") return String(detail) as AppEventData[N];
      return undefined;
    case "json":
      return (objectOf(detail) ?? undefined) as AppEventData[N] | undefined;
  }
}

/**
 * An event's data as an object: the app sends it either already parsed or as JSON text. Null for
 * anything else (bad JSON, an array, a bare value).
 */
export function objectOf(detail: unknown): Record<string, unknown> | null {
  let v = detail;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}
