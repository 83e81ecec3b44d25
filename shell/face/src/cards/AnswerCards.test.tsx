import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import * as node from "../stores/node";
import { heldCount, refresh as refreshPictures, resetPicturesForTests } from "../stores/pictures";
import { AnswerCards } from "./AnswerCards";
import { card, GOOD, REF, row, type Kind } from "./testCards";

let k: FakeKit;
let stop: () => void;
let urls = 0;
const created: string[] = [];
const revoked: string[] = [];

// jsdom has no blob addresses and no intersection observer: both are stood in for here, the
// observer so that a test says when a card comes into view.
const observers: Array<{ cb: IntersectionObserverCallback; els: Element[]; live: boolean }> = [];
class FakeObserver {
  private readonly me: { cb: IntersectionObserverCallback; els: Element[]; live: boolean };
  constructor(cb: IntersectionObserverCallback) {
    this.me = { cb, els: [], live: true };
    observers.push(this.me);
  }
  observe(el: Element) {
    this.me.els.push(el);
  }
  disconnect() {
    this.me.live = false;
  }
}
async function intoView(el: Element) {
  await act(async () => {
    for (const o of observers.filter((o) => o.live && o.els.includes(el))) {
      o.cb([{ isIntersecting: true, target: el } as unknown as IntersectionObserverEntry], o as never);
    }
  });
  await flush();
}

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const sent = (method: string) => k.lines.filter((l) => l.method === method);
const FEATURES = ["chat", "answer_cards", "pictures", "speak"];

function show(cards: readonly unknown[], turnId = "t1") {
  return render(<AnswerCards turnId={turnId} cards={cards} />);
}

beforeEach(() => {
  k = installFakeKit();
  stop = startClient();
  k.emit("node:link", "up");
  node.info.value = { features: FEATURES } as never;
  urls = 0;
  created.length = 0;
  revoked.length = 0;
  observers.length = 0;
  Object.defineProperty(URL, "createObjectURL", {
    configurable: true,
    value: vi.fn((b: Blob) => {
      const u = `blob:face/${++urls}-${b.type}`;
      created.push(u);
      return u;
    }),
  });
  Object.defineProperty(URL, "revokeObjectURL", { configurable: true, value: vi.fn((u: string) => revoked.push(u)) });
  k.always("picture.get", (p: Record<string, unknown>) => ({ ref: p["ref"], mime: "image/png", data: btoa("PNG"), width: 40, height: 60 }));
});

afterEach(() => {
  cleanup();
  resetPicturesForTests();
  stop();
  resetClientForTests();
  k.uninstall();
  node.info.value = null;
  vi.unstubAllGlobals();
});

describe("each kind drawn from its record", () => {
  const views: Array<[Kind, string[], number]> = [
    ["sources", ["Sources", "Looked at 12 places", "Monsoon outlook", "imd.gov.in", "Rain in Pune"], 1],
    ["watch", ["Films and shows", "Lagaan", "2001 · Film · Rated 8.1 out of 10 · Drama, Sport", "Panchayat", "Show · Watched"], 0],
    ["video", ["Videos", "Making dosa", "Kitchen · 12:04", "Video 2"], 1],
    ["news", ["News", "City", "Metro line opens", "The Hindu and 3 more", "Budget passed", "In short."], 1],
    ["drawn", ["Pictures your Companion made", "A cat in a hat"], 0],
    ["question", ["Your Companion asks", "Which city?", "Pune", "Goa"], 3],
    ["page", ["A page your Companion made", "Trip plan", "It can't be opened on this computer"], 0],
    ["screenshot", ["A page your Companion looked at", "Train times", "erail.in"], 1],
    ["research", ["Deep research", "14 sources", "Heat pumps in India", "They work.", "BEE report"], 1],
    ["images", ["Pictures from the web"], 0],
    ["vault", ["From your own records", "Read 5 of 40 matching records", "From: mail, calendar events"], 0],
  ];
  it.each(views)("%s shows its words and its buttons", (kind, words, buttons) => {
    const { container } = show([GOOD[kind]]);
    expect(container.querySelectorAll("article")).toHaveLength(1);
    for (const w of words) expect(container.textContent).toContain(w);
    expect(screen.queryAllByRole("button")).toHaveLength(buttons);
  });

  it("pictures have their names: the caption, the title, or their place", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    show([GOOD.drawn, GOOD.images, GOOD.video]);
    await flush();
    const names = screen.getAllByRole("img").map((i) => i.getAttribute("alt") ?? i.getAttribute("aria-label"));
    expect(names).toEqual(["A cat in a hat", "Picture 1 from the web", "Picture 2 from the web", "Making dosa", "Video 2"]);
  });

  it("cards of unknown kinds and shapes that do not check are dropped; none left draws nothing", () => {
    const { container } = show([
      { kind: "weather", card_id: "w1", temp: 31 },
      card("question", { options: undefined }),
      row("sources", { title: "https://evil.example/" }),
      GOOD.vault,
    ]);
    expect([...container.querySelectorAll("article")].map((a) => a.getAttribute("data-kind"))).toEqual(["vault"]);
    cleanup();
    expect(show([{ kind: "weather", card_id: "w1" }, null, "x"]).container.innerHTML).toBe("");
  });

  it("markup in any card text is shown as text", () => {
    const markup = '<img src=x onerror="alert(1)"><script>alert(2)</script><b>bold</b>';
    const { container } = show([
      row("sources", { title: markup, site: "<i>x</i>" }),
      card("page", { title: markup }),
      card("question", { prompt: markup, options: [{ id: "a", label: "<b>A</b>" }, { id: "b", label: "B" }] }),
      card("research", { topic: markup, summary: "<style>*{}</style>" }),
    ]);
    expect(container.querySelectorAll("img, script, b, i, style")).toHaveLength(0);
    expect(container.querySelectorAll("[onerror]")).toHaveLength(0);
    expect(container.textContent!.split(markup)).toHaveLength(5);
    expect(screen.getByRole("button", { name: "<b>A</b>" })).toBeTruthy();
  });
});

describe("rows that open", () => {
  const opens: Array<[Kind, number, string, number, "click" | "key"]> = [
    ["sources", 1, "Monsoon outlook", 0, "click"],
    ["sources", 0, "Monsoon outlook", 0, "key"],
    ["video", 1, "Making dosa", 0, "click"],
    ["news", 1, "Metro line opens", 0, "click"],
    ["screenshot", 0, "Train times", 0, "key"],
    ["research", 1, "BEE report", 0, "click"],
  ];
  it.each(opens)("a %s row (detail %d) opens %j as row %d by %s", async (kind, detail, name, item, how) => {
    k.always("card.open", { opened: true });
    show([GOOD[kind]], "turn-9");
    fireEvent.click(screen.getByRole("button", { name: new RegExp(name) }), { detail });
    await flush();
    expect(sent("card.open").map((l) => l.params)).toEqual([
      { turn_id: "turn-9", card_id: GOOD[kind].card_id, item, click: { kind: how } },
    ]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("the row asks for its own index", async () => {
    k.always("card.open", { opened: true });
    const c = card("sources", { items: [{ title: "a" }, { title: "b", openable: true }, { title: "c", openable: true }] });
    show([c]);
    fireEvent.click(screen.getByRole("button", { name: /c/ }), { detail: 1 });
    await flush();
    expect(sent("card.open")[0]!.params["item"]).toBe(2);
  });

  it("rows without openable, watch rows and stories of the news room are text", () => {
    show([
      card("sources", { items: [{ title: "a" }, { title: "b", openable: false }] }),
      card("watch", { items: [{ title: "Lagaan", tmdb_id: 5 }] }),
      card("news", { items: [{ title: "Budget", story_id: "s1", openable: true }] }),
    ]);
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  it("without the node's answer cards no row is a button", () => {
    node.info.value = { features: ["chat"] } as never;
    show([GOOD.sources, GOOD.research]);
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  const refusals: Array<[string, string]> = [
    ["not_found", "That can't be opened"],
    ["rate_limited", "That was asked too often. Wait a little, then try again."],
  ];
  it.each(refusals)("a card.open refused %s reads %j beside the row, and the row stays", async (reason, text) => {
    k.fail("card.open", { reason });
    show([GOOD.sources]);
    const btn = screen.getByRole("button", { name: /Monsoon outlook/ });
    fireEvent.click(btn, { detail: 1 });
    await flush();
    expect(screen.getByRole("status").textContent).toBe(text);
    expect((btn as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("pictures", () => {
  beforeEach(() => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
  });

  it("are fetched only when their card comes into view, as blob addresses, and revoked when it goes", async () => {
    const view = show([GOOD.watch, GOOD.drawn, GOOD.page]);
    await flush();
    expect(sent("picture.get")).toEqual([]);
    const [watch, drawn] = view.container.querySelectorAll("article");
    await intoView(watch!);
    expect(sent("picture.get").map((l) => l.params)).toEqual([{ ref: REF(1), size: "thumb" }]);
    const poster = screen.getByRole("img", { name: "Lagaan" }) as HTMLImageElement;
    expect(poster.tagName).toBe("IMG");
    expect(poster.getAttribute("src")).toBe(created[0]);
    expect(created[0]).toMatch(/image\/png$/);

    await intoView(drawn!);
    expect(sent("picture.get").map((l) => l.params)[1]).toEqual({ ref: REF(4), size: "card" });
    expect(revoked).toEqual([]);
    view.unmount();
    expect(revoked.sort()).toEqual([...created].sort());
    expect(heldCount()).toBe(0);
  });

  it("one picture on two cards is fetched once and revoked when the last goes", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    const a = show([GOOD.images], "t1");
    const b = render(<AnswerCards turnId="t2" cards={[card("images", { items: [{ picture: REF(5) }] })]} />);
    await flush();
    expect(sent("picture.get").filter((l) => l.params["ref"] === REF(5))).toHaveLength(1);
    const url = created.find((u) => screen.getAllByRole("img").some((i) => i.getAttribute("src") === u))!;
    a.unmount();
    expect(revoked).not.toContain(url);
    b.unmount();
    expect(revoked).toContain(url);
  });

  const failures: Array<[string, () => void]> = [
    ["a refusal", () => k.fail("picture.get", { reason: "not_found" })],
    ["an answer of another type", () => k.answer("picture.get", { ref: REF(5), mime: "image/svg+xml", data: "PHN2Zz4=", width: 1, height: 1 })],
    ["an answer for another ref", () => k.answer("picture.get", { ref: REF(7), mime: "image/png", data: "UE5H", width: 1, height: 1 })],
    ["bytes that are no base64", () => k.answer("picture.get", { ref: REF(5), mime: "image/png", data: "***", width: 1, height: 1 })],
  ];
  it.each(failures)("%s leaves a quiet placeholder and no address", async (_, cue) => {
    vi.stubGlobal("IntersectionObserver", undefined);
    k.reset();
    cue();
    show([card("images", { items: [{ picture: REF(5) }] })]);
    await flush();
    const pic = screen.getByRole("img", { name: "Picture 1 from the web" });
    expect(pic.tagName).toBe("SPAN");
    expect(pic.getAttribute("title")).toBe("Picture not available");
    expect(created).toEqual([]);
  });

  it("a picture that failed while the link was down is asked for again when it rises", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    k.emit("node:link", "down");
    show([card("images", { items: [{ picture: REF(5) }] })]);
    await flush();
    expect(screen.getByRole("img").tagName).toBe("SPAN");
    k.emit("node:link", "up");
    await act(() => refreshPictures());
    await flush();
    expect(screen.getByRole("img").getAttribute("src")).toBe(created[0]);
  });

  it("without the node's pictures nothing is asked for", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    node.info.value = { features: ["answer_cards"] } as never;
    show([GOOD.images]);
    await flush();
    expect(sent("picture.get")).toEqual([]);
  });
});
