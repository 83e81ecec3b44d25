// The rooms window: a sidebar of the rooms this laptop can show and the room beside it. Opening a
// room goes through the app (`room.open`, then `OpenRooms`), so the app's idea of which room is
// shown, and the presence it reports, stay true; the room changes when the app says so
// ("node:rooms-go").
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { bridge, onApp } from "../client/bridge";
import { t } from "../copy/copy";
import { setBack } from "../stores/back";
import { info } from "../stores/node";
import { onNavigate, openRoom } from "../stores/rooms";
import { listedRooms, roomById } from "../rooms/registry";
import { RemoteBanner } from "../phone/RemoteBanner";
import { LinkBanner } from "../ui/LinkBanner";
import { gateRefusal } from "../ui/refusal";
import { StatusLine } from "../ui/StatusLine";
import type { FrameProps } from "./Panel";
import { RoomView } from "./RoomView";
import { opensSignedOut, SignInSlot, signedOut } from "../views/signin/slot";
import { ROOM_ID } from "../client/route";

const current = signal("");
// A room the daemon's gate would not show now: its sentence stands in the room's place until another
// room is chosen or the app moves the window.
const refusal = signal<{ room: string; text: string } | null>(null);
let asked: string | null = null;
let onScreen = false;
// Where "Back" in settings returns to.
let beforeSettings = "";

// Rooms that are the face's own views rather than the daemon's rooms: no room.open for them.
const OWN_VIEWS = new Set(["", "settings", "calls"]);

/** Show a room the app says the window is on; an id the face does not carry shows home. */
export function showRoom(id: unknown): void {
  const room = typeof id === "string" && (id === "" || ROOM_ID.test(id)) && roomById(id) ? id : "";
  if (room === "settings" && current.value !== "settings") beforeSettings = current.value;
  current.value = room;
  refusal.value = null;
}

async function choose(id: string): Promise<void> {
  refusal.value = null;
  if (!OWN_VIEWS.has(id)) {
    try {
      await openRoom(id);
    } catch (e) {
      refusal.value = { room: id, text: gateRefusal(e) };
      return;
    }
  }
  asked = id;
  await bridge.OpenRooms(id).catch(() => {});
}

/** Settings' "Back": the room shown before it. */
function roomsBack(): void {
  void choose(beforeSettings === "settings" ? "" : beforeSettings);
}

function RowBadge({ read }: { read: () => string | null }) {
  const b = read();
  return b ? <span class="room-badge">{" " + b}</span> : null;
}

/** A refused room's place: its title and why it can't be shown now. */
function Refused({ room, text }: { room: string; text: string }) {
  const def = roomById(room);
  return (
    <section class="room room-refused" data-room={room}>
      {def && <h2>{t(def.title)}</h2>}
      <p class="room-error" role="status">
        {text}
      </p>
    </section>
  );
}

export function Rooms({ room, onReady }: FrameProps & { room: string }) {
  useEffect(() => {
    onScreen = typeof document !== "undefined" && document.visibilityState === "visible";
    showRoom(room);
    const stops = [
      setBack("rooms", roomsBack),
      onApp("node:rooms-go", (d) => showRoom(d)),
      onApp("node:rooms", (d) => (onScreen = d === "shown")),
      // The tray opens settings in the panel; a rooms window on screen follows it there.
      onApp("node:menu", (d) => {
        if ((d === "settings" || d === "sign_out" || d === "updates") && onScreen && roomById("settings") && current.value !== "settings")
          void choose("settings");
      }),
      onNavigate((d) => {
        const id = d && typeof d.room === "string" ? d.room : "";
        if (!roomById(id)) return;
        // The navigation that follows this window's own `room.open` is already on its way.
        if (d.source === "shell" && asked === id) {
          asked = null;
          return;
        }
        void bridge.OpenRooms(id).catch(() => {});
      }),
    ];
    return () => {
      for (const s of stops) s();
    };
  }, []);

  // Signed out, the sidebar offers what opens without an account: this computer and Settings.
  const out = signedOut();
  const rooms = listedRooms("rooms", info.value?.features ?? null).filter((d) => !out || opensSignedOut(d.id));
  const shown = roomById(current.value) ?? roomById("");
  const r = refusal.value;
  return (
    <div class="rooms">
      <LinkBanner />
      <aside class="rooms-side">
        <h1 class="side-title">{t("app.title")}</h1>
        <nav aria-label={t("rooms.nav")}>
          <ul>
            {rooms.map((d) => (
              <li key={d.id}>
                <button
                  type="button"
                  class="room-link"
                  aria-current={d.id === (r ? r.room : current.value) ? "page" : undefined}
                  onClick={() => void choose(d.id)}
                >
                  {t(d.title)}
                  {d.badge && <RowBadge read={d.badge} />}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div class="side-status">
          <StatusLine />
        </div>
      </aside>
      <main class="rooms-main">
        <RemoteBanner />
        <SignInSlot window="rooms" room={r ? r.room : shown?.id} onReady={onReady}>
          {r ? <Refused room={r.room} text={r.text} /> : shown && <RoomView room={shown} window="rooms" onShown={onReady} />}
        </SignInSlot>
      </main>
    </div>
  );
}
