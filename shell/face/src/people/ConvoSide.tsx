// The side column of a conversations room (People, Spaces): its title and search toggle, the list's
// refusal, empty and loading lines, and the list of rows the room draws.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../copy/copy";
import type { Convo } from "./convo";
import { Search } from "./Search";
import { refusal } from "./words";

export function ConvoSide(props: {
  convo: Convo;
  title: string;
  empty: string;
  label: string;
  /** How many rows the room draws; the empty line shows when a loaded list has none. */
  count: number;
  /** The rows, one `<li>` each. */
  children: ComponentChildren;
  /** What follows the list (a "more" button). */
  after?: ComponentChildren;
}) {
  const { convo } = props;
  const [searching, setSearching] = useState(false);
  const err = convo.listError.value;
  return (
    <aside class="pp-side">
      <div class="pp-side-head">
        <h2>{props.title}</h2>
        <button type="button" class="btn quiet" aria-pressed={searching} onClick={() => setSearching(!searching)}>
          {t("people.search")}
        </button>
      </div>
      {searching && <Search convo={convo} onClose={() => setSearching(false)} />}
      {err && (
        <p class="pp-error" role="alert">
          {refusal(err)}
        </p>
      )}
      {!err && convo.listLoaded.value && props.count === 0 && <p class="pp-quiet">{props.empty}</p>}
      {!convo.listLoaded.value && <p class="pp-quiet">{t("people.loading")}</p>}
      <ul class="pp-list" aria-label={props.label}>
        {props.children}
      </ul>
      {props.after}
    </aside>
  );
}
