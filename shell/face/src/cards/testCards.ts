// One well-formed card of each kind, for the tests of the decoders and the views.
export const REF = (n: number) => "pt_" + n.toString(16).padStart(20, "0");

export const GOOD = {
  sources: {
    kind: "sources",
    card_id: "c1",
    n: 12,
    items: [
      { title: "Monsoon outlook", site: "imd.gov.in", mark: "I", openable: true },
      { title: "Rain in Pune", site: "example.org" },
    ],
  },
  watch: {
    kind: "watch",
    card_id: "c2",
    of: "mixed",
    n: 2,
    items: [
      { title: "Lagaan", year: 2001, kind: "movie", rating: 8.1, genres: ["Drama", "Sport"], poster: REF(1), tmdb_id: 19666 },
      { title: "Panchayat", kind: "tv", watched: true },
    ],
  },
  video: {
    kind: "video",
    card_id: "c3",
    n: 2,
    items: [{ title: "Making dosa", channel: "Kitchen", duration: "12:04", thumb: REF(2), openable: true }, { thumb: REF(3) }],
  },
  news: {
    kind: "news",
    card_id: "c4",
    n: 2,
    items: [
      { title: "Metro line opens", source: "The Hindu", more: 3, category: "City", at: "2026-03-01T08:30:00Z", openable: true },
      { title: "Budget passed", summary: "In short.", story_id: "st_9", openable: true },
    ],
  },
  drawn: {
    kind: "drawn",
    card_id: "c5",
    items: [{ picture: REF(4), caption: "A cat in a hat", source: "imagined", width: 512, height: 512 }],
  },
  question: {
    kind: "question",
    card_id: "q-1",
    prompt: "Which city?",
    type: "choice",
    options: [
      { id: "pune", label: "Pune" },
      { id: "goa", label: "Goa", icon: "🌴" },
    ],
    status: "pending",
    answerable: true,
  },
  page: { kind: "page", card_id: "c6", title: "Trip plan" },
  screenshot: { kind: "screenshot", card_id: "c7", title: "Train times", site: "erail.in", openable: true },
  research: {
    kind: "research",
    card_id: "c8",
    topic: "Heat pumps in India",
    summary: "They work.",
    depth: "deep",
    n: 14,
    items: [{ title: "BEE report", site: "beeindia.gov.in", openable: true }],
  },
  images: { kind: "images", card_id: "c9", items: [{ picture: REF(5) }, { picture: REF(6) }] },
  vault: { kind: "vault", card_id: "c10", found: 40, n: 5, sources: ["mail", "calendar_events"] },
} as const;

export type Kind = keyof typeof GOOD;

/** A copy of the kind's good card with members replaced (undefined removes one). */
export function card(kind: Kind, over: Record<string, unknown> = {}): Record<string, unknown> {
  const c: Record<string, unknown> = JSON.parse(JSON.stringify(GOOD[kind]));
  for (const [k, v] of Object.entries(over)) {
    if (v === undefined) delete c[k];
    else c[k] = v;
  }
  return c;
}

/** The kind's good card with its first row's members replaced. */
export function row(kind: Kind, over: Record<string, unknown>): Record<string, unknown> {
  const c = card(kind);
  const items = c["items"] as Array<Record<string, unknown>>;
  const first = { ...items[0]! };
  for (const [k, v] of Object.entries(over)) {
    if (v === undefined) delete first[k];
    else first[k] = v;
  }
  c["items"] = [first, ...items.slice(1)];
  return c;
}
