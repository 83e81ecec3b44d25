// The panel: the small frameless window under the tray icon. Its slot shows the Companion's room when
// the face carries it, else home; the app is told each place it shows, and the panel follows the
// app's reasons for opening it and the tray menu to the views that are built.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { bridge, onApp } from "../client/bridge";
import { t } from "../copy/copy";
import { roomById, type RoomDef } from "../rooms/registry";
import { setBack } from "../stores/back";
import { status } from "../stores/status";
import { KeyChip, KeySheet } from "../account/KeyBanner";
import { RemoteChip } from "../phone/RemoteBanner";
import { LinkBanner } from "../ui/LinkBanner";
import { StatusExtras } from "../chat/StatusExtras";
import { ResumeHands, StatusLine } from "../ui/StatusLine";
import { HandsBar } from "../hands/HandsBar";
import { ReplySheet } from "../people/ReplySheet";
import { CallStatus } from "../views/call/CallStatus";
import { RoomView } from "./RoomView";
import { SignInSlot } from "../views/signin/slot";

export interface FrameProps {
  onReady?: (() => void) | undefined;
}

interface PanelFrameState {
  pinned: boolean;
  detached: boolean;
}

const frameState = signal<PanelFrameState>({ pinned: false, detached: false });
const material = signal<{ kind: string; reduce: boolean }>({ kind: "none", reduce: false });
const place = signal<string>("");

// Event texts arrive as JSON text or, from some runtimes, already parsed.
export function parseJSON(d: unknown): unknown {
  if (typeof d !== "string") return d;
  try {
    return JSON.parse(d);
  } catch {
    return null;
  }
}

function readFrame(d: unknown): PanelFrameState | null {
  const v = parseJSON(d);
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return { pinned: o["pinned"] === true, detached: o["detached"] === true };
}

function readMaterial(d: unknown): { kind: string; reduce: boolean } | null {
  const v = parseJSON(d);
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return { kind: typeof o["kind"] === "string" ? o["kind"] : "none", reduce: o["reduce_transparency"] === true };
}

/** The place the panel's slot shows by default: the Companion when built, else home. */
export function defaultPlace(): string {
  return roomById("companion") ? "companion" : "home";
}

function roomOfPlace(p: string): RoomDef | undefined {
  return roomById(p === "home" ? "" : p);
}

// Where "Back" in settings returns to.
let beforeSettings = "";

function go(p: string): void {
  if (!roomOfPlace(p) || place.value === p) return;
  if (p === "settings") beforeSettings = place.value;
  place.value = p;
  void bridge.PanelPlace(p).catch(() => {});
}

/** Settings' "Back": the place shown before it. */
function panelBack(): void {
  go(beforeSettings && beforeSettings !== "settings" ? beforeSettings : defaultPlace());
}

export function Panel({ onReady }: FrameProps) {
  useEffect(() => {
    place.value = defaultPlace();
    void bridge.PanelPlace(place.value).catch(() => {});
    void bridge.PanelFrame().then(
      (f) => (frameState.value = readFrame(f) ?? frameState.value),
      () => {},
    );
    void bridge.Material().then(
      (m) => (material.value = readMaterial(m) ?? material.value),
      () => {},
    );
    const stops = [
      setBack("panel", panelBack),
      onApp("node:panel-frame", (d) => {
        const f = readFrame(d);
        if (f) frameState.value = f;
      }),
      onApp("node:material", (d) => {
        const m = readMaterial(d);
        if (m) material.value = m;
      }),
      onApp("node:panel-open", (d) => {
        const v = parseJSON(d);
        const reason = v && typeof v === "object" ? (v as Record<string, unknown>)["reason"] : undefined;
        if (reason === "settings") go("settings");
        else if (reason === "talk" || reason === "summon") go(defaultPlace());
      }),
      // "sign_out" shows settings with its sheet (the settings store keeps the ask).
      onApp("node:menu", (d) => {
        if (d === "settings" || d === "sign_out" || d === "updates") go("settings");
      }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) void bridge.HidePanel().catch(() => {});
    };
    document.addEventListener("keydown", onKey);
    return () => {
      for (const s of stops) s();
      document.removeEventListener("keydown", onKey);
    };
  }, []);

  const f = frameState.value;
  const m = material.value;
  const room = roomOfPlace(place.value || defaultPlace()) ?? roomById("");
  // Signed out, the hands have nobody to act for: their chip would say what does not hold.
  const signedIn = status.value?.auth.state === "signed_in";
  return (
    <div class="frame panel" data-material={m.reduce ? "none" : m.kind}>
      <LinkBanner />
      <header class="panel-head">
        <h1 class="visually-hidden">{t("panel.title")}</h1>
        {/* One row: "Resume hands" first (first in the tab order too), the Companion's state, the call. */}
        <div class="panel-status">
          <ResumeHands />
          <StatusLine bare />
          <CallStatus />
          <div class="panel-tools">
            {f.detached && (
              <button
                type="button"
                class="btn quiet icon-btn"
                aria-label={t("panel.snap")}
                title={t("panel.snap")}
                onClick={() => void bridge.PanelSnap().catch(() => {})}
              >
                <svg viewBox="0 0 16 16" aria-hidden="true">
                  <path d="M8 13V4M4.5 7.5 8 4l3.5 3.5M3 2h10" />
                </svg>
              </button>
            )}
            <button
              type="button"
              class="btn quiet icon-btn"
              aria-label={t("panel.pin")}
              title={t("panel.pin")}
              aria-pressed={f.pinned}
              onClick={() => void bridge.PanelPin(!f.pinned).catch(() => {})}
            >
              <svg viewBox="0 0 16 16" aria-hidden="true">
                <path d="M6 2h4l-.5 4 2.5 2.5H4L6.5 6 6 2ZM8 8.5V14" />
              </svg>
            </button>
          </div>
        </div>
        {/* The rest of the state, one line of chips, each opening its pane or room. */}
        <div class="panel-chips" role="group" aria-label={t("panel.chips")}>
          {signedIn && <HandsBar />}
          <KeyChip />
          <RemoteChip />
          <StatusExtras />
        </div>
      </header>
      <main class="frame-main">
        <ReplySheet />
        <KeySheet />
        <SignInSlot window="panel" room={room?.id} onReady={onReady}>{room && <RoomView room={room} window="panel" onShown={onReady} />}</SignInSlot>
      </main>
      <footer class="panel-foot">
        <button type="button" class="btn primary" onClick={() => void bridge.OpenRooms("").catch(() => {})}>
          {t("panel.open_rooms")}
        </button>
      </footer>
    </div>
  );
}
