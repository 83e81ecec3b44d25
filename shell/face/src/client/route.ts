// Which of the app's four windows this page is, read from the address the window loaded. Every
// window loads the same face; the route is all that tells them apart, so anything unknown falls back
// to the panel rather than failing.

export type WindowName = "panel" | "rooms" | "call" | "immersive";

export interface Route {
  readonly window: WindowName;
  /** The room asked for in the rooms window's address; "" is home. */
  readonly room: string;
}

// The app's own rule for a room id; anything else in an address is not a room.
export const ROOM_ID = /^[a-z][a-z0-9_]{0,31}$/;

export function parseRoute(hash: string): Route {
  // The call window's reload address carries a query before the hash; only the hash routes.
  const path = hash.replace(/^#/, "").replace(/\?.*$/, "");
  if (path === "/rooms" || path === "/rooms/") return { window: "rooms", room: "" };
  if (path.startsWith("/rooms/")) {
    const id = path.slice("/rooms/".length);
    return { window: "rooms", room: ROOM_ID.test(id) ? id : "" };
  }
  if (path === "/call") return { window: "call", room: "" };
  if (path === "/immersive") return { window: "immersive", room: "" };
  return { window: "panel", room: "" };
}

let page: WindowName | null = null;

/** The window this page runs in: set once at load from the route. */
export function pageWindow(): WindowName {
  if (page) return page;
  page = typeof location === "undefined" ? "panel" : parseRoute(location.hash).window;
  return page;
}

export function setPageWindow(w: WindowName): void {
  page = w;
}
