import { act, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { reasonText } from "../client/errors";
import type { ToolCall, Turn } from "../contract.gen";
import { turnById, turns } from "../stores/chat";
import { renderMarkdown } from "./markdown";
import { closePage, openPage, turnOf, type Page } from "./testing";

let page: Page | null = null;
afterEach(() => {
  if (page) closePage(page);
  page = null;
});

type Ev = [string, Record<string, unknown>];

interface Fold {
  events: Ev[];
  /** The reply's words as shown. */
  text: string;
  state: Turn["state"];
  tools?: ToolCall[];
  questions?: unknown[];
  /** Texts that must show in the turn, and texts that must not. */
  shows?: string[];
  hides?: string[];
  /** The reply is drawn from Markdown (strong text inside). */
  strong?: string;
  origin?: Turn["origin"];
}

const q = (state: string) => ({
  kind: "question",
  card_id: "q1",
  prompt: "Which one?",
  type: "choice",
  options: [
    { id: "a", label: "A" },
    { id: "b", label: "B" },
  ],
  state,
});

const FOLDS: Array<[string, Fold]> = [
  [
    "chunks append in order",
    { events: [["stream.chunk", { text: "Hel" }], ["stream.chunk", { text: "lo" }]], text: "Hello", state: "streaming" },
  ],
  [
    "progress with a search tool says so",
    {
      events: [["stream.progress", { stage: "tool", tool_name: "web_search" }]],
      text: "",
      state: "streaming",
      shows: ["Searching the web…"],
    },
  ],
  [
    "a tool's chip goes from executing to done",
    {
      events: [
        ["stream.tool", { name: "web_search", status: "executing" }],
        ["stream.tool", { name: "web_search", status: "done", summary: "3 pages" }],
      ],
      text: "",
      state: "streaming",
      tools: [{ name: "web_search", status: "done", summary: "3 pages" }],
      shows: ["3 pages"],
    },
  ],
  [
    "a failed tool shows its error",
    {
      events: [["stream.tool", { name: "weather", status: "error", error: "no answer" }]],
      text: "",
      state: "streaming",
      tools: [{ name: "weather", status: "error", error: "no answer" }],
      shows: ["weather did not work", "no answer"],
    },
  ],
  [
    "a question card is upserted by its id",
    {
      events: [
        ["stream.card", { card: q("pending") }],
        ["stream.card", { card: q("answered") }],
      ],
      text: "",
      state: "streaming",
      questions: [q("answered")],
    },
  ],
  [
    "the complete's text replaces what streamed",
    {
      events: [
        ["stream.chunk", { text: "a draft" }],
        ["stream.complete", { text: "The **final** one", aborted: false }],
      ],
      text: "The final one",
      state: "complete",
      strong: "final",
      hides: ["a draft"],
    },
  ],
  [
    "an aborted reply reads Stopped",
    {
      events: [
        ["stream.chunk", { text: "half" }],
        ["stream.complete", { text: "half", aborted: true }],
      ],
      text: "half",
      state: "aborted",
      shows: ["Stopped"],
    },
  ],
  [
    "a second complete changes nothing",
    {
      events: [
        ["stream.complete", { text: "one", aborted: false }],
        ["stream.complete", { text: "two", aborted: true }],
        ["stream.chunk", { text: " more" }],
      ],
      text: "one",
      state: "complete",
      hides: ["two", "Stopped"],
    },
  ],
  [
    "an error shows the reason's sentence and ends the turn",
    {
      events: [
        ["stream.chunk", { text: "so" }],
        ["stream.error", { problem: { reason: "llm_error", message: "upstream 502", retryable: true } }],
        ["stream.chunk", { text: " late" }],
        ["stream.complete", { text: "late", aborted: false }],
      ],
      text: "so",
      state: "failed",
      shows: [reasonText("llm_error")],
      hides: ["upstream 502"],
    },
  ],
  [
    "the complete brings thinking and the model's notice",
    {
      events: [["stream.complete", { text: "ok", aborted: false, thinking: "I looked it up", model_notice: "Served by a smaller model" }]],
      text: "ok",
      state: "complete",
      shows: ["How it got there", "I looked it up", "Served by a smaller model"],
    },
  ],
  [
    "a turn from the other device folds the same and says where it came from",
    {
      events: [["stream.chunk", { text: "there" }], ["stream.complete", { text: "over there", aborted: false }]],
      text: "over there",
      state: "complete",
      origin: "elsewhere",
      shows: ["From your other device"],
    },
  ],
];

describe("The stream folding", () => {
  it.each(FOLDS)("%s", async (_name, f) => {
    const origin = f.origin ?? "node";
    const start = turnOf("t1", { origin, state: "streaming", reply_text: "" });
    if (origin === "elsewhere") delete (start as Partial<Turn>).user_text;
    page = openPage({ turns: [start] });
    const fk = page.fk;
    await waitFor(() => expect(turnById("t1")).toBeTruthy());
    for (const [name, data] of f.events) act(() => fk.event(name, { turn_id: "t1", ...data }));
    // Events for turns the page does not hold change nothing.
    act(() => fk.event("stream.chunk", { turn_id: "nobody", text: "stray" }));
    act(() => fk.event("stream.complete", { turn_id: "nobody", text: "stray", aborted: false }));
    const e = turnById("t1")!;
    expect(e.live.value.state).toBe(f.state);
    expect(e.reply.value.replace(/\*/g, "")).toBe(f.text);
    if (f.tools) expect(e.live.value.tools).toEqual(f.tools);
    if (f.questions) expect(e.live.value.questions).toEqual(f.questions);
    expect(turns.value).toHaveLength(1);
    const row = document.querySelector('[data-turn="t1"]') as HTMLElement;
    await waitFor(() => expect(row.textContent).toContain(f.text));
    for (const s of f.shows ?? []) expect(row.textContent).toContain(s);
    for (const s of f.hides ?? []) expect(row.textContent).not.toContain(s);
    expect(row.textContent).not.toContain("stray");
    if (f.strong) expect(row.querySelector("strong")?.textContent).toBe(f.strong);
    // Stop is offered only for this computer's running turn.
    const stop = screen.queryByRole("button", { name: "Stop" });
    expect(stop !== null).toBe(origin === "node" && f.state === "streaming");
  });

  it("a queued turn reads as waiting until its first words", async () => {
    page = openPage({ turns: [turnOf("t1", { state: "queued", reply_text: "" })] });
    expect(await screen.findByText("Waiting for your Companion")).toBeTruthy();
    act(() => page!.fk.event("stream.chunk", { turn_id: "t1", text: "Here" }));
    await waitFor(() => expect(screen.queryByText("Waiting for your Companion")).toBeNull());
    expect(turnById("t1")!.live.value.state).toBe("streaming");
  });
});

// Every element that may come out of a reply: no attribute survives on any of them.
const SAFE = new Set(["P", "BR", "HR", "H1", "H2", "H3", "H4", "H5", "H6", "UL", "OL", "LI", "EM", "STRONG", "DEL", "CODE", "PRE", "BLOCKQUOTE", "TABLE", "THEAD", "TBODY", "TR", "TH", "TD"]);

const HOSTILE: Array<[string, string[], string[]]> = [
  // input, words that must stay, words that must not
  ["<img src=x onerror=alert(1)>after", ["after"], ["alert"]],
  ["<script>alert(1)</script>hi", ["hi"], ["alert"]],
  ["[click me](javascript:alert(1))", ["click me"], ["javascript"]],
  ["[site](https://example.com/x)", ["site"], ["example.com"]],
  ["see https://example.com/page now", ["see", "now"], []],
  ["![a cat](https://evil.example/cat.png)", [], ["evil"]],
  ['<iframe src="https://evil.example"></iframe>text', ["text"], ["evil"]],
  ['<form action="https://evil.example"><input name=a><button>Go</button></form>', [], ["evil"]],
  ['<p style="color:red" onclick="steal()">styled</p>', ["styled"], ["steal"]],
  ["<style>body{display:none}</style>plain", ["plain"], ["display"]],
  ['<svg onload="alert(1)"><circle r=5 /></svg>svg', ["svg"], ["alert"]],
  ['<math><mtext><img src=x onerror="alert(2)"></mtext></math>m', [], ["alert"]],
  ['<a href="#" onmouseover="x()">hover</a>', ["hover"], ["x()"]],
  ['<video src="https://evil.example/v.mp4" poster="https://evil.example/p.png"></video>', [], ["evil"]],
  ['<object data="https://evil.example/o"></object><embed src="https://evil.example/e">', [], ["evil"]],
  ['<div data-x="1" class="big" id="top">block</div>', ["block"], []],
  ["**bold** and _em_ and `code`\n\n> quoted\n\n- one\n- two", ["bold", "em", "code", "quoted", "one", "two"], []],
  ["| a | b |\n|---|---|\n| 1 | 2 |", ["a", "b", "1", "2"], []],
  ["```\n<img src=x onerror=alert(3)>\n```", ["<img src=x onerror=alert(3)>"], []],
];

describe("A reply's Markdown", () => {
  it.each(HOSTILE)("%j keeps only the allow-list", (input, stays, gone) => {
    const box = document.createElement("div");
    box.appendChild(renderMarkdown(input));
    for (const el of Array.from(box.querySelectorAll("*"))) {
      expect(SAFE.has(el.tagName), el.tagName).toBe(true);
      expect(el.attributes.length, el.outerHTML).toBe(0);
    }
    for (const s of stays) expect(box.textContent).toContain(s);
    for (const s of gone) expect(box.innerHTML).not.toContain(s);
  });

  it("draws lists, emphasis, code, quotes and tables as such", () => {
    const box = document.createElement("div");
    box.appendChild(renderMarkdown("**b** _e_ `c`\n\n> q\n\n1. x\n\n| h |\n|---|\n| d |\n\n```\nblock\n```"));
    for (const tag of ["strong", "em", "code", "blockquote", "ol", "li", "table", "th", "td", "pre"]) {
      expect(box.querySelector(tag), tag).not.toBeNull();
    }
  });
});
