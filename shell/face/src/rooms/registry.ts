// The rooms the face carries. Each room is its own chunk, loaded the first time it is shown, so the
// first load stays small however many rooms there are. A room that is not built is not listed: the
// sidebar offers only what opens.
import type { ComponentType } from "preact";
import { ROOM_GATE, type Feature } from "../contract.gen";
import type { CopyKey } from "../copy/copy";
import type { WindowName } from "../client/route";
import type { RoomProps } from "./props";
import { workbenchBadge } from "./workbench.badge";
import { badge as peopleBadge } from "../stores/peopleBadge";
import { badge as callsBadge } from "../stores/callsBadge";

export interface RoomModule {
  default: ComponentType<RoomProps>;
}

export interface RoomDef {
  readonly id: string;
  readonly windows: readonly WindowName[];
  readonly title: CopyKey;
  readonly load: () => Promise<RoomModule>;
  /** A count or word after the row's label (unread, "needs you"), read from a small store of the
   *  entry chunk; null shows none. The row's accessible name stays its label first. */
  readonly badge?: () => string | null;
  /** The feature a face's own view needs, for one the daemon's room table does not gate. */
  readonly feature?: Feature;
}

export const ROOMS: readonly RoomDef[] = [
  { id: "", windows: ["panel", "rooms"], title: "room.home", load: () => import("./home") },
  { id: "companion", windows: ["panel", "rooms"], title: "room.companion", load: () => import("./companion") },
  { id: "exchanges", windows: ["rooms"], title: "room.exchanges", load: () => import("./exchanges"), badge: peopleBadge },
  { id: "spaces", windows: ["rooms"], title: "room.spaces", load: () => import("./spaces") },
  { id: "calls", windows: ["rooms"], title: "room.calls", load: () => import("./calls"), badge: callsBadge, feature: "calls" },
  { id: "stream", windows: ["rooms"], title: "room.stream", load: () => import("./stream") },
  { id: "workbench", windows: ["rooms"], title: "room.workbench", load: () => import("./workbench"), badge: workbenchBadge },
  { id: "hands", windows: ["rooms"], title: "room.hands", load: () => import("./hands") },
  { id: "phone", windows: ["rooms"], title: "room.phone", load: () => import("./phone") },
  { id: "memory", windows: ["rooms"], title: "room.memory", load: () => import("./memory") },
  { id: "health", windows: ["rooms"], title: "room.health", load: () => import("./health") },
  { id: "settings", windows: ["panel", "rooms"], title: "room.settings", load: () => import("../views/settings/Settings") },
];

const loading = new Map<string, Promise<RoomModule>>();
let rooms: readonly RoomDef[] = ROOMS;

/** For tests: show other rooms than the built ones (null: the built ones again). */
export function setRoomsForTests(defs: readonly RoomDef[] | null): void {
  rooms = defs ?? ROOMS;
  loading.clear();
}

export function roomById(id: string): RoomDef | undefined {
  return rooms.find((r) => r.id === id);
}

/** The rooms a window lists, in order, given the features the daemon advertises. */
export function listedRooms(window: WindowName, features: readonly Feature[] | null): RoomDef[] {
  return rooms.filter((r) => {
    if (!r.windows.includes(window)) return false;
    const need: Feature | null | undefined =
      r.feature ?? (Object.prototype.hasOwnProperty.call(ROOM_GATE, r.id) ? ROOM_GATE[r.id] : null);
    return need == null || (features ?? []).includes(need);
  });
}

/** The room's module, loaded once per page. */
export function loadRoom(def: RoomDef): Promise<RoomModule> {
  let p = loading.get(def.id);
  if (!p) {
    p = def.load();
    loading.set(def.id, p);
    // A failed load may be tried again on the next visit.
    p.catch(() => loading.delete(def.id));
  }
  return p;
}
