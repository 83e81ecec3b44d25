import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import * as node from "../stores/node";
import { QuestionCard } from "./QuestionCard";
import { card } from "./testCards";

let k: FakeKit;
let stop: () => void;

const START = Date.parse("2026-05-01T10:00:00Z");
const at = (ms: number) => new Date(START + ms).toISOString();
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const answers = () => k.lines.filter((l) => l.method === "chat.card.answer").map((l) => l.params);
const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);
const stateText = () => screen.queryByRole("status")?.textContent ?? null;

function ask(over: Record<string, unknown> = {}, turnId = "t1") {
  return render(<QuestionCard turnId={turnId} card={card("question", { ends_at: at(15_000), ...over })} />);
}

function settle(over: Record<string, unknown>, turnId = "t1") {
  k.event("stream.card", { turn_id: turnId, card: card("question", over) });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(START);
  k = installFakeKit();
  stop = startClient();
  k.emit("node:link", "up");
  node.info.value = { features: ["chat", "answer_cards"] } as never;
});

afterEach(() => {
  cleanup();
  stop();
  resetClientForTests();
  k.uninstall();
  node.info.value = null;
  vi.useRealTimers();
});

describe("answering", () => {
  it.each([
    ["an option clicked", 1, "click"],
    ["an option by key", 0, "key"],
  ] as const)("%s sends its choice and the card waits for the daemon", async (_, detail, kind) => {
    k.always("chat.card.answer", { sent: true });
    ask();
    expect(buttons()).toEqual(["Pune", "🌴Goa", "Not now"]);
    fireEvent.click(screen.getByRole("button", { name: /Goa/ }), { detail });
    await flush();
    expect(answers()).toEqual([{ turn_id: "t1", card_id: "q-1", choice: "goa", click: { kind } }]);
    expect(stateText()).toBe("Answer sent");
    expect(buttons()).toEqual([]);
  });

  it("typed words go as free text, by Enter or by Send; blank words cannot be sent", async () => {
    k.always("chat.card.answer", { sent: true });
    ask({ free_text: true });
    const box = screen.getByRole("textbox", { name: "Or type an answer" }) as HTMLInputElement;
    const send = screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
    fireEvent.input(box, { target: { value: "   " } });
    expect(send.disabled).toBe(true);
    fireEvent.submit(box.form!);
    await flush();
    expect(answers()).toEqual([]);
    fireEvent.input(box, { target: { value: " somewhere warm " } });
    fireEvent.submit(box.form!);
    await flush();
    expect(answers()).toEqual([{ turn_id: "t1", card_id: "q-1", free_text: " somewhere warm ", click: { kind: "key" } }]);
  });

  it("a card without free text has no box", () => {
    ask();
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("Send on the box reports a click", async () => {
    k.always("chat.card.answer", { sent: true });
    ask({ free_text: true });
    fireEvent.input(screen.getByRole("textbox"), { target: { value: "Goa please" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }), { detail: 1 });
    await flush();
    expect(answers()[0]).toMatchObject({ free_text: "Goa please", click: { kind: "click" } });
  });

  it("Not now dismisses", async () => {
    k.always("chat.card.answer", { sent: true });
    ask();
    fireEvent.click(screen.getByRole("button", { name: "Not now" }), { detail: 1 });
    await flush();
    expect(answers()).toEqual([{ turn_id: "t1", card_id: "q-1", dismiss: true, click: { kind: "click" } }]);
  });

  it("a multiple choice card sends the options picked", async () => {
    k.always("chat.card.answer", { sent: true });
    ask({ type: "multi", options: [{ id: "a", label: "A" }, { id: "b", label: "B" }, { id: "c", label: "C" }] });
    const send = screen.getByRole("button", { name: "Send choices" }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "C" }));
    fireEvent.click(screen.getByRole("button", { name: "A" }));
    fireEvent.click(screen.getByRole("button", { name: "C" }));
    fireEvent.click(screen.getByRole("button", { name: "B" }));
    expect(screen.getByRole("button", { name: "A" }).getAttribute("aria-pressed")).toBe("true");
    expect(answers()).toEqual([]);
    fireEvent.click(send, { detail: 1 });
    await flush();
    expect(answers()).toEqual([{ turn_id: "t1", card_id: "q-1", selected: ["a", "b"], click: { kind: "click" } }]);
  });

  it.each([
    ["invalid_state", "That cannot be done right now."],
    ["offline", "This computer cannot reach Quivlets right now. Check the network, then try again."],
  ])("a refusal %s reads its sentence on the card, which stays open", async (reason, text) => {
    k.fail("chat.card.answer", { reason });
    ask();
    fireEvent.click(screen.getByRole("button", { name: "Pune" }), { detail: 1 });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(buttons()).toEqual(["Pune", "🌴Goa", "Not now"]);
  });

  it("while the link is down nothing can be answered", () => {
    k.emit("node:link", "down");
    ask();
    expect(screen.getAllByRole("button").every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
  });
});

describe("read-only and settled", () => {
  it("a card of another device's turn is drawn read-only", () => {
    ask({ answerable: false, free_text: true });
    expect(buttons()).toEqual([]);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.getByText("Which city?")).toBeTruthy();
    expect(stateText()).toBe("Answer this on the device that asked");
  });

  it.each([
    ["answered with its label", { status: "answered", label: "Goa it is" }, "Answered: Goa it is"],
    ["answered with its choices", { status: "answered", chosen: ["goa"] }, "Answered: Goa"],
    ["answered with nothing named", { status: "answered" }, "Answered"],
    ["dismissed", { status: "dismissed" }, "Dismissed"],
    ["timed out", { status: "timeout" }, "No answer in time"],
  ])("the daemon's word that it was %s settles it and stops the ring", async (_, over, text) => {
    ask();
    expect(vi.getTimerCount()).toBe(1);
    settle(over);
    await flush();
    expect(stateText()).toBe(text);
    expect(buttons()).toEqual([]);
    expect(screen.queryByRole("timer")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("events of another turn or card change nothing, and a late pending word does not reopen it", async () => {
    ask();
    settle({ status: "answered" }, "t2");
    settle({ status: "answered", card_id: "q-2" });
    await flush();
    expect(buttons()).toHaveLength(3);
    settle({ status: "dismissed" });
    await flush();
    settle({ status: "pending" });
    await flush();
    expect(stateText()).toBe("Dismissed");
  });

  it("a settled card passed in is drawn settled, with no timer", () => {
    ask({ status: "timeout", ends_at: undefined });
    expect(stateText()).toBe("No answer in time");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a card that does not check draws nothing", () => {
    const { container } = render(<QuestionCard turnId="t1" card={card("question", { options: undefined })} />);
    expect(container.innerHTML).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the ring", () => {
  it("runs down to the card's end and then stops its timer", async () => {
    ask();
    expect(screen.getByRole("timer").getAttribute("aria-label")).toBe("15 s left");
    await wait(5_000);
    expect(screen.getByRole("timer").getAttribute("aria-label")).toBe("10 s left");
    await wait(10_000);
    expect(screen.getByRole("timer").getAttribute("aria-label")).toBe("0 s left");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops once the answer is sent and when the card leaves the screen", async () => {
    k.always("chat.card.answer", { sent: true });
    const v = ask();
    fireEvent.click(screen.getByRole("button", { name: "Pune" }), { detail: 1 });
    await flush();
    expect(vi.getTimerCount()).toBe(0);
    v.unmount();
    ask();
    expect(vi.getTimerCount()).toBe(1);
    cleanup();
    expect(vi.getTimerCount()).toBe(0);
  });
});
