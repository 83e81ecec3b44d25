// The rooms window's asks of the daemon: a room opened goes through the daemon's gate
// (`room.open`), so the daemon's idea of which room is shown, and the presence it reports, stay
// true; and a navigation the daemon asks for (a notice, another device) comes as `room.navigate`.
import { call, on } from "../client/client";
import type { Events, Methods } from "../contract.gen";

/** Asks the daemon to open a room; a room its gate would not show now is refused. */
export function openRoom(room: string): Promise<Methods["room.open"]["result"]> {
  return call("room.open", { room });
}

/** Calls `fn` with each navigation the daemon asks for; returns the stop. */
export function onNavigate(fn: (d: Events["room.navigate"]) => void): () => void {
  return on("room.navigate", fn);
}
