// The settings view, in the panel and the rooms window: a list of the sections this node serves, each
// with its state in one line, and a section's pane opened from its row. The panel is narrow, so an
// open pane takes the view and its "Back" returns to the list; the rooms window is wide, so the list
// stays as a column beside the open pane. Opened from the tray ("Settings…", "Sign out" with the
// account pane and its sheet), by the panel's reason "settings" or from the sidebar; the list's
// "Back" returns to what was shown before. Signed out it lists what needs no account, with the
// sign-in card as its account pane. The open pane scrolls within itself, the list and "Back" stay.
import { effect } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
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

/** How long the lines wait for the panes' first answers before they are written with what is in. */
export const FIRST_WAIT_MS = 250;

// The lines are written once the panes' first answers are in (they come together from this
// computer's daemon), each computed once from all of them; a read that waits on the Companion holds
// them no longer than FIRST_WAIT_MS. From then on one effect for the whole list keeps them: an answer
// or an event rewrites the text of the lines it moves and nothing else, with no binding per line to
// set up when the list is drawn. A list drawn again (back from a pane) draws each line as it stands.
// `drawn` is the sections the list was last drawn with, in its order: the effect runs before a change
// in which sections are served draws the list again, so it writes each drawn row its own line.
function keepLines(nav: { current: HTMLElement | null }, drawn: { current: readonly SectionDef[] }): () => void {
  return effect(() => {
    const texts = new Map(servedSections().map((s) => [s.id, lineOf(s.id).value]));
    const rows = drawn.current;
    // The list is its rows' buttons each followed by its line: only every second child is looked at.
    let i = 0;
    for (let e = nav.current?.firstElementChild?.nextElementSibling; e; e = e.nextElementSibling?.nextElementSibling) {
      const text = texts.get(rows[i++]?.id as SectionId);
      if (text === undefined) continue;
      const node = e.firstChild;
      if (node && node.nodeType === TEXT_NODE && !node.nextSibling) {
        if ((node as Text).data !== text) (node as Text).data = text;
      } else e.textContent = text;
    }
  });
}

const TEXT_NODE = 3;

// The reads go out as the list is put in the page, not a frame later once it is painted: their
// answers are on their way while the page lays the list out.
function useLines(nav: { current: HTMLElement | null }, drawn: { current: readonly SectionDef[] }): { current: boolean } {
  const first = useRef(false);
  useLayoutEffect(() => {
    const off = subscribePanes();
    let live = true;
    let stop: (() => void) | undefined;
    const start = () => {
      clearTimeout(cap);
      if (!live || stop) return;
      first.current = true;
      stop = keepLines(nav, drawn);
    };
    const cap = setTimeout(start, FIRST_WAIT_MS);
    void Promise.all([want(), readPanes()]).then(start);
    return () => {
      live = false;
      clearTimeout(cap);
      stop?.();
      off();
    };
  }, []);
  return first;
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
  const drawn = useRef<readonly SectionDef[]>([]);
  const first = useLines(nav, drawn);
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
  // The head and the list are the section's own children and the rows one flat run of buttons and
  // lines: no fragment (each a component of its own) between them.
  const listed = wide || !shown;
  if (listed) drawn.current = sections;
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
      {listed && (
        <header class="settings-head">
          <button type="button" class="btn quiet" onClick={back}>
            {t("settings.back")}
          </button>
          <h2>{t("settings.title")}</h2>
        </header>
      )}
      {listed && (
        <nav ref={nav} class="settings-list" aria-label={t("settings.sections")} onClick={openRow}>
          {sections.flatMap((s) => row(s, shown?.id === s.id, first.current))}
        </nav>
      )}
      {pane}
    </section>
  );
}

// One row: the section's button and its line under it, side by side in the list with no box of
// their own (the line draws the row's surface behind both, see settings.css); the list's one
// listener opens it. Its line is drawn as it stands once the first answers are in (keepLines).
function row(section: SectionDef, current: boolean, answered: boolean) {
  return [
    <button key={section.id} aria-current={current ? "page" : undefined}>
      {t(section.title)}
    </button>,
    <small key={"line-" + section.id} ref={describes}>
      {answered ? lineOf(section.id).peek() : ""}
    </small>,
  ];
}

// A line is its row button's description, as the element itself rather than by an id: the list
// sets no id and no aria-describedby per row. Preact calls it once for each line put in the page
// (the same function on every drawing), when the button before it is there too.
function describes(line: HTMLElement | null): void {
  const button = line?.previousElementSibling;
  if (button) button.ariaDescribedByElements = [line!];
}
