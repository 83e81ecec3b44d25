// What waits for the person, above the composer: the hands cards and held prompts, the Companion's
// drafts and its whispers. A clicked notification's draft, turn or card is scrolled to and marked;
// the app's "drafts" reason scrolls to the drafts.
import { useEffect, useRef } from "preact/hooks";
import { t } from "../copy/copy";
import { DraftCard } from "../drafts/DraftCard";
import { HandsCards } from "../hands/HandsCards";
import { drafts } from "../stores/drafts";
import { has } from "../stores/node";
import { PromptList } from "../workbench/PromptCard";
import { dismissWhisper, draftsAsked, target, whispers, type Target, type Whisper } from "../stores/waiting";
import "./waiting.css";

const ATTR: { readonly [K in Target["kind"]]: string } = {
  draft: "data-draft-id",
  turn: "data-turn-id",
  card: "data-card-id",
};

function scrollTo(el: Element | null): void {
  if (el && typeof (el as HTMLElement).scrollIntoView === "function") {
    (el as HTMLElement).scrollIntoView({ block: "nearest" });
  }
}

// The element a target names, anywhere in the panel (turns and cards are the conversation's).
function elementOf(tg: Target): Element | null {
  const attr = ATTR[tg.kind];
  for (const el of document.querySelectorAll(`[${attr}]`)) if (el.getAttribute(attr) === tg.id) return el;
  return null;
}

function WhisperRow({ w }: { w: Whisper }) {
  return (
    <li class="whisper" data-lane={w.lane} data-whisper-id={w.whisper_id}>
      <p class="whisper-text">{w.text}</p>
      <div class="whisper-actions">
        <button type="button" class="btn quiet" onClick={() => dismissWhisper(w.whisper_id)}>
          {t("drafts.dismiss")}
        </button>
      </div>
    </li>
  );
}

export function Waiting() {
  const section = useRef<HTMLDivElement>(null);
  const tg = target.value;
  const list = drafts.value;
  const shownWhispers = has("whispers") ? whispers.value : [];

  // The target may be drawn only once its draft or turn has arrived, so this runs again as they do.
  const marked = useRef<Element | null>(null);
  useEffect(() => {
    if (!tg) return;
    const el = elementOf(tg);
    if (!el) return;
    if (el !== marked.current) {
      marked.current?.removeAttribute("data-marked");
      marked.current = el;
      el.setAttribute("data-marked", "");
    }
    scrollTo(el);
  }, [tg?.seq, list.length]);

  const asked = draftsAsked.value;
  useEffect(() => {
    if (asked > 0) scrollTo(section.current);
  }, [asked]);

  return (
    <div class="waiting" ref={section}>
      <HandsCards />
      <PromptList />
      {list.length > 0 && (
        <section class="drafts" aria-label={t("drafts.title")}>
          {list.map((v) => (
            <DraftCard key={v.draft.draft_id} view={v} marked={tg?.kind === "draft" && tg.id === v.draft.draft_id} />
          ))}
        </section>
      )}
      {shownWhispers.length > 0 && (
        <section class="whispers" aria-label={t("whispers.title")}>
          <ul>
            {shownWhispers.map((w) => (
              <WhisperRow key={w.whisper_id} w={w} />
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

export default Waiting;
