import { describe, expect, it } from "vitest";
import { decodeCard, decodeCards } from "./decode";
import { card, GOOD, REF, row, type Kind } from "./testCards";

describe("answer card decoders", () => {
  it.each(Object.keys(GOOD) as Kind[])("a good %s card checks and keeps its members", (kind) => {
    expect(decodeCard(GOOD[kind])).toEqual(GOOD[kind]);
  });

  const many = (n: number, item: unknown) => Array.from({ length: n }, () => item);
  const bad: Array<[string, unknown]> = [
    ["an unknown kind", { kind: "weather", card_id: "c1", n: 1, items: [] }],
    ["no kind", { card_id: "c1", n: 1, items: [] }],
    ["not an object", "sources"],
    ["a list", [GOOD.sources]],
    ["a card id with a space", card("sources", { card_id: "c 1" })],
    ["a card id of 65 characters", card("page", { card_id: "c".repeat(65) })],
    ["sources without items", card("sources", { items: undefined })],
    ["sources with a count over 1000", card("sources", { n: 1001 })],
    ["sources with a fractional count", card("sources", { n: 1.5 })],
    ["sources with nine rows", card("sources", { items: many(9, { title: "x" }) })],
    ["a source row with a link for a title", row("sources", { title: "see https://evil.example/" })],
    ["a source row with javascript: text", row("sources", { site: "JavaScript:alert(1)" })],
    ["a source row with an empty title", row("sources", { title: "" })],
    ["a source row with a mark of five letters", row("sources", { mark: "ABCDE" })],
    ["a source row whose openable is a word", row("sources", { openable: "yes" })],
    ["watch of an unknown sort", card("watch", { of: "books" })],
    ["a watch row of year 1700", row("watch", { year: 1700 })],
    ["a watch row rated 11", row("watch", { rating: 11 })],
    ["a watch row with four genres", row("watch", { genres: ["a", "b", "c", "d"] })],
    ["a watch row whose poster is a link", row("watch", { poster: "https://img.example/p.jpg" })],
    ["a watch row with eleven rows", card("watch", { items: many(11, { title: "x" }) })],
    ["a video with six rows", card("video", { items: many(6, {}) })],
    ["a video row whose thumb is no ref", row("video", { thumb: "pt_xyz" })],
    ["a news row with a story id holding a slash", row("news", { story_id: "a/b" })],
    ["a news row with a time that is no time", row("news", { at: "yesterday" })],
    ["a news row with a title of 301 characters", row("news", { title: "x".repeat(301) })],
    ["drawn without pictures", card("drawn", { items: [] })],
    ["drawn with five pictures", card("drawn", { items: many(5, { picture: REF(1) }) })],
    ["a drawn row of width 0", row("drawn", { width: 0 })],
    ["a question without options", card("question", { options: undefined })],
    ["a question with one option", card("question", { options: [{ id: "a", label: "A" }] })],
    ["a question with nine options", card("question", { options: Array.from({ length: 9 }, (_, i) => ({ id: "o" + i, label: "A" })) })],
    ["a question with two options of one id", card("question", { options: [{ id: "a", label: "A" }, { id: "a", label: "B" }] })],
    ["a question of an unknown status", card("question", { status: "open" })],
    ["a question of an unknown type", card("question", { type: "poll" })],
    ["a question whose prompt is empty", card("question", { prompt: "" })],
    ["a page whose title is a number", card("page", { title: 7 })],
    ["a screenshot with neither title nor site", card("screenshot", { title: undefined, site: undefined })],
    ["research without a topic", card("research", { topic: undefined })],
    ["research of an unknown depth", card("research", { depth: "shallow" })],
    ["images with seven pictures", card("images", { items: many(7, { picture: REF(1) }) })],
    ["images without pictures", card("images", { items: [] })],
    ["a vault read of 0", card("vault", { n: 0 })],
    ["a vault with a source twice", card("vault", { sources: ["mail", "mail"] })],
    ["a vault source in capitals", card("vault", { sources: ["Mail"] })],
  ];
  it.each(bad)("%s is dropped", (_, raw) => {
    expect(decodeCard(raw)).toBeUndefined();
  });

  it("members the face does not know are left behind, and null reads as absent", () => {
    expect(decodeCard({ ...GOOD.page, future: { x: 1 } })).toEqual(GOOD.page);
    expect(decodeCard({ ...GOOD.page, title: null })).toEqual({ kind: "page", card_id: "c6" });
  });

  it("a list keeps the cards that check, in order, the first of two with one id, twelve at most", () => {
    const raw = [GOOD.vault, { kind: "weather", card_id: "w" }, GOOD.page, card("page", { title: "second c6" }), 7, GOOD.images];
    expect(decodeCards(raw).map((c) => c.card_id)).toEqual(["c10", "c6", "c9"]);
    const lots = Array.from({ length: 14 }, (_, i) => card("page", { card_id: "p" + i }));
    expect(decodeCards(lots)).toHaveLength(12);
  });
});
