import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { tearDownPage } from "../../test/pageTeardown";
import { startClient, waitingCount } from "../client/client";
import { reasonText } from "../client/errors";
import type { Draft } from "../contract.gen";
import { setPageWindow } from "../client/route";
import * as drafts from "../stores/drafts";
import * as node from "../stores/node";
import * as waiting from "../stores/waiting";
import { resetBless } from "../ui/bless";
import { Waiting } from "./Waiting";

let fk: FakeKit;
let stops: Array<() => void> = [];
let scrolled: Element[] = [];

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const sent = (method: string) => fk.lines.filter((l) => l.method === method);

function draft(over: Partial<Draft> & { draft_id: string }): Draft {
  const body = over.body ?? "See you at six";
  return {
    channel: "whatsapp",
    state: "pending",
    recipient: { name: "Bo", identity: "+44 7700 900123" },
    is_reply: false,
    body,
    original_body: body,
    edited: false,
    received_at: "2026-01-01T00:00:00Z",
    ...over,
  };
}

const ACCOUNTS = [
  { id: "a1", address: "me@work.example", label: "work.example", provider: "imap" },
  { id: "a2", address: "me@home.example", label: "home.example", provider: "imap" },
];

const WA = draft({ draft_id: "d-wa", reads: ["😊 warm", "✂️ short"] });
const GROUP = draft({ draft_id: "d-group", recipient: { name: "", identity: "", group: { name: "Climbing", size: 8 } } });
const EMAIL = draft({
  draft_id: "d-mail",
  channel: "email",
  recipient: { name: "Ann", identity: "ann@example.org" },
  subject: "Friday",
  body: "Dear Ann,",
  from_accounts: ACCOUNTS,
  from_account_id: "a2",
  suggestions: [{ id: "s1", emoji: "🎩", label: "Politer", instruction: "Make it politer" }],
});
const THOUGHT = draft({ draft_id: "d-thought", channel: "thought", recipient: { name: "Bo", identity: "" } });

async function mount(list: Draft[], features: string[] = []) {
  node.info.value = { features } as never;
  fk.answer("drafts.list", { drafts: list });
  await act(() => drafts.refresh());
  render(<Waiting />);
  await flush();
}

const card = (title: string) => screen.getByRole("article", { name: title });
const holdIn = (el: HTMLElement) => within(el).getByRole("button", { name: "Hold to send" });
const body = (el: HTMLElement) => within(el).getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  scrolled = [];
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this);
  };
  fk = installFakeKit();
  resetBless();
  setPageWindow("panel");
  drafts.drafts.value = [];
  waiting.resetWaitingForTests();
  stops = [startClient(), drafts.subscribe(), waiting.subscribe()];
  fk.emit("node:link", "up");
});

afterEach(() => tearDownPage(fk, stops));

describe("Drafts", () => {
  it("draws one card per draft, titled by channel and recipient", async () => {
    await mount([WA, GROUP, EMAIL, THOUGHT]);
    fk.event("draft.new", {
      draft: draft({ draft_id: "d-g2", recipient: { name: "", identity: "", group: {} } }),
    });
    await flush();
    const titles = screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"));
    expect(titles).toEqual(["WhatsApp to Bo", "WhatsApp to Climbing (8 people)", "Email to Ann", "A thought for Bo", "WhatsApp to a group"]);
    expect(within(card("Email to Ann")).getByText("Subject: Friday")).toBeTruthy();
    expect(within(card("WhatsApp to Bo")).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["😊 warm", "✂️ short"]);
  });

  it.each([
    ["two accounts", ACCOUNTS, true],
    ["one account", ACCOUNTS.slice(0, 1), false],
    ["none", [], false],
  ])("the sender picker shows with %s", async (_, accounts, shown) => {
    await mount([{ ...EMAIL, from_accounts: accounts, from_account_id: accounts[0]?.id ?? "" }]);
    expect(within(card("Email to Ann")).queryByRole("combobox", { name: "Send from" }) !== null).toBe(shown);
  });

  it("the body is edited as text, marked edited and handed to the daemon on leaving the box", async () => {
    await mount([WA]);
    const c = card("WhatsApp to Bo");
    expect(within(c).queryByText("edited")).toBeNull();
    fireEvent.input(body(c), { target: { value: "See you at seven" } });
    await flush();
    expect(within(c).getByText("edited")).toBeTruthy();
    fk.answer("drafts.edit", { draft: { ...WA, body: "See you at seven", edited: true } });
    fireEvent.blur(body(c));
    await flush();
    expect(sent("drafts.edit").map((l) => l.params)).toEqual([{ draft_id: "d-wa", body: "See you at seven" }]);
  });

  it.each([
    ["empty", "   ", "Write something to send."],
    ["too long", "x".repeat(20_001), "Keep it to 20,000 characters (20,001 now)."],
  ])("a body that is %s cannot be sent or saved", async (_, text, note) => {
    await mount([WA]);
    const c = card("WhatsApp to Bo");
    fireEvent.input(body(c), { target: { value: text } });
    await flush();
    expect(within(c).getByText(note)).toBeTruthy();
    expect((holdIn(c) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.blur(body(c));
    await flush();
    expect(sent("drafts.edit")).toEqual([]);
  });

  it("markup in a body or a name is shown as text", async () => {
    const evil = '<img src=x onerror="alert(1)"><script>x()</script>';
    await mount([draft({ draft_id: "d-x", body: evil, recipient: { name: "<b>Bo</b>", identity: "" } })]);
    const c = card("WhatsApp to <b>Bo</b>");
    expect(body(c).value).toBe(evil);
    expect(document.querySelector(".waiting img, .waiting script, .waiting b")).toBeNull();
  });
});

describe("Rephrase", () => {
  it("a suggestion chip and Rewrite… send the instruction; a thought has neither", async () => {
    await mount([EMAIL, THOUGHT]);
    const c = card("Email to Ann");
    fk.always("drafts.rephrase", {});
    fireEvent.click(within(c).getByRole("button", { name: "🎩 Politer" }));
    await flush();
    fk.event("draft.rewrite_failed", { draft_id: "d-mail", problem: { reason: "rephrase_failed", message: "m", retryable: true } });
    await flush();
    expect(within(c).getByText(reasonText("rephrase_failed"))).toBeTruthy();
    fireEvent.click(within(c).getByRole("button", { name: "Rewrite…" }));
    const ask = within(c).getByRole("textbox", { name: "How should it change?" });
    fireEvent.input(ask, { target: { value: "y".repeat(201) } });
    await flush();
    expect((within(c).getByRole("button", { name: "Rewrite" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.input(ask, { target: { value: "Mention the train" } });
    await flush();
    fireEvent.click(within(c).getByRole("button", { name: "Rewrite" }));
    await flush();
    expect(sent("drafts.rephrase").map((l) => l.params)).toEqual([
      { draft_id: "d-mail", instruction: "Make it politer" },
      { draft_id: "d-mail", instruction: "Mention the train" },
    ]);
    expect(within(c).getByText("Rewriting…")).toBeTruthy();

    const t = card("A thought for Bo");
    expect(within(t).queryByRole("button", { name: "Rewrite…" })).toBeNull();
    expect(within(t).queryByRole("button", { name: "Shorter" })).toBeNull();
  });

  it("an edited body is saved before the rewrite is asked for, and the rewrite replaces it", async () => {
    await mount([WA]);
    const c = card("WhatsApp to Bo");
    fireEvent.input(body(c), { target: { value: "See you at 7" } });
    fk.always("drafts.edit", (p: Record<string, unknown>) => ({ draft: { ...WA, body: p["body"], edited: true } }));
    fk.always("drafts.rephrase", {});
    fireEvent.click(within(c).getByRole("button", { name: "Shorter" }));
    await flush();
    expect(fk.lines.map((l) => l.method)).toEqual(["drafts.list", "drafts.edit", "drafts.rephrase"]);
    expect(sent("drafts.rephrase")[0]?.params).toEqual({ draft_id: "d-wa", instruction: "Make it shorter" });
    fk.event("draft.rewritten", { draft_id: "d-wa", body: "7 then!", reads: ["⚡ brisk"] });
    await flush();
    expect(body(c).value).toBe("7 then!");
    expect(within(c).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["⚡ brisk"]);
  });

  it("a refused rephrase shows its sentence on the card", async () => {
    await mount([WA]);
    const c = card("WhatsApp to Bo");
    fk.fail("drafts.rephrase", { reason: "droplet_away" });
    fireEvent.click(within(c).getByRole("button", { name: "Warmer" }));
    await flush();
    expect(within(c).getByText(reasonText("droplet_away"))).toBeTruthy();
  });
});

describe("Hold to send", () => {
  it("a press held 799 ms sends nothing; 800 ms sends once with the hold", async () => {
    await mount([EMAIL]);
    const c = card("Email to Ann");
    fk.always("drafts.bless", {});
    fireEvent.change(within(c).getByRole("combobox", { name: "Send from" }), { target: { value: "a1" } });
    await flush();
    fireEvent.pointerDown(holdIn(c));
    await wait(799);
    fireEvent.pointerUp(holdIn(c));
    await wait(1000);
    expect(sent("drafts.bless")).toEqual([]);
    fireEvent.pointerDown(holdIn(c));
    await wait(800);
    fireEvent.pointerUp(holdIn(c));
    await wait(1000);
    expect(sent("drafts.bless").map((l) => l.params)).toEqual([
      { draft_id: "d-mail", body: "Dear Ann,", from_account_id: "a1", gesture: { kind: "hold", held_ms: 800 } },
    ]);
    expect(within(c).getByText("Sending…")).toBeTruthy();
  });

  it("Ctrl+Enter on the button sends with the shortcut; Enter alone does not", async () => {
    await mount([WA]);
    const c = card("WhatsApp to Bo");
    fk.always("drafts.bless", {});
    fireEvent.keyDown(holdIn(c), { key: "Enter" });
    await flush();
    expect(sent("drafts.bless")).toEqual([]);
    fireEvent.keyDown(holdIn(c), { key: "Enter", ctrlKey: true });
    await flush();
    expect(sent("drafts.bless").map((l) => l.params)).toEqual([
      { draft_id: "d-wa", body: "See you at six", gesture: { kind: "shortcut" } },
    ]);
  });

  // How each outcome of a release reads on its card.
  it.each<[string, string, Record<string, unknown>, string]>([
    ["sent", "draft.sent", {}, "Sent"],
    ["failed", "draft.failed", { problem: { reason: "draft_send_failed", message: "m", retryable: true } }, reasonText("draft_send_failed")],
    ["sent elsewhere", "draft.gone", { reason: "sent_elsewhere" }, "Sent from another device"],
    ["its turn ended", "draft.gone", { reason: "turn_ended" }, "This draft ended with its conversation"],
  ])("a draft %s reads its line", async (_, event, data, text) => {
    await mount([WA]);
    fk.always("drafts.bless", {});
    fireEvent.keyDown(holdIn(card("WhatsApp to Bo")), { key: "Enter", ctrlKey: true });
    await flush();
    fk.event(event, { draft_id: "d-wa", ...data });
    await flush();
    expect(within(card("WhatsApp to Bo")).getByText(text)).toBeTruthy();
  });

  it("a failed send can be released again", async () => {
    await mount([WA]);
    fk.always("drafts.bless", {});
    fireEvent.keyDown(holdIn(card("WhatsApp to Bo")), { key: "Enter", ctrlKey: true });
    await flush();
    fk.event("draft.failed", { draft_id: "d-wa", problem: { reason: "draft_timeout", message: "m", retryable: true } });
    await flush();
    fireEvent.keyDown(holdIn(card("WhatsApp to Bo")), { key: "Enter", ctrlKey: true });
    await flush();
    expect(sent("drafts.bless")).toHaveLength(2);
  });

  it.each(["droplet_away", "rate_limited", "invalid_state", "gesture_required", "draft_destination_mismatch"])(
    "a release refused with %s shows its sentence where the button is",
    async (reason) => {
      await mount([WA]);
      const c = card("WhatsApp to Bo");
      fk.fail("drafts.bless", { reason });
      fireEvent.keyDown(holdIn(c), { key: "Enter", ctrlKey: true });
      await flush();
      expect(within(c).getByText(reasonText(reason))).toBeTruthy();
      expect(within(c).queryByText("Sending…")).toBeNull();
    },
  );

  it("a draft that changed is read again, with its note", async () => {
    await mount([WA]);
    const c = card("WhatsApp to Bo");
    fk.fail("drafts.bless", { reason: "draft_changed" });
    fk.answer("drafts.list", { drafts: [{ ...WA, body: "Six thirty then" }] });
    fireEvent.keyDown(holdIn(c), { key: "Enter", ctrlKey: true });
    await flush();
    expect(sent("drafts.list")).toHaveLength(2);
    expect(body(card("WhatsApp to Bo")).value).toBe("Six thirty then");
    expect(within(card("WhatsApp to Bo")).getByText("The draft changed; check it again")).toBeTruthy();
    expect(within(card("WhatsApp to Bo")).queryByText(reasonText("draft_changed"))).toBeNull();
  });

  it("a draft that is gone settles", async () => {
    await mount([WA]);
    fk.fail("drafts.bless", { reason: "draft_not_found" });
    fireEvent.keyDown(holdIn(card("WhatsApp to Bo")), { key: "Enter", ctrlKey: true });
    await flush();
    expect(within(card("WhatsApp to Bo")).getByText("This draft is gone")).toBeTruthy();
    fireEvent.click(within(card("WhatsApp to Bo")).getByRole("button", { name: "Dismiss" }));
    await flush();
    expect(screen.queryByRole("article")).toBeNull();
  });
});

describe("Discard", () => {
  it("sends drafts.discard and the card goes", async () => {
    await mount([WA, GROUP]);
    fk.always("drafts.discard", {});
    fireEvent.click(within(card("WhatsApp to Bo")).getByRole("button", { name: "Discard" }));
    await flush();
    expect(sent("drafts.discard").map((l) => l.params)).toEqual([{ draft_id: "d-wa" }]);
    fk.event("draft.gone", { draft_id: "d-wa", reason: "discarded" });
    await flush();
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"))).toEqual(["WhatsApp to Climbing (8 people)"]);
  });

  it("a refused discard shows its sentence and keeps the card", async () => {
    await mount([WA]);
    fk.fail("drafts.discard", { reason: "invalid_state" });
    fireEvent.click(within(card("WhatsApp to Bo")).getByRole("button", { name: "Discard" }));
    await flush();
    expect(within(card("WhatsApp to Bo")).getByText(reasonText("invalid_state"))).toBeTruthy();
  });

  it("a discard from another client removes the card", async () => {
    await mount([WA]);
    fk.event("draft.gone", { draft_id: "d-wa", reason: "discarded" });
    fk.event("draft.sent", { draft_id: "unknown" });
    await flush();
    expect(screen.queryByRole("article")).toBeNull();
  });
});

describe("Whispers", () => {
  const W = { whisper_id: "w1", lane: "soft", text: '<img src=x onerror="alert(1)"> Bo is nearby', deep_link: "quivlets://rooms/exchanges/bo" };

  // No room takes a whisper's link here (`room.deeplink` refuses every one), so none is offered.
  it.each([
    ["with a link", W],
    ["without one", { whisper_id: "w2", lane: "urgent", text: "Bo called" }],
  ])("are shown as plain text only with the feature, %s, with Dismiss and no Open", async (_n, w) => {
    await mount([], ["whispers", "rooms"]);
    fk.event("whisper", w);
    await flush();
    const row = document.querySelector(`[data-whisper-id="${w.whisper_id}"]`) as HTMLElement;
    expect(within(row).getByText(w.text)).toBeTruthy();
    expect(document.querySelector(".waiting img")).toBeNull();
    expect(within(row).getAllByRole("button").map((b) => b.textContent)).toEqual(["Dismiss"]);
    fireEvent.click(within(row).getByRole("button", { name: "Dismiss" }));
    await flush();
    expect(screen.queryByText(w.text)).toBeNull();
    expect(sent("room.deeplink")).toEqual([]);
    expect(fk.calls.filter((c) => c.method === "OpenRooms")).toEqual([]);
  });

  it("are not shown without the feature", async () => {
    await mount([], []);
    fk.event("whisper", W);
    await flush();
    expect(screen.queryByText(W.text)).toBeNull();
  });
});

describe("Clicked notifications and the drafts reason", () => {
  it.each([
    ["draft_id", "d-group", "[data-draft-id]"],
    ["turn_id", "turn-4", "[data-turn-id]"],
    ["card_id", "c2", "[data-card-id]"],
  ])("a target by %s is scrolled to and marked", async (key, id, sel) => {
    // The conversation's turns and cards carry their ids as the drafts do.
    const convo = document.createElement("div");
    convo.innerHTML = '<p data-turn-id="turn-3"></p><p data-turn-id="turn-4"></p><p data-card-id="c2"></p>';
    document.body.appendChild(convo);
    await mount([WA, GROUP]);
    fk.emit("node:notify-open", JSON.stringify({ notify_id: "n1", target: { [key]: id } }));
    await flush();
    const hits = [...document.querySelectorAll(sel)].filter((e) => e.hasAttribute("data-marked"));
    expect(hits.map((e) => e.getAttribute(sel.slice(1, -1)))).toEqual([id]);
    expect(scrolled).toEqual(hits);
    convo.remove();
  });

  it("a target drawn later is marked when it arrives", async () => {
    await mount([]);
    fk.emit("node:notify-open", { notify_id: "n1", target: { draft_id: "d-wa" } });
    await flush();
    expect(scrolled).toEqual([]);
    fk.event("draft.new", { draft: WA });
    await flush();
    expect(card("WhatsApp to Bo").hasAttribute("data-marked")).toBe(true);
    expect(scrolled).toEqual([card("WhatsApp to Bo")]);
  });

  it("a notification without a target changes nothing", async () => {
    await mount([WA]);
    fk.emit("node:notify-open", { notify_id: "n1" });
    await flush();
    expect(document.querySelector("[data-marked]")).toBeNull();
  });

  it("the app's drafts reason scrolls to what waits", async () => {
    await mount([WA]);
    fk.emit("node:panel-open", '{"reason":"drafts"}');
    await flush();
    expect(scrolled).toEqual([document.querySelector(".waiting")]);
  });
});

it("leaves no timer when idle after a release", async () => {
  await mount([WA]);
  fk.always("drafts.bless", {});
  fireEvent.pointerDown(holdIn(card("WhatsApp to Bo")));
  await wait(800);
  fireEvent.pointerUp(holdIn(card("WhatsApp to Bo")));
  await flush();
  fk.event("draft.sent", { draft_id: "d-wa" });
  await flush();
  expect(waitingCount()).toBe(0);
  expect(vi.getTimerCount()).toBe(0);
});
