// The Companion's answer cards under a reply: each of the eleven kinds drawn from its record alone,
// every word as text. A card that does not check is not drawn at all; rows open only through
// `card.open`, and rows whose rooms this face does not carry yet (films, stories) stay text.
import type { ComponentChildren } from "preact";
import { useMemo, useRef } from "preact/hooks";
import type {
  AnswerCard,
  AnswerCardDrawn,
  AnswerCardImages,
  AnswerCardNews,
  AnswerCardPage,
  AnswerCardResearch,
  AnswerCardScreenshot,
  AnswerCardSources,
  AnswerCardVault,
  AnswerCardVideo,
  AnswerCardWatch,
} from "../contract.gen";
import { t } from "../copy/copy";
import * as node from "../stores/node";
import "./cards.css";
import { decodeCards, MAX_ROW } from "./decode";
import { useInView } from "./inView";
import { OpenRow } from "./OpenRow";
import { Picture } from "./Picture";
import { QuestionCard } from "./QuestionCard";

export interface AnswerCardsProps {
  turnId: string;
  cards: readonly unknown[];
}

interface RowProps {
  turnId: string;
  cardId: string;
  item: number;
  openable: boolean | undefined;
  children: ComponentChildren;
}

// A row is a button only when the daemon holds an address for it and the node opens cards.
function Row({ turnId, cardId, item, openable, children }: RowProps) {
  if (openable === true && item <= MAX_ROW && node.has("answer_cards")) {
    return (
      <li>
        <OpenRow turnId={turnId} cardId={cardId} item={item}>
          {children}
        </OpenRow>
      </li>
    );
  }
  return (
    <li>
      <div class="acard-row">{children}</div>
    </li>
  );
}

function Head({ title, meta }: { title: string; meta?: string | undefined }) {
  return (
    <header class="acard-head">
      <h4 class="acard-title">{title}</h4>
      {meta && <span class="acard-meta">{meta}</span>}
    </header>
  );
}

function joined(parts: ReadonlyArray<string | undefined | false>): string {
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(" · ");
}

// A row's words: its line, and under it a quieter one when there is one.
function Lines({ line, sub }: { line: string | undefined; sub: string | undefined }) {
  return (
    <span class="acard-text">
      <span class="acard-line">{line}</span>
      {sub && <span class="acard-sub">{sub}</span>}
    </span>
  );
}

function Sources({ turnId, card }: { turnId: string; card: AnswerCardSources }) {
  return (
    <>
      <Head title={t("cards.sources")} meta={card.n === 1 ? t("cards.sources_one") : t("cards.sources_n", { n: card.n })} />
      <ul class="acard-rows">
        {card.items.map((it, i) => (
          <Row key={i} turnId={turnId} cardId={card.card_id} item={i} openable={it.openable}>
            <span class="acard-mark" aria-hidden="true">
              {it.mark ?? (it.site ?? it.title).slice(0, 1).toUpperCase()}
            </span>
            <Lines line={it.title} sub={it.site} />
          </Row>
        ))}
      </ul>
    </>
  );
}

const WATCH_TITLES = { movies: "cards.watch_movies", tv: "cards.watch_tv", mixed: "cards.watch_mixed" } as const;

// Rows of one card line up: a row without a picture keeps its place when others have one.
function Blank({ class: cls }: { class: string }) {
  return <span class={"acard-pic acard-pic-blank " + cls} aria-hidden="true" />;
}

function Watch({ card, show }: { card: AnswerCardWatch; show: boolean }) {
  const pictured = card.items.some((it) => it.poster !== undefined);
  return (
    <>
      <Head title={t(WATCH_TITLES[card.of])} />
      <ul class="acard-rows">
        {card.items.map((it, i) => (
          // Films and shows open the entertainment room, which this face does not carry yet.
          <li key={i}>
            <div class="acard-row">
              {it.poster ? (
                <Picture pic={it.poster} size="thumb" alt={it.title} show={show} class="acard-poster" />
              ) : (
                pictured && <Blank class="acard-poster" />
              )}
              <span class="acard-text">
                <span class="acard-line">{it.title}</span>
                <span class="acard-sub">
                  {joined([
                    it.year !== undefined && String(it.year),
                    it.kind === "movie" ? t("cards.watch_movie") : it.kind === "tv" ? t("cards.watch_show") : undefined,
                    it.rating !== undefined && t("cards.rating", { r: it.rating.toFixed(1) }),
                    it.genres && it.genres.join(", "),
                    it.watched === true && t("cards.watched"),
                  ])}
                </span>
              </span>
            </div>
          </li>
        ))}
      </ul>
    </>
  );
}

function Video({ turnId, card, show }: { turnId: string; card: AnswerCardVideo; show: boolean }) {
  const pictured = card.items.some((it) => it.thumb !== undefined);
  return (
    <>
      <Head title={t("cards.video")} />
      <ul class="acard-rows">
        {card.items.map((it, i) => {
          const name = it.title ?? t("cards.video_row", { n: i + 1 });
          return (
            <Row key={i} turnId={turnId} cardId={card.card_id} item={i} openable={it.openable}>
              {it.thumb ? (
                <Picture pic={it.thumb} size="thumb" alt={name} show={show} class="acard-thumb" />
              ) : (
                pictured && <Blank class="acard-thumb" />
              )}
              <Lines line={name} sub={(it.channel || it.duration) && joined([it.channel, it.duration])} />
            </Row>
          );
        })}
      </ul>
    </>
  );
}

function when(at: string | undefined): string | undefined {
  if (!at) return undefined;
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return undefined;
  return new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(d);
}

function News({ turnId, card }: { turnId: string; card: AnswerCardNews }) {
  return (
    <>
      <Head title={t("cards.news")} />
      <ul class="acard-rows">
        {card.items.map((it, i) => {
          const source =
            it.source && it.more ? t("cards.news_more", { source: it.source, n: it.more }) : it.source;
          const body = (
            <span class="acard-text">
              {it.category && <span class="acard-kicker">{it.category}</span>}
              <span class="acard-line">{it.title}</span>
              {(source || it.at) && <span class="acard-sub">{joined([source, when(it.at)])}</span>}
              {it.summary && <span class="acard-summary">{it.summary}</span>}
            </span>
          );
          // A story of the news room stays text until that room is built.
          const openable = it.story_id === undefined ? it.openable : false;
          return (
            <Row key={i} turnId={turnId} cardId={card.card_id} item={i} openable={openable}>
              {body}
            </Row>
          );
        })}
      </ul>
    </>
  );
}

function Drawn({ card, show }: { card: AnswerCardDrawn; show: boolean }) {
  return (
    <>
      <Head title={t("cards.drawn")} />
      <div class="acard-drawn" data-count={card.items.length}>
        {card.items.map((it, i) => (
          <figure key={i} class="acard-figure">
            <Picture pic={it.picture} size="card" alt={it.caption ?? t("cards.drawn_alt")} show={show} />
            {it.caption && <figcaption>{it.caption}</figcaption>}
          </figure>
        ))}
      </div>
    </>
  );
}

function Page({ card }: { card: AnswerCardPage }) {
  return (
    <>
      <Head title={t("cards.page")} />
      <p class="acard-line">{card.title || t("cards.page_untitled")}</p>
      <p class="acard-sub">{t("cards.page_note")}</p>
    </>
  );
}

function Screenshot({ turnId, card }: { turnId: string; card: AnswerCardScreenshot }) {
  return (
    <>
      <Head title={t("cards.screenshot")} />
      <ul class="acard-rows">
        <Row turnId={turnId} cardId={card.card_id} item={0} openable={card.openable}>
          <Lines line={card.title ?? card.site} sub={card.title && card.site} />
        </Row>
      </ul>
    </>
  );
}

const DEPTHS = { quick: "cards.research_quick", standard: "cards.research_standard", deep: "cards.research_deep" } as const;

function Research({ turnId, card }: { turnId: string; card: AnswerCardResearch }) {
  return (
    <>
      <Head
        title={t(DEPTHS[card.depth ?? "standard"])}
        meta={card.n === 1 ? t("cards.research_one") : t("cards.research_n", { n: card.n })}
      />
      <p class="acard-topic">{card.topic}</p>
      {card.summary && <p class="acard-summary">{card.summary}</p>}
      {card.items && card.items.length > 0 && (
        <ul class="acard-rows">
          {card.items.map((it, i) => (
            <Row key={i} turnId={turnId} cardId={card.card_id} item={i} openable={it.openable}>
              <Lines line={it.title} sub={it.site} />
            </Row>
          ))}
        </ul>
      )}
    </>
  );
}

function Images({ card, show }: { card: AnswerCardImages; show: boolean }) {
  return (
    <>
      <Head title={t("cards.images")} />
      <div class="acard-grid">
        {card.items.map((it, i) => (
          <Picture key={i} pic={it.picture} size="thumb" alt={t("cards.images_alt", { n: i + 1 })} show={show} />
        ))}
      </div>
    </>
  );
}

function Vault({ card }: { card: AnswerCardVault }) {
  return (
    <>
      <Head title={t("cards.vault")} />
      <p class="acard-line">{t("cards.vault_read", { n: card.n, found: card.found })}</p>
      <p class="acard-sub">{t("cards.vault_from", { sources: card.sources.map((s) => s.replace(/_/g, " ")).join(", ") })}</p>
    </>
  );
}

function hasPictures(card: AnswerCard): boolean {
  return card.kind === "watch" || card.kind === "video" || card.kind === "drawn" || card.kind === "images";
}

function Card({ turnId, card }: { turnId: string; card: Exclude<AnswerCard, { kind: "question" }> }) {
  const el = useRef<HTMLElement>(null);
  const show = useInView(el, hasPictures(card));
  let body: ComponentChildren;
  switch (card.kind) {
    case "sources":
      body = <Sources turnId={turnId} card={card} />;
      break;
    case "watch":
      body = <Watch card={card} show={show} />;
      break;
    case "video":
      body = <Video turnId={turnId} card={card} show={show} />;
      break;
    case "news":
      body = <News turnId={turnId} card={card} />;
      break;
    case "drawn":
      body = <Drawn card={card} show={show} />;
      break;
    case "page":
      body = <Page card={card} />;
      break;
    case "screenshot":
      body = <Screenshot turnId={turnId} card={card} />;
      break;
    case "research":
      body = <Research turnId={turnId} card={card} />;
      break;
    case "images":
      body = <Images card={card} show={show} />;
      break;
    case "vault":
      body = <Vault card={card} />;
      break;
  }
  return (
    <article ref={el} class="acard" data-kind={card.kind} data-card-id={card.card_id}>
      {body}
    </article>
  );
}

export function AnswerCards({ turnId, cards }: AnswerCardsProps) {
  const decoded = useMemo(() => decodeCards(cards), [cards]);
  if (decoded.length === 0) return null;
  return (
    <section class="acards" aria-label={t("cards.label")}>
      {decoded.map((c) =>
        c.kind === "question" ? (
          <QuestionCard key={c.card_id} turnId={turnId} card={c} />
        ) : (
          <Card key={c.card_id} turnId={turnId} card={c} />
        ),
      )}
    </section>
  );
}
