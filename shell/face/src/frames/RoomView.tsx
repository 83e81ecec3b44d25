// Shows one room, loading its chunk the first time it is asked for.
import { useEffect, useState } from "preact/hooks";
import { t } from "../copy/copy";
import { loadRoom, type RoomDef, type RoomModule } from "../rooms/registry";
import type { WindowName } from "../client/route";

export interface RoomViewProps {
  room: RoomDef;
  window: WindowName;
  /** Called once the room's own view is in place. */
  onShown?: (() => void) | undefined;
}

export function RoomView({ room, window, onShown }: RoomViewProps) {
  const [mod, setMod] = useState<{ id: string; m: RoomModule } | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    setFailed(false);
    loadRoom(room).then(
      (m) => live && setMod({ id: room.id, m }),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [room.id]);

  useEffect(() => {
    if (mod && mod.id === room.id) onShown?.();
  }, [mod, room.id]);

  if (failed) return <p class="room-wait">{t("rooms.failed")}</p>;
  if (!mod || mod.id !== room.id) return <p class="room-wait">{t("rooms.loading")}</p>;
  const View = mod.m.default;
  return <View window={window} />;
}
