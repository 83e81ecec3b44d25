import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { reasonText } from "../client/errors";
import type { FakeFailure } from "../../test/fakeKit";
import { LIMITS, type Feature } from "../contract.gen";
import { turns } from "../stores/chat";
import { features as features_ } from "../stores/node";
import { talkOpen } from "../stores/talk";
import { BEAT_MS, beating } from "./heartbeat";
import { bound, closePage, lines, openPage, statusOf, turnOf, type Page } from "./testing";

let page: Page | null = null;
afterEach(() => {
  if (page) closePage(page);
  page = null;
  vi.useRealTimers();
});

const box = () => screen.getByRole("textbox", { name: "Message your Companion" }) as HTMLTextAreaElement;
function type(text: string): void {
  fireEvent.input(box(), { target: { value: text } });
}
const settle = () => act(async () => {});

describe("The composer", () => {
  it.each<[string, string, { shift?: boolean }, boolean]>([
    ["Enter sends", "Hello there", {}, true],
    ["Shift+Enter is a new line", "Hello there", { shift: true }, false],
    ["nothing but spaces is not sent", "   \n ", {}, false],
    ["16,000 characters go", "x".repeat(16_000), {}, true],
    ["16,001 characters do not", "x".repeat(16_001), {}, false],
  ])("%s", async (_name, text, key, sends) => {
    page = openPage();
    page.fk.always("chat.send", { turn_id: "t9", state: "sent" });
    await settle();
    type(text);
    fireEvent.keyDown(box(), { key: "Enter", shiftKey: key.shift === true });
    await settle();
    expect(lines(page.fk, "chat.send")).toEqual(sends ? [{ text, via: "typed" }] : []);
    // What was sent leaves the box and appears as a turn; what was not stays.
    await waitFor(() => expect(box().value).toBe(sends ? "" : text));
    expect(turns.value.map((t) => t.id)).toEqual(sends ? ["t9"] : []);
  });

  it.each<[string, number, string | null]>([
    ["far from the limit: no counter", 100, null],
    ["near the limit: what is left", 15_500, "500 characters left"],
    ["over the limit: by how much", 16_010, "That is 10 characters over the limit of 16,000."],
  ])("%s", async (_name, n, counter) => {
    page = openPage();
    await settle();
    type("y".repeat(n));
    const c = document.querySelector(".composer-count");
    expect(c?.textContent ?? null).toBe(counter);
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(n > 16_000);
  });

  it("a queued message reads as waiting, and three waiting say the next waits", async () => {
    page = openPage({ status: statusOf({ queued: 3, droplet: { state: "away" } }) });
    page.fk.answer("chat.send", { turn_id: "t1", state: "queued" });
    await settle();
    expect(await screen.findByText(/The next one waits until your Companion is back/)).toBeTruthy();
    type("later");
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(await screen.findByText("Waiting for your Companion")).toBeTruthy();
    // The away status adds its line in the conversation of the rooms window and the panel's header.
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
  });

  it.each<[string, FakeFailure, string]>([
    ["droplet_away", { reason: "droplet_away" }, reasonText("droplet_away")],
    ["no_companion", { reason: "no_companion" }, reasonText("no_companion")],
    ["rate_limited", { reason: "rate_limited", retry_after_ms: 2000 }, "Wait a moment"],
  ])("a send refused with %s says so under the box and keeps the text", async (_name, failure, text) => {
    page = openPage();
    page.fk.fail("chat.send", failure);
    await settle();
    type("keep me");
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(box().value).toBe("keep me");
    expect(turns.value).toEqual([]);
  });

  it("the lane picker shows each lane's model and price and the choice goes with the message", async () => {
    page = openPage({
      status: statusOf({
        droplet: { lane_rates: { fast: 2, deep: 7.5 }, lane_models: { fast: "Swift", deep: "Sage" } },
      }),
    });
    page.fk.always("chat.send", { turn_id: "t1", state: "sent" });
    const pick = (await screen.findByRole("combobox", { name: "Model" })) as HTMLSelectElement;
    expect(Array.from(pick.options).map((o) => o.textContent)).toEqual(["Swift · ₹2 a message", "Sage · ₹7.50 a message"]);
    fireEvent.change(pick, { target: { value: "deep" } });
    type("think hard");
    fireEvent.keyDown(box(), { key: "Enter" });
    await settle();
    expect(lines(page.fk, "chat.send")).toEqual([{ text: "think hard", via: "typed", lane: "deep" }]);
  });

  it("one lane shows no picker and sends no lane", async () => {
    page = openPage({ status: statusOf({ droplet: { lane_rates: { fast: 2 } } }) });
    page.fk.always("chat.send", { turn_id: "t1", state: "sent" });
    await settle();
    expect(screen.queryByRole("combobox", { name: "Model" })).toBeNull();
    type("hi");
    fireEvent.keyDown(box(), { key: "Enter" });
    await settle();
    expect(lines(page.fk, "chat.send")).toEqual([{ text: "hi", via: "typed" }]);
  });

  it.each<[string, Feature[], boolean]>([
    ["speech in the cloud", ["chat", "talk.sarvam"], true],
    ["speech on this computer", ["chat", "talk.local"], true],
    ["no speech", ["chat"], false],
  ])("with %s, Talk opens talk mode from the composer", async (_name, features, offered) => {
    page = openPage({ features });
    await waitFor(() => expect([...features_.value].sort()).toEqual([...features].sort()));
    const talk = screen.queryByRole("button", { name: "Talk" });
    expect(talk !== null).toBe(offered);
    if (!talk) return;
    fireEvent.click(talk);
    expect(talkOpen.value).toBe(true);
    talkOpen.value = false;
  });

  it("with the link down the box and Stop are disabled and nothing is sent", async () => {
    page = openPage({ turns: [turnOf("t1", { state: "streaming", reply_text: "" })] });
    await screen.findByRole("button", { name: "Stop" });
    type("hello");
    act(() => page!.fk.emit("node:link", "down"));
    expect(box().disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Stop" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(box(), { key: "Enter" });
    await settle();
    expect(lines(page.fk, "chat.send")).toEqual([]);
  });
});

describe("The history", () => {
  it("reads 50, pages back with before while there are more, and again on the link's rise", async () => {
    const newest = Array.from({ length: 50 }, (_, i) => turnOf(`n${50 - i}`));
    page = openPage({ holdHistory: true });
    const fk = page.fk;
    await waitFor(() => expect(lines(fk, "chat.history")).toEqual([{ limit: 50 }]));
    fk.answer("chat.history", { turns: newest, more: true });
    await waitFor(() => expect(turns.value).toHaveLength(50));
    expect(turns.value[0]!.id).toBe("n1");
    expect(turns.value[49]!.id).toBe("n50");
    const list = screen.getByRole("list", { name: "Conversation" });
    // Only the rows near the view are in the page.
    expect(list.querySelectorAll("[data-row]").length).toBeLessThan(50);
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await waitFor(() => expect(lines(fk, "chat.history")).toEqual([{ limit: 50 }, { limit: 50, before: "n1" }]));
    // An overlap with what is held is not drawn twice.
    fk.answer("chat.history", { turns: [turnOf("n1"), turnOf("o2"), turnOf("o1")], more: false });
    await waitFor(() => expect(turns.value).toHaveLength(52));
    expect(turns.value.slice(0, 3).map((t) => t.id)).toEqual(["o1", "o2", "n1"]);
    fireEvent.scroll(list);
    await settle();
    expect(lines(fk, "chat.history")).toHaveLength(2);
    // The link drops and rises: the newest page is read again.
    fk.always("chat.history", { turns: newest.slice(0, 2), more: true });
    act(() => fk.emit("node:link", "down"));
    act(() => fk.emit("node:link", "up"));
    await waitFor(() => expect(lines(fk, "chat.history")).toHaveLength(3));
    await waitFor(() => expect(turns.value.map((t) => t.id)).toEqual(["n49", "n50"]));
  });

  // The daemon writes its page oldest first by start time; either way the conversation reads oldest
  // to newest, and a page back goes before what is held.
  const at = (s: number) => `2026-01-01T00:00:${String(s).padStart(2, "0")}Z`;
  it.each<[string, boolean]>([
    ["newest first", true],
    ["oldest first", false],
  ])("a page written %s reads oldest to newest", async (_n, newestFirst) => {
    const order = <T,>(v: T[]) => (newestFirst ? [...v].reverse() : v);
    page = openPage({ holdHistory: true });
    const fk = page.fk;
    await waitFor(() => expect(lines(fk, "chat.history")).toHaveLength(1));
    fk.answer("chat.history", { turns: order([turnOf("a", { started_at: at(3) }), turnOf("b", { started_at: at(4) })]), more: true });
    await waitFor(() => expect(turns.value.map((t) => t.id)).toEqual(["a", "b"]));
    const list = screen.getByRole("list", { name: "Conversation" });
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await waitFor(() => expect(lines(fk, "chat.history")).toHaveLength(2));
    fk.answer("chat.history", { turns: order([turnOf("y", { started_at: at(1) }), turnOf("z", { started_at: at(2) })]), more: false });
    await waitFor(() => expect(turns.value.map((t) => t.id)).toEqual(["y", "z", "a", "b"]));
  });

  it("a turn another page started is read in at its first event, once, and then follows its stream", async () => {
    page = openPage({ turns: [turnOf("t1")] });
    const fk = page.fk;
    await waitFor(() => expect(turns.value).toHaveLength(1));
    const reads = lines(fk, "chat.history").length;
    fk.always("chat.history", {
      turns: [
        turnOf("t1", { started_at: "2026-01-01T00:00:01Z" }),
        turnOf("c1", { user_text: "From the canvas", state: "streaming", reply_text: "The tide", started_at: "2026-01-01T00:00:02Z" }),
      ],
      more: false,
    });
    act(() => fk.event("stream.chunk", { turn_id: "c1", text: "The tide" }));
    act(() => fk.event("stream.chunk", { turn_id: "c1", text: " turns" }));
    await waitFor(() => expect(turns.value.map((t) => t.id)).toEqual(["t1", "c1"]));
    expect(lines(fk, "chat.history")).toHaveLength(reads + 1);
    act(() => fk.event("stream.complete", { turn_id: "c1", text: "The tide turns at six." }));
    await waitFor(() => expect(screen.getByText("The tide turns at six.")).toBeTruthy());
    act(() => fk.event("stream.complete", { turn_id: "c1", text: "The tide turns at six." }));
    await settle();
    expect(lines(fk, "chat.history")).toHaveLength(reads + 1);
  });

  it("a reply that ended while a page was read keeps its end", async () => {
    page = openPage({ holdHistory: true });
    const fk = page.fk;
    await waitFor(() => expect(lines(fk, "chat.history")).toHaveLength(1));
    fk.answer("chat.history", { turns: [turnOf("t1", { state: "streaming", reply_text: "" })], more: false });
    await waitFor(() => expect(turns.value).toHaveLength(1));
    // The page is read while the turn still runs, and answered after its end.
    act(() => fk.emit("node:link", "down"));
    act(() => fk.emit("node:link", "up"));
    await waitFor(() => expect(lines(fk, "chat.history")).toHaveLength(2));
    act(() => fk.event("stream.complete", { turn_id: "t1", text: "All done." }));
    fk.answer("chat.history", { turns: [turnOf("t1", { state: "streaming", reply_text: "" })], more: false });
    await settle();
    expect(turns.value[0]!.live.value.state).toBe("complete");
    expect(screen.getByText("All done.")).toBeTruthy();
  });

  it("a reply streaming here keeps its words through a history read", async () => {
    page = openPage({ turns: [turnOf("t1", { state: "streaming", reply_text: "" })] });
    const fk = page.fk;
    await waitFor(() => expect(turns.value).toHaveLength(1));
    act(() => fk.event("stream.chunk", { turn_id: "t1", text: "live words" }));
    act(() => fk.emit("node:link", "down"));
    act(() => fk.emit("node:link", "up"));
    await waitFor(() => expect(lines(fk, "chat.history")).toHaveLength(2));
    await settle();
    expect(turns.value[0]!.reply.value).toBe("live words");
  });
});

describe("Stop and New chat", () => {
  it.each<[string, FakeFailure | null, string | null]>([
    ["stops the running reply", null, null],
    ["a reply that already ended", { reason: "not_found" }, "That reply already ended"],
    ["asked too often", { reason: "rate_limited" }, "Wait a moment"],
  ])("Stop: %s", async (_name, failure, text) => {
    page = openPage({ turns: [turnOf("t1", { state: "streaming", reply_text: "" })] });
    if (failure) page.fk.fail("chat.abort", failure);
    else page.fk.answer("chat.abort", {});
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    await settle();
    expect(lines(page.fk, "chat.abort")).toEqual([{ turn_id: "t1" }]);
    if (text) expect(await screen.findByText(text)).toBeTruthy();
    else expect(screen.queryByRole("alert")).toBeNull();
  });

  it("New chat asks first; cancelling sends nothing, confirming empties the view", async () => {
    page = openPage({ turns: [turnOf("t1"), turnOf("t2")] });
    page.fk.answer("chat.new", {});
    await waitFor(() => expect(turns.value).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "New chat" }));
    expect(screen.getByText("Start a new conversation on all your devices?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(lines(page.fk, "chat.new")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "New chat" }));
    fireEvent.click(screen.getByRole("button", { name: "Start new" }));
    await settle();
    expect(lines(page.fk, "chat.new")).toEqual([{}]);
    expect(turns.value).toEqual([]);
    expect(await screen.findByText("Say hello to your Companion.")).toBeTruthy();
    expect(screen.queryByText("Start a new conversation on all your devices?")).toBeNull();
  });

  it("a refused New chat keeps the conversation and says why", async () => {
    page = openPage({ turns: [turnOf("t1")] });
    page.fk.fail("chat.new", { reason: "droplet_away" });
    await waitFor(() => expect(turns.value).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "New chat" }));
    fireEvent.click(screen.getByRole("button", { name: "Start new" }));
    expect(await screen.findByText(reasonText("droplet_away"))).toBeTruthy();
    expect(turns.value).toHaveLength(1);
  });
});

function bytes(n: number): Uint8Array<ArrayBuffer> {
  const b = new Uint8Array(new ArrayBuffer(n));
  for (let i = 0; i < n; i++) b[i] = (i * 7 + 3) & 0xff;
  return b;
}
// Written out by hand rather than through the code under test.
function b64(b: Uint8Array): string {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let out = "";
  for (let i = 0; i < b.length; i += 3) {
    const n = (b[i]! << 16) | ((b[i + 1] ?? 0) << 8) | (b[i + 2] ?? 0);
    out += abc[(n >> 18) & 63]! + abc[(n >> 12) & 63]!;
    out += i + 1 < b.length ? abc[(n >> 6) & 63]! : "=";
    out += i + 2 < b.length ? abc[n & 63]! : "=";
  }
  return out;
}

function choose(files: File[]): void {
  const input = screen.getByLabelText("Attach a file") as HTMLInputElement;
  Object.defineProperty(input, "files", { configurable: true, value: files });
  fireEvent.change(input);
}

describe("Attachments", () => {
  it("Attach shows only with the media feature", async () => {
    page = openPage({ features: ["chat"] });
    await settle();
    expect(screen.queryByRole("button", { name: "Attach" })).toBeNull();
  });

  it("a file goes in chunks of the size asked, as base64, and its id goes with the next message", async () => {
    page = openPage({ features: ["chat", "media"] });
    const fk = page.fk;
    const data = bytes(2500);
    fk.answer("media.upload.begin", { upload_id: "u1", chunk_size: 1024 });
    fk.always("media.upload.chunk", (p: Record<string, unknown>) => ({ received: (p["offset"] as number) + 1024 }));
    fk.answer("media.upload.end", { media: { media_id: "m1", kind: "image", mime: "image/png", size: 2500 } });
    fk.always("chat.send", { turn_id: "t1", state: "sent" });
    await screen.findByRole("button", { name: "Attach" });
    choose([new File([data], "cat.png", { type: "image/png" })]);
    await waitFor(() => expect(lines(fk, "media.upload.end")).toEqual([{ upload_id: "u1" }]));
    expect(lines(fk, "media.upload.begin")).toEqual([{ kind: "image", mime: "image/png", size: 2500, name: "cat.png" }]);
    expect(lines(fk, "media.upload.chunk")).toEqual([
      { upload_id: "u1", offset: 0, data: b64(data.subarray(0, 1024)) },
      { upload_id: "u1", offset: 1024, data: b64(data.subarray(1024, 2048)) },
      { upload_id: "u1", offset: 2048, data: b64(data.subarray(2048)) },
    ]);
    expect(await screen.findByText("cat.png")).toBeTruthy();
    type("look");
    fireEvent.keyDown(box(), { key: "Enter" });
    await settle();
    expect(lines(fk, "chat.send")).toEqual([{ text: "look", via: "typed", media_ids: ["m1"] }]);
    await waitFor(() => expect(screen.queryByText("cat.png")).toBeNull());
  });

  it("a file over 100 MiB is refused before any call", async () => {
    page = openPage({ features: ["chat", "media"] });
    await screen.findByRole("button", { name: "Attach" });
    const big = new File([new Uint8Array(4)], "huge.mkv", { type: "video/x-matroska" });
    Object.defineProperty(big, "size", { value: LIMITS.MediaUploadBeginParams.size.max + 1 });
    const before = page.fk.lines.length;
    choose([big]);
    expect(await screen.findByText("That file is over 100 MiB, which is too large to send.")).toBeTruthy();
    expect(page.fk.lines.length).toBe(before);
  });

  it.each<[string, FakeFailure]>([
    ["too_large", { reason: "too_large" }],
    ["key_locked", { reason: "key_locked" }],
  ])("an upload refused with %s says so beside Attach", async (reason, failure) => {
    page = openPage({ features: ["chat", "media"] });
    page.fk.fail("media.upload.begin", failure);
    await screen.findByRole("button", { name: "Attach" });
    choose([new File([bytes(10)], "a.txt", { type: "text/plain" })]);
    expect(await screen.findByText(reasonText(reason))).toBeTruthy();
    expect(lines(page.fk, "media.upload.chunk")).toEqual([]);
  });
});

describe("The tray's heartbeat", () => {
  const fake = () =>
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
  const working = () => bound(page!.fk, "SetWorking").map((a) => a[0]);

  async function sendOne(): Promise<void> {
    page!.fk.answer("chat.send", { turn_id: "t1", state: "sent" });
    await act(async () => {});
    type("go");
    fireEvent.keyDown(box(), { key: "Enter" });
    await act(async () => {});
  }

  it.each<[string, () => void]>([
    ["the reply completes", () => page!.fk.event("stream.complete", { turn_id: "t1", text: "done", aborted: false })],
    ["the reply fails", () => page!.fk.event("stream.error", { turn_id: "t1", problem: { reason: "llm_error", message: "", retryable: true } })],
    ["the link goes down", () => page!.fk.emit("node:link", "down")],
    ["the person signs out", () => page!.fk.emit("node:menu", "sign_out")],
    ["the status says signed out", () => page!.fk.event("status.changed", statusOf({ auth: { state: "signed_out" } }))],
  ])("true at the start, again every 30 s, false when %s, and no timer after", async (_name, end) => {
    fake();
    page = openPage();
    await sendOne();
    expect(working()).toEqual([true]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(BEAT_MS - 1)));
    expect(working()).toEqual([true]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(working()).toEqual([true, true]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(BEAT_MS)));
    expect(working()).toEqual([true, true, true]);
    act(end);
    await act(async () => {});
    expect(working()).toEqual([true, true, true, false]);
    expect(beating()).toBe(false);
    await act(async () => void (await vi.advanceTimersByTimeAsync(5 * BEAT_MS)));
    expect(working()).toEqual([true, true, true, false]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each<[string, () => void]>([
    ["the status names a turn", () => page!.fk.event("status.changed", statusOf({ turn: { turn_id: "t5", state: "streaming" } }))],
    ["a spoken turn is being sent", () => page!.fk.event("talk.state", { talk_id: "k1", state: "sending", mode: "sarvam", turn_id: "t5" })],
  ])("turns when %s, and stops when that turn completes", async (_name, start) => {
    fake();
    page = openPage();
    await act(async () => {});
    act(start);
    expect(working()).toEqual([true]);
    act(() => page!.fk.event("stream.complete", { turn_id: "t5", text: "x", aborted: false }));
    expect(working()).toEqual([true, false]);
    expect(beating()).toBe(false);
  });

  it("the unread dot goes on for a reply that completes while the panel is hidden, off when it shows", async () => {
    page = openPage();
    await sendOne();
    act(() => page!.fk.emit("node:panel", "hidden"));
    act(() => page!.fk.event("stream.complete", { turn_id: "t1", text: "done", aborted: false }));
    expect(bound(page.fk, "SetUnread")).toEqual([[true]]);
    act(() => page!.fk.emit("node:panel", "shown"));
    expect(bound(page.fk, "SetUnread")).toEqual([[true], [false]]);
  });

  it("leaves no timer and no call waiting when idle", async () => {
    fake();
    page = openPage({ turns: [turnOf("t1"), turnOf("t2")] });
    for (let i = 0; i < 5; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(200)));
    expect(page.fk.unanswered().map((l) => l.method)).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    expect(working()).toEqual([]);
  });
});

describe("Beside the status line", () => {
  it.each<[string, Parameters<typeof statusOf>[0], string[]]>([
    ["connected, own Companion", {}, []],
    ["away", { droplet: { state: "away" } }, ["Messages wait, up to 3"]],
    ["the shared Companion", { droplet: { cloud: true } }, ["Shared Companion: hands and the workbench need your own"]],
    ["in the introduction", { droplet: { companion_mode: { mode: "intro", exchanges: 3, of: 10 } } }, ["Getting to know you: 3 of 10"]],
    ["awake after it", { droplet: { companion_mode: { mode: "awake" } } }, []],
    [
      "away, shared and new at once",
      { droplet: { state: "away", cloud: true, companion_mode: { mode: "intro", exchanges: 0, of: 10 } } },
      ["Messages wait, up to 3", "Shared Companion: hands and the workbench need your own", "Getting to know you: 0 of 10"],
    ],
    ["signed out", { auth: { state: "signed_out" }, droplet: { state: "away", cloud: true } }, []],
  ])("%s", async (_name, over, want) => {
    page = openPage({ status: statusOf(over), window: "rooms" });
    await waitFor(() => expect(lines(page!.fk, "status.get").length).toBeGreaterThan(0));
    await settle();
    expect(Array.from(document.querySelectorAll(".status-extra")).map((e) => e.textContent)).toEqual(want);
  });
});

describe("What the hands did", () => {
  it("each finished hand leaves one line, the last three shown", async () => {
    page = openPage();
    await settle();
    expect(screen.queryByRole("list", { name: "What your Companion's hands did" })).toBeNull();
    const done = [
      { card_id: "c1", tool: "laptop_files_write", outcome: "ok" },
      { card_id: "c2", tool: "laptop_files_write", outcome: "failed" },
      { card_id: "c3", tool: "laptop_files_write", outcome: "ok" },
      { card_id: "c4", tool: "laptop_files_write", outcome: "ok" },
    ];
    for (const d of done) act(() => page!.fk.event("hands.done", d));
    const shown = screen.getByRole("list", { name: "What your Companion's hands did" });
    expect([...shown.querySelectorAll("li")].map((li) => li.getAttribute("data-card-id"))).toEqual(["c2", "c3", "c4"]);
    expect(shown.textContent).toContain("Didn't finish");
  });

  it.each<[string, (p: NonNullable<typeof page>) => Promise<void>]>([
    [
      "a new chat",
      async (p) => {
        p.fk.answer("chat.new", {});
        fireEvent.click(screen.getByRole("button", { name: "New chat" }));
        fireEvent.click(screen.getByRole("button", { name: "Start new" }));
        await settle();
      },
    ],
    [
      "the link's return",
      async (p) => {
        act(() => p.fk.emit("node:link", "down"));
        act(() => p.fk.emit("node:link", "up"));
        await settle();
      },
    ],
  ])("the done lines go with %s", async (_name, act_) => {
    page = openPage();
    await settle();
    act(() => page!.fk.event("hands.done", { card_id: "c1", tool: "laptop_files_write", outcome: "ok" }));
    expect(screen.getByRole("list", { name: "What your Companion's hands did" })).toBeTruthy();
    await act_(page);
    await waitFor(() => expect(screen.queryByRole("list", { name: "What your Companion's hands did" })).toBeNull());
  });
});
