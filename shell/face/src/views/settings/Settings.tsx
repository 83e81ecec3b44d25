// The settings view, in the panel and the rooms window: a list of the sections this node serves, each
// with its state in one line, and a section's pane opened from its row. The panel is narrow, so an
// open pane takes the view and its "Back" returns to the list; the rooms window is wide, so the list
// stays as a column beside the open pane. Opened from the tray ("Settings…", "Sign out" with the
// account pane and its sheet), by the panel's reason "settings" or from the sidebar; the list's
// "Back" returns to what was shown before. Signed out it lists what needs no account, with the
// sign-in card as its account pane. The open pane scrolls within itself, the list and "Back" stay.
import type { ReadonlySignal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { t } from "../../copy/copy";
import type { RoomProps } from "../../rooms/props";
import { back as backOf } from "../../stores/back";
import { menuAsk, want } from "../../stores/settings";
import { readPanes, subscribePanes } from "./paneStore";
import { lineOf, servedSections, type SectionDef, type SectionId } from "./Sections";
import "./settings.css";

// The tray's last ask this page has acted on.
let handled = 0;

export function resetSettingsViewForTests(): void {
  handled = 0;
}

export default function SettingsView({ window }: RoomProps) {
  const [signOut, setSignOut] = useState(false);
  const [open, setOpen] = useState<SectionId | null>(null);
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
    if (ask.word === "sign_out") {
      setOpen("account");
      if (window === "panel") setSignOut(true);
    }
    if (ask.word === "updates") setOpen("updates");
  }, [ask]);
  const back = () => backOf(window === "panel" ? "panel" : "rooms");
  const sections = servedSections();
  const shown = sections.find((s) => s.id === open) ?? null;
  // One listener for the whole list: a row's button says which section it opens.
  const openRow = (e: MouseEvent) => {
    const b = (e.target as Element | null)?.closest?.("button");
    const id = b?.parentElement?.dataset["section"] as SectionId | undefined;
    if (id && sections.some((s) => s.id === id)) setOpen(id);
  };
  const wide = window !== "panel";
  const list = (
    <div class="settings-list-side">
      <header class="settings-head">
        <button type="button" class="btn quiet" onClick={back}>
          {t("settings.back")}
        </button>
        <h2>{t("settings.title")}</h2>
      </header>
      <nav class="settings-list" aria-label={t("settings.sections")} onClick={openRow}>
        {sections.map((s) => row(s, shown?.id === s.id))}
      </nav>
    </div>
  );
  const pane = shown && (
    <div class="settings-open" data-open={shown.id}>
      {!wide && (
        <header class="settings-head">
          <button type="button" class="btn quiet" onClick={() => setOpen(null)}>
            {t("settings.back")}
          </button>
        </header>
      )}
      <div class="settings-scroll">
        <shown.Pane window={window} signOut={signOut} onSignOutClosed={() => setSignOut(false)} />
      </div>
    </div>
  );
  return (
    <section class="settings" aria-label={t("settings.title")} data-window={window} data-wide={wide ? "" : undefined}>
      {(wide || !shown) && list}
      {pane}
    </section>
  );
}

// The element's text as a prop, which Preact's signals binding updates in place.
const textOf = (line: ReadonlySignal<string>) => ({ textContent: line });

// One row: the section's button with its line beside it, the button stretched over the whole row
// so the row is what a person clicks; the list's own listener opens it. The line is bound to its
// signal as the element's text, so an answer rewrites that text and nothing more, with no component
// per row or per line to set up when the list is drawn.
function row(section: SectionDef, current: boolean) {
  return (
    <div key={section.id} class="settings-entry" data-section={section.id}>
      <button type="button" aria-describedby={`settings-sum-${section.id}`} aria-current={current ? "page" : undefined}>
        {t(section.title)}
      </button>
      <small id={`settings-sum-${section.id}`} {...(textOf(lineOf(section.id)) as object)} />
    </div>
  );
}
