// Answer cards arrive as raw JSON: the daemon checks them, but the face draws only what it has
// checked itself. Each kind has a decoder built from the generated record, field by field (the
// compiler holds each decoder to its interface), with the limits the contract gives; a card that
// does not check is dropped whole rather than drawn in part.
import type {
  AnswerCard,
  AnswerCardDrawn,
  AnswerCardDrawnItemsItem,
  AnswerCardImages,
  AnswerCardNews,
  AnswerCardPage,
  AnswerCardQuestion,
  AnswerCardResearch,
  AnswerCardScreenshot,
  AnswerCardSources,
  AnswerCardVault,
  AnswerCardVideo,
  AnswerCardWatch,
  AnswerCardSourcesItemsItem,
  AnswerCardWatchItemsItem,
  AnswerCardVideoItemsItem,
  AnswerCardNewsItemsItem,
  AnswerCardQuestionOptionsItem,
  AnswerCardResearchItemsItem,
  AnswerCardImagesItemsItem,
} from "../contract.gen";

/** A value of type T, or undefined when the input has another shape. */
export type Decoder<T> = (v: unknown) => T | undefined;

interface Optional<T> {
  readonly optional: Decoder<T>;
}

type Shape<T> = {
  [K in keyof T]-?: {} extends Pick<T, K> ? Optional<Exclude<T[K], undefined>> : Decoder<T[K]>;
};

/** The most rows a card may name: `card.open` takes rows 0 to 15. */
export const MAX_ROW = 15;

const CARD_ID = /^[A-Za-z0-9_.-]{1,64}$/;
const PICTURE_REF = /^p[a-z]_[0-9a-f]{20}$/;
const STORY_ID = /^[A-Za-z0-9_-]{1,64}$/;
const VAULT_SOURCE = /^[a-z_]{1,32}$/;
// RFC 3339 with a zone, as the daemon writes its times.
const TIMESTAMP = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/i;
// A card never carries a link; text that holds one is not a card's.
const LINKISH = /:\/\/|javascript:/i;

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function chars(s: string): number {
  let n = 0;
  for (const _ of s) n += 1;
  return n;
}

interface TextRule {
  min?: number;
  max?: number;
  pattern?: RegExp;
  noLink?: boolean;
}

export function text(rule: TextRule = {}): Decoder<string> {
  return (v) => {
    if (typeof v !== "string") return undefined;
    const n = chars(v);
    if (rule.min !== undefined && n < rule.min) return undefined;
    if (rule.max !== undefined && n > rule.max) return undefined;
    if (rule.pattern && !rule.pattern.test(v)) return undefined;
    if (rule.noLink && LINKISH.test(v)) return undefined;
    return v;
  };
}

/** Plain words of a card: no link, within the lengths given. */
const words = (min: number, max: number) => text({ min, max, noLink: true });

export function integer(min: number, max: number): Decoder<number> {
  return (v) => (typeof v === "number" && Number.isInteger(v) && v >= min && v <= max ? v : undefined);
}

export function number(min: number, max: number): Decoder<number> {
  return (v) => (typeof v === "number" && Number.isFinite(v) && v >= min && v <= max ? v : undefined);
}

export const boolean: Decoder<boolean> = (v) => (typeof v === "boolean" ? v : undefined);

export function constant<const T extends string>(word: T): Decoder<T> {
  return (v) => (v === word ? word : undefined);
}

export function oneOf<const T extends string>(...wordsIn: readonly T[]): Decoder<T> {
  return (v) => (typeof v === "string" && (wordsIn as readonly string[]).includes(v) ? (v as T) : undefined);
}

export function list<T>(item: Decoder<T>, min: number, max: number, unique = false): Decoder<T[]> {
  return (v) => {
    if (!Array.isArray(v) || v.length < min || v.length > max) return undefined;
    const out: T[] = [];
    for (const x of v) {
      const d = item(x);
      if (d === undefined) return undefined;
      out.push(d);
    }
    if (unique && new Set(out).size !== out.length) return undefined;
    return out;
  };
}

export function optional<T>(d: Decoder<T>): Optional<T> {
  return { optional: d };
}

/**
 * A record: every member the interface has, each checked; optional members may be absent (or
 * null, which the daemon never writes but which means the same). Members the face does not know
 * are left behind, so a newer daemon's additions do not hide a card.
 */
export function record<T>(shape: Shape<T>): Decoder<T> {
  const entries = Object.entries(shape) as Array<[string, Decoder<unknown> | Optional<unknown>]>;
  return (v) => {
    if (!isRecord(v)) return undefined;
    const out: Record<string, unknown> = {};
    for (const [key, field] of entries) {
      const raw = v[key];
      if (typeof field === "function") {
        const d = field(raw);
        if (d === undefined) return undefined;
        out[key] = d;
        continue;
      }
      if (raw === undefined || raw === null) continue;
      const d = field.optional(raw);
      if (d === undefined) return undefined;
      out[key] = d;
    }
    return out as T;
  };
}

function refine<T>(d: Decoder<T>, ok: (v: T) => boolean): Decoder<T> {
  return (v) => {
    const r = d(v);
    return r !== undefined && ok(r) ? r : undefined;
  };
}

const cardId = text({ pattern: CARD_ID });
const pictureRef = text({ pattern: PICTURE_REF });
const timestamp = refine(text({ pattern: TIMESTAMP }), (s) => !Number.isNaN(Date.parse(s)));

export const decodeSources = record<AnswerCardSources>({
  kind: constant("sources"),
  card_id: cardId,
  n: integer(0, 1000),
  items: list(
    record<AnswerCardSourcesItemsItem>({
      title: words(1, 200),
      site: optional(words(0, 80)),
      mark: optional(words(1, 4)),
      openable: optional(boolean),
    }),
    0,
    8,
  ),
});

export const decodeWatch = record<AnswerCardWatch>({
  kind: constant("watch"),
  card_id: cardId,
  of: oneOf("movies", "tv", "mixed"),
  n: integer(0, 1000),
  items: list(
    record<AnswerCardWatchItemsItem>({
      title: words(1, 200),
      year: optional(integer(1800, 2200)),
      kind: optional(oneOf("movie", "tv")),
      rating: optional(number(0, 10)),
      genres: optional(list(words(0, 40), 0, 3)),
      watched: optional(boolean),
      poster: optional(pictureRef),
      tmdb_id: optional(integer(1, 2_147_483_647)),
    }),
    0,
    10,
  ),
});

export const decodeVideo = record<AnswerCardVideo>({
  kind: constant("video"),
  card_id: cardId,
  n: integer(0, 1000),
  items: list(
    record<AnswerCardVideoItemsItem>({
      title: optional(words(0, 200)),
      channel: optional(words(0, 120)),
      duration: optional(words(0, 16)),
      thumb: optional(pictureRef),
      openable: optional(boolean),
    }),
    0,
    5,
  ),
});

export const decodeNews = record<AnswerCardNews>({
  kind: constant("news"),
  card_id: cardId,
  n: integer(0, 1000),
  items: list(
    record<AnswerCardNewsItemsItem>({
      title: words(1, 300),
      source: optional(words(0, 120)),
      more: optional(integer(0, 1000)),
      category: optional(words(0, 40)),
      at: optional(timestamp),
      summary: optional(words(0, 300)),
      story_id: optional(text({ pattern: STORY_ID })),
      openable: optional(boolean),
    }),
    0,
    8,
  ),
});

export const decodeDrawn = record<AnswerCardDrawn>({
  kind: constant("drawn"),
  card_id: cardId,
  items: list(
    record<AnswerCardDrawnItemsItem>({
      picture: pictureRef,
      caption: optional(words(0, 80)),
      source: optional(oneOf("imagined", "my_face", "attached")),
      width: optional(integer(1, 8192)),
      height: optional(integer(1, 8192)),
    }),
    1,
    4,
  ),
});

const questionBase = record<AnswerCardQuestion>({
  kind: constant("question"),
  card_id: cardId,
  prompt: words(1, 300),
  type: oneOf("choice", "multi", "confirm", "value", "action", "rich"),
  options: list(
    record<AnswerCardQuestionOptionsItem>({
      id: words(1, 64),
      label: words(1, 80),
      icon: optional(words(0, 16)),
    }),
    2,
    8,
  ),
  free_text: optional(boolean),
  status: oneOf("pending", "answered", "dismissed", "timeout"),
  ends_at: optional(timestamp),
  answerable: optional(boolean),
  chosen: optional(list(words(0, 64), 0, 8)),
  label: optional(words(0, 80)),
});

// Two options with one id could not be told apart in an answer.
export const decodeQuestion: Decoder<AnswerCardQuestion> = refine(
  questionBase,
  (q) => new Set(q.options.map((o) => o.id)).size === q.options.length,
);

export const decodePage = record<AnswerCardPage>({
  kind: constant("page"),
  card_id: cardId,
  title: optional(words(0, 200)),
});

export const decodeScreenshot: Decoder<AnswerCardScreenshot> = refine(
  record<AnswerCardScreenshot>({
    kind: constant("screenshot"),
    card_id: cardId,
    title: optional(words(0, 200)),
    site: optional(words(0, 80)),
    openable: optional(boolean),
  }),
  (s) => s.title !== undefined || s.site !== undefined,
);

export const decodeResearch = record<AnswerCardResearch>({
  kind: constant("research"),
  card_id: cardId,
  topic: words(1, 200),
  summary: optional(words(0, 600)),
  depth: optional(oneOf("quick", "standard", "deep")),
  n: integer(0, 1000),
  items: optional(
    list(
      record<AnswerCardResearchItemsItem>({
        title: words(1, 200),
        site: optional(words(0, 80)),
        openable: optional(boolean),
      }),
      0,
      8,
    ),
  ),
});

export const decodeImages = record<AnswerCardImages>({
  kind: constant("images"),
  card_id: cardId,
  items: list(record<AnswerCardImagesItemsItem>({ picture: pictureRef }), 1, 6),
});

export const decodeVault = record<AnswerCardVault>({
  kind: constant("vault"),
  card_id: cardId,
  found: integer(0, 1000),
  n: integer(1, 32),
  sources: list(text({ pattern: VAULT_SOURCE }), 1, 6, true),
});

type Kind = AnswerCard["kind"];

const DECODERS: { readonly [K in Kind]: Decoder<Extract<AnswerCard, { kind: K }>> } = {
  sources: decodeSources,
  watch: decodeWatch,
  video: decodeVideo,
  news: decodeNews,
  drawn: decodeDrawn,
  question: decodeQuestion,
  page: decodePage,
  screenshot: decodeScreenshot,
  research: decodeResearch,
  images: decodeImages,
  vault: decodeVault,
};

/** The card, checked; undefined for an unknown kind or a shape that does not check. */
export function decodeCard(v: unknown): AnswerCard | undefined {
  if (!isRecord(v) || typeof v["kind"] !== "string") return undefined;
  if (!Object.prototype.hasOwnProperty.call(DECODERS, v["kind"])) return undefined;
  const card = DECODERS[v["kind"] as Kind](v);
  // Every row must be one `card.open` can name; the lists' limits keep it so, and this says why.
  if (card && "items" in card && Array.isArray(card.items) && card.items.length > MAX_ROW + 1) return undefined;
  return card;
}

/** The cards that check, in their order; the rest dropped. At most twelve, as a turn holds. */
export function decodeCards(raw: readonly unknown[]): AnswerCard[] {
  const out: AnswerCard[] = [];
  const seen = new Set<string>();
  for (const v of raw.slice(0, 12)) {
    const c = decodeCard(v);
    // Two cards with one id could not be told apart by `card.open`; the first stands.
    if (!c || seen.has(c.card_id)) continue;
    seen.add(c.card_id);
    out.push(c);
  }
  return out;
}
