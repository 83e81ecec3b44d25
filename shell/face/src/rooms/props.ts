// What every room is given by the frame that shows it. Apart from the registry, which loads the
// rooms, so that a room's type does not lead back to the list of rooms.
import type { WindowName } from "../client/route";

export interface RoomProps {
  /** The window the room is shown in. */
  readonly window: WindowName;
}
