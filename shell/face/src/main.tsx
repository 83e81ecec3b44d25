// The face's entry: one program for the app's four windows. The route read at load decides which
// window this page is; the client and the stores start before the first view so that the app's
// state (which `Attach` asks the app to send again) lands in them.
import { render } from "preact";
import "./ui/theme.css";
import { faceLog, startClient } from "./client/client";
import { Call } from "./frames/Call";
import { Immersive } from "./frames/Immersive";
import { Panel } from "./frames/Panel";
import { Rooms } from "./frames/Rooms";
import { parseRoute, setPageWindow, type Route } from "./client/route";
import { startStores } from "./stores/index";
import { refreshBlessMode } from "./ui/bless";

export function Frame({ route, onReady }: { route: Route; onReady: () => void }) {
  switch (route.window) {
    case "rooms":
      return <Rooms room={route.room} onReady={onReady} />;
    case "call":
      return <Call onReady={onReady} />;
    case "immersive":
      return <Immersive onReady={onReady} />;
    default:
      return <Panel onReady={onReady} />;
  }
}

// "ready" once, after the first view has been painted: the frame after the one it was put in.
export function readyOnce(): () => void {
  let said = false;
  return () => {
    if (said) return;
    said = true;
    const later = (f: () => void) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(f) : setTimeout(f, 0));
    later(() => later(() => faceLog("ready")));
  };
}

function start(): void {
  const root = document.getElementById("app");
  if (!root) return;
  const route = parseRoute(location.hash);
  setPageWindow(route.window);
  // The stores listen before the client asks the app for its state, so the first "up" reaches them.
  startStores();
  startClient();
  void refreshBlessMode();
  render(<Frame route={route} onReady={readyOnce()} />, root);
}

start();
