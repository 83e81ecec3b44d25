// The settings view, in the panel and the rooms window: every pane the node serves, each control
// changing one thing. Opened from the tray ("Settings…", "Sign out" with its sheet), by the panel's
// reason "settings" or from the sidebar; "Back" returns to what was shown before.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../copy/copy";
import { panelBack } from "../../frames/Panel";
import { roomsBack } from "../../frames/Rooms";
import type { RoomProps } from "../../rooms/registry";
import { has } from "../../stores/node";
import { menuAsk, want } from "../../stores/settings";
import { AboutPane, PicturesPane } from "./About";
import { AccountPane } from "./Account";
import { LoginPane } from "./Login";
import { MessagingPane } from "./Messaging";
import { MicrophonePane } from "./Microphone";
import { NotificationsPane } from "./Notifications";
import { readPanes, subscribePanes } from "./paneStore";
import { ReadingPane } from "./Reading";
import { TalkPane } from "./Talk";
import { UpdatesPane } from "./Updates";
import { WakePane } from "./Wake";
import "./settings.css";

// The tray's last ask this page has acted on.
let handled = 0;

export function resetSettingsViewForTests(): void {
  handled = 0;
}

export default function SettingsView({ window }: RoomProps) {
  const [signOut, setSignOut] = useState(false);
  useEffect(() => {
    const off = subscribePanes();
    void want();
    void readPanes();
    return off;
  }, []);
  const ask = menuAsk.value;
  useEffect(() => {
    if (!ask || ask.n <= handled) return;
    handled = ask.n;
    if (ask.word === "sign_out" && window === "panel") setSignOut(true);
  }, [ask]);
  const back = () => (window === "panel" ? panelBack() : roomsBack());
  return (
    <section class="settings" aria-label={t("settings.title")} data-window={window}>
      <header class="settings-head">
        <button type="button" class="btn quiet" onClick={back}>
          {t("settings.back")}
        </button>
        <h2>{t("settings.title")}</h2>
      </header>
      <AccountPane signOut={signOut} onSignOutClosed={() => setSignOut(false)} />
      <NotificationsPane />
      <MicrophonePane window={window} />
      <TalkPane />
      {has("speak") && <ReadingPane />}
      {has("wake") && <WakePane />}
      <LoginPane />
      <UpdatesPane window={window} />
      {has("comms") && <MessagingPane />}
      <PicturesPane />
      <AboutPane />
    </section>
  );
}
