import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { card, DIGEST, rig, type Rig } from "../../test/handsRig";
import { HANDS_TEXTS } from "../copy/hands";
import * as hands from "../stores/hands";
import { HandCard } from "./HandCard";
import { HandsCards } from "./HandsCards";

let r: Rig;

beforeEach(() => {
  r = rig();
});
afterEach(() => r.done());

const EVIL = "~/a<script>alert(1)</script>⏎b.txt";

// Every "node.hands.card." key the daemon may send, with each of its placeholders given a value
// that holds markup: the sentence reads as the template with the values placed unchanged.
const CARD_KEYS = Object.keys(HANDS_TEXTS).filter((k) => k.startsWith("node.hands.card.")) as Array<keyof typeof HANDS_TEXTS>;

function argsFor(template: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of template.matchAll(/\{([a-z_]+)\}/g)) out[m[1]!] = `${m[1]}=${EVIL}`;
  return out;
}

function filled(template: string, args: Record<string, string>): string {
  return template.replace(/\{([a-z_]+)\}/g, (_w, n: string) => args[n]!);
}

async function show(c = card()): Promise<void> {
  r.fk.event("hands.approval_request", { card: c });
  render(<HandsCards />);
  await r.flush();
}

describe("a card's words", () => {
  it("holds every key of the daemon's cards and notes", () => {
    // 24 card sentences and 13 item lines of single calls, 24 notes, 7 of browser tasks.
    expect(CARD_KEYS.length).toBe(32 + 13 + 24);
  });

  it.each(CARD_KEYS)("%s reads its template with the arguments as text, as a sentence and as an item", async (key) => {
    const template = HANDS_TEXTS[key];
    const args = argsFor(template);
    const want = filled(template, args);
    const { container } = render(
      <HandCard card={card({ copy_key: key, args, items: [{ copy_key: key, args }] })} />,
    );
    await r.flush();
    expect(container.querySelector(".hand-sentence")?.textContent).toBe(want);
    expect(container.querySelector(".hand-items li")?.textContent).toBe(want);
    expect(container.querySelector("script")).toBeNull();
    expect(container.innerHTML).not.toContain("<script");
  });

  it.each([
    ["file_write_new", { size: "12 bytes", path: "~/notes.txt" }, "Write 12 bytes to ~/notes.txt (new file)."],
    ["file_tidy_trash", { moves: "2 files", trashes: "1 file" }, "Move 2 files, and move 1 file to the Trash. You empty the Trash yourself:"],
    ["note_mail_to", { addr: "ann@example.org" }, "To: ann@example.org"],
    ["note_site_exact", {}, "The site is exactly: {host}"],
    // A value that looks like a placeholder stays as it came.
    ["file_read", { path: "{path} $& $1" }, "Read {path} $& $1."],
    ["no_such_key", { path: "x" }, "Your Companion asks to use this computer."],
  ])("%s with %j reads %j", async (key, args, want) => {
    render(<HandCard card={card({ copy_key: `node.hands.card.${key}`, args })} />);
    await r.flush();
    expect(document.querySelector(".hand-sentence")?.textContent).toBe(want);
  });

  it("shows items in order, drops a key it does not know, and a task's goal and sites", async () => {
    render(
      <HandCard
        card={card({
          kind: "task",
          copy_key: "node.hands.card.browser_task",
          args: {},
          task: { goal: "Find <b>flights</b>", sites: ["example.org", "air.example"] },
          items: [
            { copy_key: "node.hands.card.diff_add", args: { text: "new line" } },
            { copy_key: "node.hands.card.what_is_this", args: { text: "dropped" } },
            { copy_key: "node.hands.card.diff_more", args: { count: "3" } },
            { copy_key: "node.hands.card.tidy_move", args: { from: "~/a", to: "~/b" } },
            { copy_key: "node.hands.card.note_http", args: {} },
          ],
        })}
      />,
    );
    await r.flush();
    expect([...document.querySelectorAll(".hand-items li")].map((l) => l.textContent)).toEqual([
      "+ new line",
      "… 3 more lines",
      "~/a → ~/b",
      "This link is not encrypted (http).",
    ]);
    expect(screen.getByText("Goal: Find <b>flights</b>")).toBeTruthy();
    expect([...document.querySelectorAll(".hand-sites li")].map((l) => l.textContent)).toEqual(["example.org", "air.example"]);
    expect(document.querySelector("b")).toBeNull();
  });

  it.each([
    ["tainted", { tainted: true }, "This turn read text from outside", true],
    ["not tainted", {}, "This turn read text from outside", false],
    ["a delete", { delete_class: true, held_required: true }, "A delete", true],
    ["no delete", {}, "A delete", false],
  ])("%s: the mark shows only when it applies", async (_n, over, text, shown) => {
    render(<HandCard card={card(over)} />);
    await r.flush();
    expect(screen.queryByText(text) !== null).toBe(shown);
  });

  it("counts down to expires_at while it shows, and leaves no timer when it leaves", async () => {
    await show();
    expect(screen.getByText("60 s left")).toBeTruthy();
    await r.wait(15_000);
    expect(screen.getByText("45 s left")).toBeTruthy();
    await r.wait(45_000);
    expect(screen.getByText("Time is up")).toBeTruthy();
    expect(vi.getTimerCount()).toBe(0);
    r.fk.event("hands.approval_request", { card: card({ card_id: "card-2", expires_at: "2026-01-01T00:02:00Z" }) });
    await r.flush();
    expect(vi.getTimerCount()).toBe(1);
    await act(() => r.fk.event("hands.card_gone", { card_id: "card-2", reason: "killed" }));
    await r.flush();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("approving", () => {
  const approve = () => screen.getByRole("button", { name: "Approve" });

  it("is armed with the card's id and sends the daemon's digest after a full hold", async () => {
    r.fk.always("hands.approve", { card_id: "card-1", state: "approved" });
    await show(card({ card_id: "c-77", digest: DIGEST }));
    expect(r.arms()).toEqual([expect.objectContaining({ window: "panel", method: "hands.approve", subject: "c-77" })]);
    fireEvent.pointerDown(approve());
    await r.wait(799);
    expect(r.sent("hands.approve")).toHaveLength(0);
    await r.wait(1);
    expect(r.sent("hands.approve").map((l) => l.params)).toEqual([{ card_id: "c-77", digest: DIGEST }]);
  });

  it.each([
    ["a short press", () => (fireEvent.pointerDown(approve()), fireEvent.pointerUp(approve()), fireEvent.click(approve()))],
    ["a page script's click", () => fireEvent.click(approve())],
  ])("%s sends nothing", async (_n, go) => {
    await show();
    go();
    await r.wait(2000);
    expect(r.sent("hands.approve")).toHaveLength(0);
    expect(hands.cards.value).toHaveLength(1);
  });

  it.each([
    ["offers the shortcut when no held press is required", false, true, 1],
    ["offers no shortcut when a held press is required", true, false, 0],
  ])("%s", async (_n, held_required, shortcut, sends) => {
    r.fk.always("hands.approve", { card_id: "card-1", state: "approved" });
    await show(card({ held_required }));
    await act(() => approve().focus());
    await r.flush();
    expect(r.arms().at(-1)?.["shortcut"]).toBe(shortcut);
    fireEvent.keyDown(approve(), { key: "Enter", ctrlKey: true });
    await r.flush();
    expect(r.sent("hands.approve")).toHaveLength(sends);
  });

  it.each([
    ["card_changed", false, "The request changed, so it was withdrawn"],
    ["card_expired", false, "This request ran out of time"],
    ["hands_paused", true, "Your Companion's hands are paused."],
    ["insecure_link", true, "The link to your Companion is not protected, so this is not allowed."],
    ["gesture_required", true, "Hold the button until the ring fills."],
  ])("a refusal %s: the card stays %s, and says %j where it was", async (reason, stays, text) => {
    r.fk.fail("hands.approve", { reason });
    await show();
    fireEvent.pointerDown(approve());
    await r.wait(800);
    await r.flush();
    expect(hands.cards.value.length === 1).toBe(stays);
    expect(screen.getByText(text)).toBeTruthy();
  });
});

describe("declining and leaving", () => {
  it("Decline sends hands.decline with the card's id and leaves its word", async () => {
    r.fk.answer("hands.decline", {});
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await r.flush();
    expect(r.sent("hands.decline").map((l) => l.params)).toEqual([{ card_id: "card-1" }]);
    expect(hands.cards.value).toEqual([]);
    expect(screen.getByText("Declined")).toBeTruthy();
  });

  it("a checkpoint asks for a change with a note", async () => {
    r.fk.answer("hands.decline", {});
    await show(card({ kind: "checkpoint", copy_key: "node.hands.card.step_pay", args: { host: "shop.example" } }));
    expect(screen.getByText("Pay on shop.example.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Ask for a change…" }));
    fireEvent.input(screen.getByLabelText("What should change?"), { target: { value: "Use the cheaper one" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await r.flush();
    expect(r.sent("hands.decline").map((l) => l.params)).toEqual([{ card_id: "card-1", note: "Use the cheaper one" }]);
  });

  it("a single card has no change to ask for", async () => {
    await show();
    expect(screen.queryByRole("button", { name: "Ask for a change…" })).toBeNull();
  });

  it.each([
    ["approved", null],
    ["declined", "Declined"],
    ["expired", "This request ran out of time"],
    ["killed", "Stopped"],
    ["changed", "The request changed, so it was withdrawn"],
    ["answered_elsewhere", "Approved on your phone"],
  ])("hands.card_gone %s removes the card, saying %j", async (reason, text) => {
    await show();
    await act(() => r.fk.event("hands.card_gone", { card_id: "card-1", reason }));
    await r.flush();
    expect(screen.queryByRole("button", { name: "Approve" })).toBeNull();
    expect(r.disarms()).toEqual([["panel", "hands.approve", "card-1"]]);
    if (text) expect(screen.getByText(text)).toBeTruthy();
    else expect(document.querySelector(".hand-gone")).toBeNull();
  });

  it("ignores events for cards it does not have", async () => {
    await show();
    await act(() => r.fk.event("hands.card_gone", { card_id: "nope", reason: "changed" }));
    expect(hands.cards.value.map((c) => c.card_id)).toEqual(["card-1"]);
    expect(hands.gone.value).toEqual([]);
  });

  it("hands.list's cards show, and a second request for one id replaces it", async () => {
    r.fk.answer("hands.list", {
      state: { paused: false, link_secure: true, hands_on: true },
      grants: [],
      permissions: [],
      cards: [card({ card_id: "a" }), card({ card_id: "b" })],
    });
    await hands.refresh();
    r.fk.event("hands.approval_request", { card: card({ card_id: "a", digest: "f".repeat(64) }) });
    expect(hands.cards.value.map((c) => [c.card_id, c.digest.slice(0, 1)])).toEqual([["a", "f"], ["b", "0"]]);
  });

  it.each([
    ["ok", "Done: Write a file"],
    ["failed", "Didn't finish: Write a file"],
    ["unconfirmed", "Didn't finish: Write a file"],
  ])("hands.done %s leaves the line %j", (outcome, text) => {
    r.fk.event("hands.done", { card_id: "card-1", tool: "laptop_files_write", outcome, class: "write" });
    expect(hands.doneTexts.value.map((l) => l.text)).toEqual([text]);
  });
});
