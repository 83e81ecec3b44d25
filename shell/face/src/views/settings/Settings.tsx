// The settings view, in the panel and the rooms window: a list of the sections this node serves, each
// with its state in one line, and a section's pane opened from its row. The panel is narrow, so an
// open pane takes the view and its "Back" returns to the list; the rooms window is wide, so the list
// stays as a column beside the open pane. Opened from the tray ("Settings…", "Sign out" with the
// account pane and its sheet), by the panel's reason "settings" or from the sidebar; the list's
// "Back" returns to what was shown before. Signed out it lists what needs no account, with the
// sign-in card as its account pane. The open pane scrolls within itself, the list and "Back" stay.
import { effect } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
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

// Each row's line written in place, by one effect for the whole list: an answer rewrites the text of
// the lines it moves and nothing else, with no binding per line to set up when the list is drawn.
// A line is found by its element's id, which names its section.
const SUM = "settings-sum-";

function writeLines(nav: HTMLElement): () => void {
  return effect(() => {
    for (let e = nav.firstElementChild; e; e = e.nextElementSibling) {
      if (e.localName !== "small") continue;
      const text = lineOf(e.id.slice(SUM.length) as SectionId).value;
      const node = e.firstChild;
      if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) {
        if ((node as Text).data !== text) (node as Text).data = text;
      } else e.textContent = text;
    }
  });
}

// The row a click in the list fell on: its button, or the line under it.
function rowAt(target: EventTarget | null): number {
  let el = target instanceof Element ? target : null;
  if (el?.localName === "small") el = el.previousElementSibling;
  if (el?.localName !== "button" || !el.parentElement?.classList.contains("settings-list")) return -1;
  let i = 0;
  for (let e = el.previousElementSibling; e; e = e.previousElementSibling) if (e.localName === "button") i++;
  return i;
}

export default function SettingsView({ window }: RoomProps) {
  const [signOut, setSignOut] = useState(false);
  const [open, setOpen] = useState<SectionId | null>(null);
  const nav = useRef<HTMLElement>(null);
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
  // One listener for the whole list: the row is found by its place among the sections.
  const openRow = (e: MouseEvent) => {
    const s = sections[rowAt(e.target)];
    if (s) setOpen(s.id);
  };
  const wide = window !== "panel";
  const listed = wide || !shown;
  useEffect(() => (listed && nav.current ? writeLines(nav.current) : undefined), [listed]);
  const list = listed && [
    <header key="head" class="settings-head">
      <button type="button" class="btn quiet" onClick={back}>
        {t("settings.back")}
      </button>
      <h2>{t("settings.title")}</h2>
    </header>,
    <nav key="list" ref={nav} class="settings-list" aria-label={t("settings.sections")} onClick={openRow}>
      {sections.map((s) => row(s, shown?.id === s.id))}
    </nav>,
  ];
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
    <section class="settings" aria-label={t("settings.title")} data-wide={wide ? "" : undefined}>
      {list}
      {pane}
    </section>
  );
}

// One row: the section's button and its line under it, side by side in the list with no box of
// their own (the line draws the row's surface behind both, see settings.css); the list's one
// listener opens it. The line is drawn as it stands and then kept by writeLines.
function row(section: SectionDef, current: boolean) {
  const sum = SUM + section.id;
  return [
    <button key={section.id} aria-describedby={sum} aria-current={current ? "page" : undefined}>
      {t(section.title)}
    </button>,
    <small key={sum} id={sum}>
      {lineOf(section.id).peek()}
    </small>,
  ];
}
