import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BO, msg, peopleRig, thread, type PeopleRig } from "../../test/peopleRig";
import { FaceError } from "../client/errors";
import type { ChatMessage } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { Panel } from "../frames/Panel";
import { dm } from "../people/dm";
import { rowWords } from "../people/Message";
import { attached, canAttach, upload } from "../people/media";
import { refusal, previewWords } from "../people/words";
import { replyThread } from "../people/ReplySheet";
import * as node from "../stores/node";
import PeopleRoom from "./exchanges";
import { badge, countUnread, setFromRoom } from "../stores/peopleBadge";
import { ROOMS } from "./registry";

let r: PeopleRig;

beforeEach(() => {
  r = peopleRig();
});
afterEach(() => {
  r.done();
  vi.unstubAllGlobals();
});

/** The room with one list and Bo's thread open on `messages`. */
async function openBo(messages: ChatMessage[], more = false) {
  r.fk.always("dm.threads.list", { threads: [thread()], more: false });
  r.fk.always("dm.presence", { online: [] });
  r.fk.always("notify.viewing", {});
  render(<PeopleRoom window="rooms" />);
  await r.flush();
  r.fk.answer("dm.history", { messages, more });
  fireEvent.click(screen.getByRole("button", { name: /^Bo,/ }));
  await r.flush();
}

/** The window as one too narrow for the list beside the thread. */
function narrowWindow(): void {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} }));
}

function rows(): string[] {
  return dm.msgs.value.map((m) => `${m.message_id}:${m.text ?? ""}:${m.status}`);
}

describe("the People room", () => {
  it('is the rooms window\'s room "exchanges" with a badge', () => {
    const def = ROOMS.find((d) => d.id === "exchanges");
    expect(def).toMatchObject({ windows: ["rooms"], title: "room.exchanges" });
    expect(def?.badge).toBeTypeOf("function");
    setFromRoom([thread({ unread: 3 }), thread({ thread_id: "t2", unread: 4, muted: true }), thread({ thread_id: "t3", unread: 2 })]);
    expect(badge()).toBe("5");
    setFromRoom([thread({ unread: 150 })]);
    expect(badge()).toBe("99+");
    setFromRoom([thread({ unread: 0 })]);
    expect(badge()).toBeNull();
    setFromRoom(null);
    expect(countUnread([])).toBe(0);
  });

  it.each([
    ["image/jpeg", true],
    ["image/png", true],
    ["image/gif", true],
    ["image/webp", true],
    ["IMAGE/PNG", true],
    ["image/svg+xml", false],
    ["text/html", false],
    ["image/bmp", false],
    ["", false],
  ])("a photo of type %j is drawn: %s", async (mime, drawn) => {
    r.fk.always("dm.threads.list", { threads: [thread({ peer: { ...BO, avatar_v: "v9" } })], more: false });
    r.fk.always("dm.presence", { online: [] });
    r.fk.always("avatar.get", { v: "v9", mime, data: btoa("pic"), width: 1, height: 1 });
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    await r.flush();
    expect(r.sent("avatar.get").map((l) => l.params)).toEqual([{ who: "atom", id: BO.atom_id }]);
    const img = document.querySelector(".pp-avatar img");
    expect(img !== null).toBe(drawn);
    if (img) expect(img.getAttribute("src")).toBe(`data:${mime.toLowerCase()};base64,${btoa("pic")}`);
  });

  it("a photo whose data is not base64 is not drawn", async () => {
    r.fk.always("dm.threads.list", { threads: [thread({ peer: { ...BO, avatar_v: "v9" } })], more: false });
    r.fk.always("dm.presence", { online: [] });
    r.fk.always("avatar.get", { v: "v9", mime: "image/png", data: 'x" onerror="alert(1)', width: 1, height: 1 });
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    await r.flush();
    expect(document.querySelector(".pp-avatar img")).toBeNull();
  });

  it("lists threads pinned first with preview words, unread, muted, blocked and who is online", async () => {
    r.fk.always("dm.threads.list", {
      threads: [
        thread(),
        thread({ thread_id: "t-cy", peer: { atom_id: "atom-cy", name: "Cy" }, preview: "", preview_kind: "image", preview_count: 2, unread: 4, muted: true, last_at: "2026-01-01T11:30:00Z" }),
        thread({ thread_id: "t-di", peer: { atom_id: "atom-di", name: "Di" }, pinned: true, blocked: true, last_at: "2026-01-01T09:00:00Z", preview_mine: true }),
      ],
      more: true,
    });
    r.fk.always("dm.presence", { online: ["atom-bo"] });
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    expect(r.sent("dm.threads.list")[0]?.params).toEqual({ limit: 30 });
    const list = screen.getByRole("list", { name: "Conversations" });
    const names = [...list.querySelectorAll(".pp-name")].map((b) => b.textContent);
    expect(names).toEqual(["Di", "Cy", "Bo"]);
    expect(within(list).getByText("2 photos")).toBeTruthy();
    expect(within(list).getByText("You: hello")).toBeTruthy();
    expect(within(list).getByText("Muted")).toBeTruthy();
    expect(within(list).getByText("Blocked")).toBeTruthy();
    // A screen reader hears each row whole: the name, the unread count, the time and the preview.
    expect(within(list).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Di, 9:00 AM: You: hello",
      "Cy, 4 unread, 11:30 AM: 2 photos",
      "Bo, 11:00 AM: hello",
    ]);
    expect(within(list).getAllByRole("img", { name: "Online" })).toHaveLength(1);
    r.fk.event("dm.presence", { online: ["atom-cy", "atom-di"] });
    await r.flush();
    expect(within(list).getAllByRole("img", { name: "Online" })).toHaveLength(2);
    // The next page asks from the oldest row's time.
    r.fk.answer("dm.threads.list", { threads: [], more: false });
    fireEvent.click(screen.getByRole("button", { name: "Show older conversations" }));
    await r.flush();
  });

  it.each([
    ["image", { preview_kind: "image" }, "Photo"],
    ["two photos", { preview_kind: "image", preview_count: 2 }, "2 photos"],
    ["voice", { preview_kind: "voice" }, "Voice message"],
    ["poll", { preview_kind: "poll" }, "Poll"],
    ["missed call", { preview_kind: "call", preview_call: { result: "missed", media: "audio" } }, "Missed call"],
    ["share", { preview_kind: "share", preview_share: { kind: "movie", n: 3 } }, "Shared 3 films"],
    ["text from a Space member", { scope: "channel", preview: "hi", preview_from: "Bo" }, "Bo: hi"],
  ] as const)("a row's preview for %s", (_n, over, want) => {
    expect(previewWords(thread({ preview: "", ...over } as never))).toBe(want);
  });
});

describe("the dm store, event by event", () => {
  type Step = (rr: PeopleRig) => Promise<void> | void;
  const echo = (client_id: string, text: string): Step => (rr) =>
    rr.fk.event("dm.echo", { client_id, message: msg({ message_id: "m-sent", from: { atom_id: "atom-me", name: "Ann" }, from_me: true, text, status: "sent", client_id, at: "2026-01-01T11:59:00Z" }) });

  it.each<[string, Step[], string[]]>([
    [
      "the echo before the send's reply",
      [
        async (rr) => {
          const cid = String(rr.sent("dm.send")[0]?.params["client_id"]);
          await echo(cid, "hi Bo")(rr);
          await rr.flush();
          rr.fk.answer("dm.send", { client_id: cid, message_id: "m-sent", state: "sent" });
        },
      ],
      ["m0:first:delivered", "m-sent:hi Bo:sent"],
    ],
    [
      "the echo after the send's reply",
      [
        async (rr) => {
          const cid = String(rr.sent("dm.send")[0]?.params["client_id"]);
          rr.fk.answer("dm.send", { client_id: cid, message_id: "m-sent", state: "sending" });
          await rr.flush();
          await echo(cid, "hi Bo")(rr);
        },
      ],
      ["m0:first:delivered", "m-sent:hi Bo:sent"],
    ],
    [
      "a repeated message id",
      [
        (rr) => rr.fk.answer("dm.send", { client_id: String(rr.sent("dm.send")[0]?.params["client_id"]), state: "sent" }),
        (rr) => rr.fk.event("dm.received", { thread_id: "t-bo", message: msg({ message_id: "m9", text: "twice", at: "2026-01-01T11:58:00Z" }) }),
        (rr) => rr.fk.event("dm.received", { thread_id: "t-bo", message: msg({ message_id: "m9", text: "twice", at: "2026-01-01T11:58:00Z" }) }),
      ],
      ["m0:first:delivered", "m9:twice:delivered", "pending-*:hi Bo:sent"],
    ],
  ])("%s", async (_name, steps, want) => {
    await openBo([msg({ message_id: "m0", text: "first", at: "2026-01-01T09:00:00Z" })]);
    fireEvent.input(screen.getByRole("textbox", { name: "Message Bo" }), { target: { value: "hi Bo" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Message Bo" }), { key: "Enter" });
    await r.flush();
    expect(dm.msgs.value.at(-1)).toMatchObject({ text: "hi Bo", status: "sending", pending: true });
    for (const s of steps) {
      await s(r);
      await r.flush();
    }
    expect(rows().map((x) => x.replace(/^pending-[0-9a-f]{24}/, "pending-*"))).toEqual(want);
    const cid = String(r.sent("dm.send")[0]?.params["client_id"]);
    expect(cid).toMatch(/^[0-9a-f]{24}$/);
    expect(r.sent("dm.send")[0]?.params).toEqual({ thread_id: "t-bo", client_id: cid, text: "hi Bo" });
    // The box emptied once the daemon took the message.
    expect((screen.getByRole("textbox", { name: "Message Bo" }) as HTMLTextAreaElement).value).toBe("");
  });

  it.each([
    ["edited", { text: "changed", edited: true }, "changed"],
    ["deleted", { deleted: true, text: undefined }, "Message deleted"],
    ["reaction", { reactions: [{ emoji: "👍", count: 2, mine: true }] }, "👍 2"],
    ["status", { status: "read", from_me: true }, "Read"],
  ] as const)("dm.updated %s with its message replaces the row", async (change, over, words) => {
    const m = msg({ message_id: "m1", text: "orig" });
    await openBo([m]);
    const next = { ...m, ...over } as ChatMessage;
    if ("deleted" in over) delete next.text;
    r.fk.event("dm.updated", { thread_id: "t-bo", message_id: "m1", change, message: next });
    await r.flush();
    expect(dm.msgs.value).toHaveLength(1);
    expect(screen.getByRole("list", { name: "Messages with Bo" }).textContent).toContain(words);
    expect(r.sent("dm.history")).toHaveLength(1);
  });

  it("dm.updated without a message re-reads only that message's page, and only while it is shown", async () => {
    const a = msg({ message_id: "a", at: "2026-01-01T09:00:00Z" });
    const b = msg({ message_id: "b", at: "2026-01-01T09:10:00Z" });
    await openBo([a, b]);
    r.fk.event("dm.updated", { thread_id: "t-bo", message_id: "a", change: "poll" });
    await r.flush();
    expect(r.sent("dm.history").at(-1)?.params).toEqual({ thread_id: "t-bo", limit: 50, before: b.at });
    r.fk.answer("dm.history", { messages: [{ ...a, text: "re-read" }], more: false });
    await r.flush();
    expect(dm.msgs.value.map((m) => m.text)).toEqual(["re-read", b.text]);
    // Not on screen: nothing to read.
    r.fk.event("dm.updated", { thread_id: "t-bo", message_id: "zz", change: "reaction" });
    r.fk.event("dm.updated", { thread_id: "t-other", message_id: "q", change: "edited" });
    await r.flush();
    expect(r.sent("dm.history")).toHaveLength(2);
    expect(r.sent("dm.threads.list")).toHaveLength(2);
  });

  it("pages that answer out of order end in time order, each message once", async () => {
    const late = msg({ message_id: "late", at: "2026-01-01T11:00:00Z" });
    await openBo([late], true);
    // Two older pages asked; the second answers first.
    void dm.older();
    await r.flush();
    const early = msg({ message_id: "early", at: "2026-01-01T08:00:00Z" });
    const mid = msg({ message_id: "mid", at: "2026-01-01T09:00:00Z" });
    r.fk.answer("dm.history", { messages: [mid, early], more: true });
    await r.flush();
    r.fk.event("dm.received", { thread_id: "t-bo", message: mid });
    await r.flush();
    expect(dm.msgs.value.map((m) => m.message_id)).toEqual(["early", "mid", "late"]);
  });

  it("a thread not listed is brought in by one list read", async () => {
    await openBo([]);
    const before = r.sent("dm.threads.list").length;
    r.fk.event("dm.received", { thread_id: "t-new", message: msg({ thread_id: "t-new", from: { atom_id: "atom-eve", name: "Eve" } }) });
    r.fk.event("dm.received", { thread_id: "t-new", message: msg({ thread_id: "t-new", from: { atom_id: "atom-eve", name: "Eve" } }) });
    await r.flush();
    expect(r.sent("dm.threads.list")).toHaveLength(before + 1);
  });

  it("a message to another thread moves its row up and counts it unread", async () => {
    r.fk.always("dm.threads.list", {
      threads: [thread(), thread({ thread_id: "t-cy", peer: { atom_id: "atom-cy", name: "Cy" }, last_at: "2026-01-01T08:00:00Z" })],
      more: false,
    });
    r.fk.always("dm.presence", { online: [] });
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    r.fk.event("dm.received", { thread_id: "t-cy", message: msg({ thread_id: "t-cy", kind: "voice", text: undefined, at: "2026-01-01T11:50:00Z" } as never) });
    await r.flush();
    const list = screen.getByRole("list", { name: "Conversations" });
    expect([...list.querySelectorAll(".pp-name")].map((b) => b.textContent)).toEqual(["Cy", "Bo"]);
    expect(within(list).getByText("Voice message")).toBeTruthy();
    expect(badge()).toBe("1");
  });

  it("locked, then unlocked: sealed rows say so, and open once the key is back", async () => {
    const sealed = msg({ message_id: "s1", decrypt: "key_missing", text: undefined } as never);
    await openBo([sealed]);
    expect(screen.getByText("Unlock your account key to read this message.")).toBeTruthy();
    r.fk.answer("dm.threads.list", { threads: [thread()], more: false });
    r.fk.answer("dm.history", { messages: [{ ...sealed, decrypt: "ok", text: "now readable" }], more: false });
    r.fk.event("key.changed", { key: { state: "unlocked", has_context_key: true } });
    await r.flush();
    expect(screen.getByText("now readable")).toBeTruthy();
  });

  it("a locked key refuses the list with People's own sentence", async () => {
    r.fk.fail("dm.threads.list", { reason: "key_locked" });
    r.fk.always("dm.presence", { online: [] });
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    expect(screen.getByRole("alert").textContent).toBe(
      "Your account key is locked on this computer. Unlock it to read and send messages.",
    );
  });

  it("says which thread is viewed on open, switch and close", async () => {
    r.fk.always("dm.threads.list", { threads: [thread(), thread({ thread_id: "t-cy", peer: { atom_id: "atom-cy", name: "Cy" } })], more: false });
    r.fk.always("dm.presence", { online: [] });
    r.fk.always("dm.history", { messages: [], more: false });
    r.fk.always("notify.viewing", {});
    // A window too narrow for both columns: the open thread has its way back to the list.
    narrowWindow();
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: /^Bo,/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Cy,/ }));
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Back to the list" }));
    await r.flush();
    expect(r.sent("notify.viewing").map((l) => l.params)).toEqual([
      { window_id: "rooms", thread_id: "t-bo" },
      { window_id: "rooms", thread_id: "t-cy" },
      { window_id: "rooms" },
    ]);
    expect(r.sent("dm.history")[0]?.params).toEqual({ thread_id: "t-bo", limit: 50 });
  });

  it("a navigation to a thread (a notice, a Space's member) opens it when the room shows", async () => {
    const { subscribe } = await import("../stores/peopleBadge");
    const off = subscribe();
    r.fk.event("room.navigate", { room: "exchanges", params: { thread_id: "t-bo" }, source: "notification" });
    off();
    r.fk.always("dm.history", { messages: [msg({ text: "opened from afar" })], more: false });
    await openBo([]);
    expect(r.sent("dm.history")[0]?.params).toEqual({ thread_id: "t-bo", limit: 50 });
    expect(screen.getByText("opened from afar")).toBeTruthy();
  });

  it.each([
    ["busy", "Bo is busy."],
    ["declined", "Bo declined the call."],
    ["missed", "Bo didn't answer."],
    ["hangup", "The call with Bo ended."],
  ])("a call that ended (%s) is a line in the thread", async (reason, words) => {
    await openBo([]);
    r.fk.event("call.state", { call_id: "c1", state: "ended", role: "caller", peer: BO, media: "audio", since: "2026-01-01T12:00:00Z", reason });
    r.fk.event("call.state", { call_id: "c2", state: "ended", role: "caller", peer: { atom_id: "atom-zz", name: "Zed" }, media: "audio", since: "2026-01-01T12:00:00Z", reason: "busy" });
    await r.flush();
    expect(document.querySelector(".pp-thread .pp-system")?.textContent).toBe(words);
  });

  it("typing: on at the first key, again every 5 s, off after 6 s idle; the peer's fades after 8 s", async () => {
    r.fk.always("dm.typing", {});
    await openBo([]);
    const box = screen.getByRole("textbox", { name: "Message Bo" });
    fireEvent.input(box, { target: { value: "h" } });
    await r.wait(4_000);
    fireEvent.input(box, { target: { value: "he" } });
    await r.wait(4_000);
    fireEvent.input(box, { target: { value: "hel" } });
    await r.wait(6_000);
    expect(r.sent("dm.typing").map((l) => l.params["on"])).toEqual([true, true, true, false]);
    r.fk.event("dm.typing", { thread_id: "t-bo", peer_id: BO.atom_id, on: true });
    await r.flush();
    expect(screen.getByText("Bo is typing…")).toBeTruthy();
    await r.wait(8_000);
    expect(screen.queryByText("Bo is typing…")).toBeNull();
  });

  it("a search hit opens its thread at the message, paging back", async () => {
    await openBo([msg({ message_id: "new" })], true);
    dm.closeThread();
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Search messages" }));
    fireEvent.click(screen.getByRole("button", { name: "Links" }));
    await r.flush();
    expect(r.sent("dm.search")[0]?.params).toEqual({ kind: "link", limit: 50 });
    const hit = msg({ message_id: "old", text: "see https://example.org", at: "2026-01-01T01:00:00Z" });
    r.fk.answer("dm.search", { hits: [{ message: hit }], more: false });
    await r.flush();
    r.fk.answer("dm.history", { messages: [msg({ message_id: "new", at: "2026-01-01T11:00:00Z" })], more: true });
    r.fk.answer("dm.history", { messages: [msg({ message_id: "mid", at: "2026-01-01T05:00:00Z" })], more: true });
    r.fk.answer("dm.history", { messages: [hit], more: true });
    fireEvent.click(within(screen.getByRole("list", { name: "Messages found" })).getByRole("button"));
    await r.flush();
    await r.flush();
    expect(dm.focus.value?.id).toBe("old");
    expect(r.sent("dm.history")).toHaveLength(4);
    // Opened again from the list, the thread opens at its newest, not at the old hit.
    dm.closeThread();
    await r.flush();
    r.fk.answer("dm.history", { messages: [msg({ message_id: "new", at: "2026-01-01T11:00:00Z" })], more: true });
    fireEvent.click(screen.getByRole("button", { name: /^Bo,/ }));
    await r.flush();
    expect(dm.focus.value).toBeNull();
  });
});

describe("a message by kind", () => {
  const peer = { atom_id: "a", name: "Bo" };
  it.each<[string, Partial<ChatMessage>, string]>([
    ["text", { text: "hi" }, "hi"],
    ["image", { kind: "image", text: undefined, media: [{ media_id: "x", kind: "image", mime: "image/jpeg", size: 1 }] } as never, "Photo"],
    ["album", { kind: "image", text: undefined, media: [1, 2, 3].map((i) => ({ media_id: `x${i}`, kind: "image", mime: "image/png", size: 1 })) } as never, "3 photos"],
    ["gif", { kind: "gif", text: undefined } as never, "GIF"],
    ["video", { kind: "video", text: undefined } as never, "Video"],
    ["voice", { kind: "voice", text: undefined } as never, "Voice message"],
    ["file", { kind: "file", text: undefined } as never, "File"],
    ["poll", { kind: "poll", text: undefined } as never, "Poll"],
    ["shared thought", { kind: "shared_thought", from: peer }, "A thought from Bo"],
    ["system", { kind: "system", text: "Bo joined" }, "Bo joined"],
    ["missed call", { kind: "call", text: undefined, call: { result: "missed", media: "audio" } } as never, "Missed call"],
    ["video call", { kind: "call", text: undefined, call: { result: "ended", media: "video", duration_s: 720 } } as never, "Video call · 12 min"],
    ["unanswered own call", { kind: "call", from_me: true, text: undefined, call: { result: "timeout", media: "audio" } } as never, "No answer"],
    ["share", { kind: "share", text: undefined, share: { kind: "movie", items: [{ title: "A" }, { title: "B" }, { title: "C" }] } } as never, "Bo shared 3 films"],
    ["unknown", { kind: "unknown", text: undefined } as never, "A message this version can't show"],
    ["decrypt failed", { decrypt: "failed", text: undefined } as never, "This message couldn't be opened here."],
    ["key missing", { decrypt: "key_missing", text: undefined } as never, "Unlock your account key to read this message."],
    ["deleted", { deleted: true, text: undefined } as never, "Message deleted"],
  ])("%s", (_n, over, want) => {
    expect(rowWords(msg(over), "dm")).toBe(want);
  });

  it("in a Space, a missing key names the Space's key", () => {
    expect(rowWords(msg({ scope: "channel", decrypt: "key_missing", text: undefined } as never), "channel")).toBe(
      "This message was sealed with a Space key this computer doesn't have yet.",
    );
  });

  it("draws status, edited, quote, reactions and a long text folded", async () => {
    await openBo([
      msg({ message_id: "q", text: "x".repeat(20_000), reply_to: { message_id: "p", preview: "earlier", from_name: "Bo" } }),
      msg({ message_id: "o", from_me: true, from: { atom_id: "me", name: "Ann" }, text: "mine", status: "read", edited: true, reactions: [{ emoji: "❤️", count: 2, mine: true }] }),
    ]);
    const list = screen.getByRole("list", { name: "Messages with Bo" });
    expect(list.querySelector(".pp-quote")?.textContent).toBe("Bo earlier");
    expect(within(list).getByText("(edited)")).toBeTruthy();
    expect(within(list).getByText("· Read", { exact: false })).toBeTruthy();
    expect(list.querySelector("[data-mine]")?.textContent).toBe("❤️ 2");
    expect(list.querySelector(".pp-text.folded")).toBeTruthy();
    fireEvent.click(within(list).getByRole("button", { name: "Show more" }));
    expect(list.querySelector(".pp-text.folded")).toBeNull();
  });
});

describe("the thread's lines", () => {
  const local = (daysBack: number, h: number, m: number) => {
    const d = new Date();
    d.setDate(d.getDate() - daysBack);
    d.setHours(h, m, 0, 0);
    return d.toISOString();
  };

  it("a line over each day's first message and over the first unread; the set size counts messages", async () => {
    r.fk.always("dm.threads.list", { threads: [thread({ unread: 2 })], more: false });
    r.fk.always("dm.presence", { online: [] });
    r.fk.always("notify.viewing", {});
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    r.fk.answer("dm.history", {
      messages: [
        msg({ message_id: "a", text: "Where are you?", at: local(1, 9, 5) }),
        msg({ message_id: "b", text: "Here", from_me: true, from: { atom_id: "me", name: "Ann" }, at: local(1, 14, 20) }),
        msg({ message_id: "c", text: "Lunch?", at: local(0, 0, 30) }),
        msg({ message_id: "d", text: "At one", at: local(0, 0, 31) }),
      ],
      more: false,
    });
    fireEvent.click(screen.getByRole("button", { name: /^Bo,/ }));
    await r.flush();
    const list = screen.getByRole("list", { name: "Messages with Bo" });
    const lines = within(list)
      .getAllByRole("separator")
      .map((e) => e.getAttribute("aria-label"));
    expect(lines).toEqual(["Yesterday", "Today", "New messages"]);
    const items = within(list).getAllByRole("listitem");
    expect(items.map((e) => e.getAttribute("aria-setsize"))).toEqual(["4", "4", "4", "4"]);
    expect(items.map((e) => e.getAttribute("aria-posinset"))).toEqual(["1", "2", "3", "4"]);
    // The clock as the locale writes it, with no leading zero.
    const clock = new Date(local(1, 9, 5)).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
    expect(items[0]?.querySelector("time")?.textContent).toBe(clock);
    expect(clock).not.toMatch(/^0/);
  });

  it("a message arriving while older ones are read offers the newest, with a count", async () => {
    await openBo(Array.from({ length: 60 }, (_, i) => msg({ message_id: `m${i}`, text: `n${i}`, at: local(1, 10, i) })));
    const list = screen.getByRole("list", { name: "Messages with Bo" });
    // jsdom has no layout: a view scrolled up is one whose offset lies short of its rows' end.
    Object.defineProperty(list, "clientHeight", { configurable: true, get: () => 400 });
    list.scrollTop = 0;
    fireEvent.scroll(list);
    for (const id of ["n1", "n2"])
      r.fk.event("dm.received", { thread_id: "t-bo", message: msg({ message_id: id, text: id, at: new Date().toISOString() }) });
    await r.flush();
    expect(screen.getByRole("button", { name: "Jump to the newest 2 new" })).toBeTruthy();
  });
});

describe("refusals", () => {
  const problem = (reason: string, args?: Record<string, unknown>) => new FaceError("problem", "x", args ? { reason, args } : { reason });
  it.each([
    ["key_locked", "Your account key is locked on this computer. Unlock it to read and send messages."],
    ["no_key", "This computer doesn't hold your account key yet."],
    ["key_mismatch", "This Space moved to a key this computer doesn't have yet."],
    ["blocked", "You can't message this person."],
    ["offline", "Quivlets Node can't reach the cloud right now. Nothing was sent."],
    ["grant_required", "Choose a folder you shared for saving."],
    ["gesture_required", "Hold the button until the ring fills; a click approves nothing."],
    ["insecure_link", "This room needs the encrypted link to your Companion, and it isn't up."],
    ["too_large", "That is too large to send."],
    ["link_not_allowed", "That link can't be opened from here."],
    ["rate_limited", "Too many at once. Wait a moment, then try again."],
    ["disk_full", "The disk is full. Nothing was saved."],
    ["held_required", "This needs a long hold. Hold the button until the ring fills."],
    ["phone_update_needed", "Your phone needs an app update for this."],
    ["needs_companion", "This needs your Companion, and it isn't connected."],
    ["file_moved", "That file has moved or is gone."],
    ["not_saved_here", "That file isn't saved on this computer."],
  ])("%s", (reason, want) => {
    expect(refusal(problem(reason))).toBe(want);
  });
  it("api_error carries its status", () => {
    expect(refusal(problem("api_error", { status: 503 }))).toBe("Your Companion answered 503.");
  });
});

describe("text from others stays text", () => {
  const evil = '<b>bold</b><img src=x onerror="alert(1)"> javascript:alert(1) \u202Eevil';
  it("in names, previews and messages: only text nodes, names isolated, no element from the text", async () => {
    r.fk.always("dm.threads.list", { threads: [thread({ peer: { atom_id: "atom-x", name: evil }, preview: evil })], more: false });
    r.fk.always("dm.presence", { online: [] });
    r.fk.always("notify.viewing", {});
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    r.fk.answer("dm.history", { messages: [msg({ from: { atom_id: "atom-x", name: evil }, text: evil, reply_to: { message_id: "z", preview: evil, from_name: evil } })], more: false });
    fireEvent.click(screen.getByRole("button", { name: (n) => n.startsWith(evil + ",") }));
    await r.flush();
    const room = document.querySelector(".pp-room")!;
    expect(room.querySelectorAll("b, img, script, [onerror]")).toHaveLength(0);
    expect(room.querySelectorAll("a")).toHaveLength(0);
    expect([...room.querySelectorAll("bdi")].filter((b) => b.textContent === evil).length).toBeGreaterThanOrEqual(2);
    expect(room.querySelector(".pp-text")?.textContent).toBe(evil);
  });

  it("a drawn link's click sends dm.link.open with the exact text drawn, and Enter says key", async () => {
    r.fk.always("dm.link.open", {});
    await openBo([msg({ message_id: "L", text: "look: https://example.org/a_(b)?q=1. and http://x.test, not ftp://y or javascript:z" })]);
    const links = [...document.querySelectorAll<HTMLAnchorElement>(".pp-text a")];
    expect(links.map((a) => a.textContent)).toEqual(["https://example.org/a_(b)?q=1", "http://x.test"]);
    fireEvent.click(links[0]!, { detail: 1 });
    fireEvent.click(links[1]!, { detail: 0 });
    await r.flush();
    expect(r.sent("dm.link.open").map((l) => l.params)).toEqual([
      { thread_id: "t-bo", message_id: "L", url: "https://example.org/a_(b)?q=1", click: { kind: "click" } },
      { thread_id: "t-bo", message_id: "L", url: "http://x.test", click: { kind: "key" } },
    ]);
  });
});

describe("sending and the link", () => {
  it("link down: refused at once, the text stays, the row offers Try again with the same client id", async () => {
    await openBo([]);
    r.fk.emit("node:link", "down");
    await r.flush();
    const box = screen.getByRole("textbox", { name: "Message Bo" }) as HTMLTextAreaElement;
    fireEvent.input(box, { target: { value: "still here" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("dm.send")).toHaveLength(0);
    expect(box.value).toBe("still here");
    expect(screen.getByText("· Not sent", { exact: false })).toBeTruthy();
    const cid = dm.msgs.value[0]?.client_id;
    r.fk.emit("node:link", "up");
    r.fk.always("dm.threads.list", { threads: [thread()], more: false });
    r.fk.always("dm.history", { messages: [], more: false });
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await r.flush();
    expect(r.sent("dm.send").map((l) => l.params["client_id"])).toEqual([cid]);
    // The rise read the list, the thread and presence again.
    expect(r.sent("dm.presence").length).toBeGreaterThanOrEqual(2);
  });

  it.each([
    ["blocked", "You can't message this person."],
    ["offline", "Quivlets Node can't reach the cloud right now. Nothing was sent."],
  ])("a refused send (%s) keeps the text and says why", async (reason, words) => {
    await openBo([]);
    r.fk.fail("dm.send", { reason });
    const box = screen.getByRole("textbox", { name: "Message Bo" }) as HTMLTextAreaElement;
    fireEvent.input(box, { target: { value: "hello" } });
    fireEvent.submit(box.closest("form")!);
    await r.flush();
    expect(box.value).toBe("hello");
    expect(screen.getByRole("alert").textContent).toBe(words);
    expect(dm.msgs.value[0]?.status).toBe("failed");
  });

  it("actions: reply, react, edit, delete for me and for everyone after asking", async () => {
    r.fk.always("dm.react", {});
    r.fk.always("dm.delete", {});
    const own = msg({ message_id: "own", from_me: true, from: { atom_id: "me", name: "Ann" }, text: "typo", status: "sent", at: "2026-01-01T10:30:00Z" });
    const theirs = msg({ message_id: "their", text: "question?", at: "2026-01-01T10:20:00Z" });
    await openBo([theirs, own]);
    const menuTheirs = screen.getByRole("button", { name: "Actions for Bo's message at 10:20 AM" });
    const menuOwn = screen.getByRole("button", { name: "Actions for your message at 10:30 AM" });
    fireEvent.click(menuTheirs);
    fireEvent.click(screen.getByRole("button", { name: "React" }));
    fireEvent.click(screen.getByRole("button", { name: "React with 👍" }));
    await r.flush();
    expect(r.sent("dm.react")[0]?.params).toEqual({ message_id: "their", emoji: "👍", on: true });
    fireEvent.click(screen.getByRole("button", { name: "Reply to Bo's message at 10:20 AM" }));
    expect(screen.getByText("Replying to Bo")).toBeTruthy();
    r.fk.always("dm.send", (p: Record<string, unknown>) => ({ client_id: p["client_id"], state: "sent" }));
    const box = screen.getByRole("textbox", { name: "Message Bo" });
    fireEvent.input(box, { target: { value: "answer" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("dm.send")[0]?.params["reply_to"]).toBe("their");
    fireEvent.click(menuOwn);
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    r.fk.answer("dm.edit", { message: { ...own, text: "fixed", edited: true } });
    const edit = screen.getByRole("textbox", { name: "Message Bo" });
    fireEvent.input(edit, { target: { value: "fixed" } });
    fireEvent.keyDown(edit, { key: "Enter" });
    await r.flush();
    expect(r.sent("dm.edit")[0]?.params).toEqual({ message_id: "own", text: "fixed" });
    expect(screen.getByText("fixed")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete your message at 10:30 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete for everyone" }));
    expect(screen.getByText("Delete this message for Bo too?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await r.flush();
    expect(r.sent("dm.delete")[0]?.params).toEqual({ message_id: "own", scope: "everyone" });
    expect(screen.getByText("Message deleted")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Actions for Bo's message at 10:20 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete for me" }));
    await r.flush();
    expect(r.sent("dm.delete")[1]?.params).toEqual({ message_id: "their", scope: "me" });
    expect(dm.msgs.value.some((m) => m.message_id === "their")).toBe(false);
  });

  it("a poll: vote, take the vote back, a closed poll offers neither; a new poll is sent whole", async () => {
    const poll = { question: "Where?", multiple: false, closed: false, options: [{ option_id: "o1", text: "Hills", votes: 1, mine: false }, { option_id: "o2", text: "Sea", votes: 0, mine: false }] };
    const m = msg({ message_id: "p", kind: "poll", text: undefined, poll, at: "2026-01-01T10:40:00Z" } as never);
    await openBo([m, msg({ message_id: "pc", kind: "poll", text: undefined, poll: { ...poll, question: "Old", closed: true }, at: "2026-01-01T10:10:00Z" } as never)]);
    expect(screen.getByText("Poll closed")).toBeTruthy();
    fireEvent.click(screen.getAllByLabelText("Sea")[1]!);
    r.fk.answer("dm.poll.vote", { message: { ...m, poll: { ...poll, options: [poll.options[0], { ...poll.options[1], votes: 1, mine: true }] } } });
    fireEvent.click(screen.getByRole("button", { name: "Vote" }));
    await r.flush();
    expect(r.sent("dm.poll.vote")[0]?.params).toEqual({ message_id: "p", option_ids: ["o2"] });
    r.fk.answer("dm.poll.vote", { message: m });
    fireEvent.click(screen.getByRole("button", { name: "Take my vote back" }));
    await r.flush();
    expect(r.sent("dm.poll.vote")[1]?.params).toEqual({ message_id: "p", option_ids: [] });
    r.fk.always("dm.send", (p: Record<string, unknown>) => ({ client_id: p["client_id"], state: "sent" }));
    fireEvent.click(screen.getByRole("button", { name: "New poll" }));
    fireEvent.input(screen.getByLabelText("Question"), { target: { value: "When?" } });
    fireEvent.input(screen.getByLabelText("Option 1"), { target: { value: "Now" } });
    fireEvent.input(screen.getByLabelText("Option 2"), { target: { value: "Later" } });
    fireEvent.click(screen.getByLabelText("Allow several answers"));
    fireEvent.click(screen.getByRole("button", { name: "Send the poll" }));
    await r.flush();
    expect(r.sent("dm.send")[0]?.params["poll"]).toEqual({ question: "When?", options: ["Now", "Later"], multiple: true });
  });

  it("receipts: each peer message once, at most 200 a call, invalid_state dropped quietly", async () => {
    const many = Array.from({ length: 250 }, (_, i) => msg({ message_id: `r${i}`, at: `2026-01-01T0${Math.floor(i / 60) % 10}:${String(i % 60).padStart(2, "0")}:00Z` }));
    await openBo(many);
    r.fk.fail("dm.read", { reason: "invalid_state" });
    r.fk.always("dm.read", {});
    for (const m of dm.msgs.value) dm.markSeen(m);
    for (const m of dm.msgs.value) dm.markSeen(m);
    dm.markSeen({ ...many[0]!, message_id: "mine", from_me: true });
    await r.flush();
    const calls = r.sent("dm.read").map((l) => l.params);
    expect(calls.map((p) => (p["message_ids"] as string[]).length)).toEqual([200, 50]);
    expect(calls[0]).toMatchObject({ thread_id: "t-bo", window_id: "rooms" });
    expect(r.fk.logs.filter((l) => l.includes("read refused"))).toEqual([]);
  });
});

describe("read receipts from the screen", () => {
  type Seen = (entries: Array<{ isIntersecting: boolean; intersectionRatio: number }>) => void;
  let observers: Array<{ fn: Seen; nodes: Element[] }> = [];
  beforeEach(() => {
    observers = [];
    (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = class {
      private o: { fn: Seen; nodes: Element[] };
      constructor(fn: Seen) {
        this.o = { fn, nodes: [] };
        observers.push(this.o);
      }
      observe(n: Element) {
        this.o.nodes.push(n);
      }
      unobserve() {}
      disconnect() {
        this.o.nodes = [];
      }
    };
  });
  afterEach(() => {
    delete (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver;
  });
  const show = (id: string, ratio: number) => {
    for (const o of observers)
      if (o.nodes.some((n) => (n as HTMLElement).dataset["message"] === id)) o.fn([{ isIntersecting: ratio > 0, intersectionRatio: ratio }]);
  };

  it.each([
    ["half shown for 500 ms in the focused window", 0.6, 500, true, ["p1"]],
    ["shown too briefly", 0.6, 400, true, []],
    ["less than half shown", 0.3, 1000, true, []],
    ["the window without the focus", 1, 1000, false, []],
  ] as const)("%s", async (_n, ratio, ms, focused, want) => {
    r.fk.always("dm.read", {});
    await openBo([msg({ message_id: "p1" }), msg({ message_id: "own", from_me: true, from: { atom_id: "me", name: "Ann" } })]);
    vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    show("p1", ratio);
    show("own", 1);
    await r.wait(ms);
    const ids = r.sent("dm.read").flatMap((l) => l.params["message_ids"] as string[]);
    expect(ids).toEqual(want);
  });
});

describe("media", () => {
  // A picture's row opened from a media held at once: the Blobs its reading made, in order.
  const openPicture = async (pic: Record<string, unknown>, chunk: number) => {
    const blobs: Blob[] = [];
    URL.createObjectURL = ((b: Blob) => (blobs.push(b), `blob:${blobs.length}`)) as never;
    URL.revokeObjectURL = (() => {}) as never;
    r.fk.always("media.close", {});
    r.fk.answer("media.open", { media: pic, chunk_size: chunk, state: "ready" });
    await openBo([msg({ kind: "image", text: undefined, media: [pic] } as never)]);
    return blobs;
  };
  const blobText = (b: Blob) =>
    new Promise<string>((res) => {
      const fr = new FileReader();
      fr.onload = () => res(String(fr.result));
      fr.readAsText(b);
    });

  it("a received picture is opened, read in chunks into an image, and closed and revoked when it leaves", async () => {
    const created: string[] = [];
    const revoked: string[] = [];
    URL.createObjectURL = ((b: Blob) => (created.push(String(b.size)), `blob:${created.length}`)) as never;
    URL.revokeObjectURL = ((u: string) => void revoked.push(u)) as never;
    r.fk.always("media.close", {});
    const pic = { media_id: "pic1", kind: "image", mime: "image/png", size: 6, width: 10, height: 10 };
    const odd = { media_id: "svg1", kind: "image", mime: "image/svg+xml", size: 6, name: "x.svg" };
    r.fk.answer("media.open", { media: pic, chunk_size: 1024, state: "fetching" });
    const { unmount } = await (async () => {
      await openBo([msg({ kind: "image", text: undefined, media: [pic, odd] } as never)]);
      return { unmount: () => dm.closeThread() };
    })();
    expect(r.sent("media.open").map((l) => l.params["media_id"])).toEqual(["pic1"]);
    r.fk.event("media.state", { media_id: "pic1", state: "ready" });
    await r.flush();
    r.fk.answer("media.read", { data: btoa("abc"), eof: false });
    await r.flush();
    r.fk.answer("media.read", { data: btoa("def"), eof: true });
    await r.flush();
    expect(r.sent("media.read").map((l) => l.params)).toEqual([
      { media_id: "pic1", offset: 0, length: 1024 },
      { media_id: "pic1", offset: 3, length: 1024 },
    ]);
    expect(created).toEqual(["6"]);
    expect(document.querySelectorAll("img.pp-pic")).toHaveLength(1);
    // A type no image may take is a file row.
    expect(screen.getByText("x.svg · 6 B")).toBeTruthy();
    unmount();
    await r.flush();
    expect(revoked).toEqual(["blob:1"]);
    expect(r.sent("media.close").map((l) => l.params["media_id"])).toEqual(["pic1"]);
  });

  it.each([
    ["a picture's bytes", "image/jpeg", 1, null],
    ["bytes no image may take", "text/html", 0, "trail · 3 B"],
  ] as const)("an older phone's photo link of unknown type, read as %s", async (_n, found, imgs, row) => {
    URL.createObjectURL = (() => "blob:legacy") as never;
    URL.revokeObjectURL = (() => {}) as never;
    r.fk.always("media.close", {});
    // Before the daemon has read it, a link's type and size are unknown.
    const link = { media_id: "dm:5020:0", kind: "image", mime: "application/octet-stream", size: 0, size_unknown: true, name: "trail", sealed: "legacy" };
    r.fk.answer("media.open", { media: { ...link, mime: found, size: 3, size_unknown: false }, chunk_size: 1024, state: "ready" });
    r.fk.answer("media.read", { data: btoa("abc"), eof: true });
    await openBo([msg({ kind: "image", text: undefined, media: [link] } as never)]);
    await r.flush();
    await r.flush();
    expect(r.sent("media.open").map((l) => l.params["media_id"])).toEqual(["dm:5020:0"]);
    expect(document.querySelectorAll("img.pp-pic")).toHaveLength(imgs);
    if (row) expect(screen.getByText(row)).toBeTruthy();
  });

  it("a read asked ahead of a chunk whose text misleads its length is dropped, and the chunk after it read from its end", async () => {
    const blobs = await openPicture({ media_id: "pic2", kind: "image", mime: "image/png", size: 9, width: 10, height: 10 }, 1024);
    // A plain chunk: the next read asks from its end at once.
    r.fk.answer("media.read", { data: btoa("abc"), eof: false });
    await r.flush();
    // Line breaks in the text: its length says 6 bytes, it holds 3; the read asked at 6 is dropped.
    r.fk.answer("media.read", { data: btoa("def") + "\n\n\n\n", eof: false });
    await r.flush();
    r.fk.answer("media.read", { data: btoa("XXX"), eof: false });
    await r.flush();
    r.fk.answer("media.read", { data: btoa("ghi"), eof: true });
    await r.flush();
    await r.flush();
    expect(r.sent("media.read").map((l) => l.params["offset"])).toEqual([0, 3, 9, 6]);
    expect(blobs).toHaveLength(1);
    const text = await blobText(blobs[0]!);
    expect(text).toBe("abcdefghi");
    dm.closeThread();
  });

  it("a picture of known size is read with two reads in flight, none past its end", async () => {
    const blobs = await openPicture({ media_id: "pic3", kind: "image", mime: "image/png", size: 10, width: 10, height: 10 }, 4);
    await r.flush();
    const offsets = () => r.sent("media.read").map((l) => l.params["offset"]);
    expect(offsets()).toEqual([0, 4]);
    r.fk.answer("media.read", { data: btoa("abcd"), eof: false });
    await r.flush();
    expect(offsets()).toEqual([0, 4, 8]);
    r.fk.answer("media.read", { data: btoa("efgh"), eof: false });
    await r.flush();
    r.fk.answer("media.read", { data: btoa("ij"), eof: true });
    await r.flush();
    await r.flush();
    expect(offsets()).toEqual([0, 4, 8]);
    expect(blobs).toHaveLength(1);
    const text = await blobText(blobs[0]!);
    expect(text).toBe("abcdefghij");
    dm.closeThread();
  });

  it("the save sheet arms media.save with the media id, shows Saved as, and disarms when closed", async () => {
    URL.createObjectURL = (() => "blob:x") as never;
    URL.revokeObjectURL = (() => {}) as never;
    r.fk.always("hands.list", {
      state: { paused: false, link_secure: true, hands_on: true },
      grants: [{ grant_id: "g-rw", path: "/home/ann/Pictures", mode: "read_write", repo: false, search: false }, { grant_id: "g-r", path: "/srv", mode: "read", repo: false, search: false }],
      permissions: [],
      cards: [],
    });
    const file = { media_id: "f1", kind: "file", mime: "application/pdf", size: 2_400_000, name: "plan.pdf" };
    await openBo([msg({ kind: "file", text: undefined, media: [file] } as never)]);
    expect(screen.getByText("plan.pdf · 2.4 MB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save…" }));
    await r.flush();
    expect(screen.getByLabelText("/home/ann/Pictures")).toBeTruthy();
    expect(screen.queryByLabelText("/srv")).toBeNull();
    const arms = r.arms().filter((a) => a["method"] === "media.save");
    expect(arms.at(-1)).toMatchObject({ window: "rooms", method: "media.save", subject: "f1", shortcut: false });
    r.fk.answer("media.save", { saved: true, name: "plan (1).pdf" });
    fireEvent.keyDown(screen.getByRole("button", { name: "Hold to save" }), { key: "Enter", ctrlKey: true });
    await r.flush();
    expect(r.sent("media.save")[0]?.params).toEqual({ media_id: "f1", grant_id: "g-rw", name: "plan.pdf", gesture: { kind: "shortcut" } });
    expect(screen.getByText("Saved as plan (1).pdf")).toBeTruthy();
    r.fk.always("media.saved.open", { how: "reveal" });
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }), { detail: 1 });
    await r.flush();
    expect(r.sent("media.saved.open")[0]?.params).toEqual({ media_id: "f1", how: "reveal", click: { kind: "click" } });
    expect(r.disarms().some((d) => d[1] === "media.save" && d[2] === "f1")).toBe(true);
  });

  it.each([
    ["the save", "gesture_required", "Hold the button until the ring fills; a click approves nothing."],
    ["the save", "grant_required", "Choose a folder you shared for saving."],
    ["the save", "disk_full", "The disk is full. Nothing was saved."],
    ["Open", "file_moved", "That file has moved or is gone."],
    ["Show in folder", "not_saved_here", "That file isn't saved on this computer."],
    ["Open", "offline", "Quivlets Node can't reach the cloud right now. Nothing was sent."],
  ])("%s refused for %s reads the rooms' sentence, once", async (what, reason, words) => {
    r.fk.always("hands.list", { state: { paused: false, link_secure: true, hands_on: true }, grants: [{ grant_id: "g", path: "/p", mode: "read_write", repo: false, search: false }], permissions: [], cards: [] });
    await openBo([msg({ kind: "file", text: undefined, media: [{ media_id: "f3", kind: "file", mime: "text/plain", size: 3, name: "a.txt" }] } as never)]);
    fireEvent.click(screen.getByRole("button", { name: "Save…" }));
    await r.flush();
    if (what === "the save") r.fk.fail("media.save", { reason });
    else r.fk.answer("media.save", { saved: true, name: "a.txt" });
    fireEvent.keyDown(screen.getByRole("button", { name: "Hold to save" }), { key: "Enter", ctrlKey: true });
    await r.flush();
    if (what !== "the save") {
      r.fk.fail("media.saved.open", { reason });
      fireEvent.click(screen.getByRole("button", { name: what }), { detail: 1 });
      await r.flush();
      expect(r.sent("media.saved.open")).toHaveLength(1);
    }
    // The sheet says it once, in the rooms' words, and nothing else besides ("Saved as" aside).
    const sheet = document.querySelector(".pp-sheet") as HTMLElement;
    const said = within(sheet)
      .getAllByRole("status")
      .map((e) => e.textContent)
      .filter((x) => !x?.startsWith("Saved as"));
    expect(said).toEqual([words]);
  });

  it("a click on Hold to save approves nothing", async () => {
    r.fk.always("hands.list", { state: { paused: false, link_secure: true, hands_on: true }, grants: [{ grant_id: "g", path: "/p", mode: "read_write", repo: false, search: false }], permissions: [], cards: [] });
    await openBo([msg({ kind: "file", text: undefined, media: [{ media_id: "f2", kind: "file", mime: "text/plain", size: 3, name: "a.txt" }] } as never)]);
    fireEvent.click(screen.getByRole("button", { name: "Save…" }));
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Hold to save" }));
    fireEvent.pointerDown(screen.getByRole("button", { name: "Hold to save" }), { button: 0 });
    await r.wait(300);
    fireEvent.pointerUp(screen.getByRole("button", { name: "Hold to save" }));
    await r.wait(1_000);
    expect(r.sent("media.save")).toHaveLength(0);
  });

  it("an 11th file or one over 100 MB is refused before any upload begins; a file goes up a chunk at a time", async () => {
    attached.value = [];
    expect(canAttach([{ size: 100 * 1024 * 1024 + 1 }])).toBe(false);
    expect(canAttach(Array.from({ length: 11 }, () => ({ size: 1 })))).toBe(false);
    expect(canAttach(Array.from({ length: 10 }, () => ({ size: 1 })))).toBe(true);
    await openBo([]);
    const input = document.querySelector<HTMLInputElement>('input[type="file"]')!;
    const big = new File(["x"], "big.bin");
    Object.defineProperty(big, "size", { value: 200 * 1024 * 1024 });
    fireEvent.change(input, { target: { files: [big] } });
    await r.flush();
    expect(screen.getByRole("alert").textContent).toBe("Files up to 100 MB can be sent, ten at a time.");
    expect(r.sent("media.upload.begin")).toHaveLength(0);
    r.fk.answer("media.upload.begin", { upload_id: "u1", chunk_size: 1024 });
    r.fk.always("media.upload.chunk", (p: Record<string, unknown>) => ({ received: Number(p["offset"]) + 1024 }));
    r.fk.answer("media.upload.end", { media: { media_id: "sent-1", kind: "image", mime: "image/png", size: 2500 } });
    const id = await (async () => {
      const p = upload(new File([new Uint8Array(2500)], "pic.png", { type: "image/png" }), "pic.png");
      for (let i = 0; i < 10; i++) await r.flush();
      return p;
    })();
    expect(id).toBe("sent-1");
    expect(r.sent("media.upload.begin")[0]?.params).toEqual({ kind: "image", mime: "image/png", size: 2500, name: "pic.png" });
    expect(r.sent("media.upload.chunk").map((l) => l.params["offset"])).toEqual([0, 1024, 2048]);
  });
});

describe("a voice message", () => {
  function answerUpload() {
    r.fk.answer("media.upload.begin", { upload_id: "up-v", chunk_size: 1024 });
    r.fk.always("media.upload.chunk", (p: Record<string, unknown>) => ({ received: Number(p["offset"]) + 4 }));
    r.fk.answer("media.upload.end", { media: { media_id: "voice-1", kind: "voice", mime: "audio/ogg", size: 4 } });
  }
  const bound = (name: string) => r.fk.calls.filter((c) => c.method === name);

  it("Record, then Recording… with Stop recording and Cancel; stopping attaches it as kind voice and Send sends it", async () => {
    r.fk.bound("VoiceNoteStart", () => "ok");
    r.fk.bound("VoiceNoteStop", () => JSON.stringify({ mime: "audio/ogg", data: btoa("OggS"), ms: 1200 }));
    answerUpload();
    await openBo([]);
    fireEvent.click(screen.getByRole("button", { name: "Record a voice message" }));
    await r.flush();
    expect(screen.getByText("Recording…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Record a voice message" })).toBeNull();
    expect(screen.getByRole("button", { name: "Cancel the recording" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop recording" }));
    for (let i = 0; i < 6; i++) await r.flush();
    expect(r.sent("media.upload.begin")[0]?.params).toEqual({ kind: "voice", mime: "audio/ogg", size: 4, name: "Voice message" });
    // Stopping attached it; nothing was sent yet.
    expect(screen.getByText("Voice message ready")).toBeTruthy();
    expect(r.sent("dm.send")).toHaveLength(0);
    expect(screen.queryByText("Recording…")).toBeNull();
    r.fk.answer("dm.send", { thread_id: "t-bo", client_id: "x", state: "sent" });
    fireEvent.submit((screen.getByRole("textbox", { name: "Message Bo" }) as HTMLTextAreaElement).closest("form")!);
    await r.flush();
    expect(r.sent("dm.send")[0]?.params["media_ids"]).toEqual(["voice-1"]);
    expect(bound("VoiceNoteCancel")).toHaveLength(0);
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel the recording" }))],
    ["leaving the thread", () => fireEvent.click(screen.getByRole("button", { name: /^Cy,/ }))],
    ["leaving the room", () => cleanup()],
  ])("%s throws the recording away and the microphone is let go", async (_what, leave) => {
    r.fk.always("dm.threads.list", { threads: [thread(), thread({ thread_id: "t-cy", peer: { atom_id: "atom-cy", name: "Cy" } })], more: false });
    r.fk.always("dm.presence", { online: [] });
    r.fk.always("dm.history", { messages: [], more: false });
    r.fk.always("notify.viewing", {});
    r.fk.bound("VoiceNoteStart", () => "ok");
    render(<PeopleRoom window="rooms" />);
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: /^Bo,/ }));
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Record a voice message" }));
    await r.flush();
    expect(screen.getByText("Recording…")).toBeTruthy();
    leave();
    await r.flush();
    expect(bound("VoiceNoteCancel")).toHaveLength(1);
    expect(bound("VoiceNoteStop")).toHaveLength(0);
    expect(r.sent("media.upload.begin")).toHaveLength(0);
    // The recording is off wherever the box shows next.
    if (!screen.queryByRole("textbox", { name: /^Message / })) {
      render(<PeopleRoom window="rooms" />);
      await r.flush();
      fireEvent.click(screen.getByRole("button", { name: /^Bo,/ }));
      await r.flush();
    }
    expect(screen.queryByText("Recording…")).toBeNull();
    expect(screen.getByRole("button", { name: "Record a voice message" })).toBeTruthy();
  });

  it("a microphone that opens after the person left is let go at once", async () => {
    let opened: (w: string) => void = () => {};
    r.fk.bound("VoiceNoteStart", () => new Promise<string>((res) => (opened = res)));
    await openBo([]);
    fireEvent.click(screen.getByRole("button", { name: "Record a voice message" }));
    await r.flush();
    cleanup();
    opened("ok");
    await r.flush();
    expect(bound("VoiceNoteCancel")).toHaveLength(1);
  });
});

describe("the reply sheet in the panel", () => {
  it("a message notice opens it with the last five; the reply goes as notify.reply; Open in People navigates", async () => {
    r.fk.always("chat.history", { turns: [], more: false });
    replyThread.value = null;
    render(<Panel />);
    await r.flush();
    r.fk.answer("dm.history", { messages: [msg({ text: "<i>are you there?</i>" }), msg({ from_me: true, from: { atom_id: "me", name: "Ann" }, text: "yes" })], more: true });
    r.fk.emit("node:notify-open", { notify_id: "n1", where: "panel", target: { thread_id: "t-bo" } });
    await r.flush();
    await r.flush();
    expect(r.sent("dm.history")[0]?.params).toEqual({ thread_id: "t-bo", limit: 5 });
    const sheet = screen.getByRole("dialog", { name: "Reply to Bo" });
    expect(within(sheet).getByText("<i>are you there?</i>", { exact: false })).toBeTruthy();
    expect(sheet.querySelector("i")).toBeNull();
    r.fk.answer("notify.reply", { client_id: "c", state: "sent" });
    const box = within(sheet).getByRole("textbox", { name: "Reply to Bo" });
    fireEvent.input(box, { target: { value: "on my way" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("notify.reply")[0]?.params).toEqual({ thread_id: "t-bo", text: "on my way" });
    expect(within(sheet).getByText("Sent")).toBeTruthy();
    r.fk.answer("room.open", { window_id: "w", room: "exchanges" });
    fireEvent.click(within(sheet).getByRole("button", { name: "Open in People" }));
    await r.flush();
    expect(r.sent("room.open")[0]?.params).toEqual({ room: "exchanges", params: { thread_id: "t-bo" } });
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toContainEqual(["exchanges"]);
    // A notice for the panel without a thread, or for elsewhere, opens no sheet.
    r.fk.emit("node:notify-open", { notify_id: "n2", where: "os", target: { thread_id: "t-bo" } });
    await r.flush();
    expect(screen.queryByRole("dialog", { name: /Reply to/ })).toBeNull();
  });
});

describe("the thread's Call", () => {
  it.each<[string, string, CopyKey]>([
    [
      "this computer lacks GStreamer's WebRTC parts",
      "bridge: Calls need GStreamer's WebRTC parts (gstreamer1.0-plugins-bad, gstreamer1.0-nice).",
      "callv.no_webrtc",
    ],
    ["the app takes no call to place from here", "bridge: not a call to place", "callv.cant_start"],
  ])("refused because %s, says why in the conversation", async (_n, refusal, key) => {
    node.info.value = { features: ["dm", "channels", "media", "avatars", "hands", "calls"] } as never;
    r.fk.bound("StartCall", () => {
      throw new Error(refusal);
    });
    await openBo([msg({})]);
    fireEvent.click(screen.getByRole("button", { name: "Call Bo" }));
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "StartCall").map((c) => c.args)).toEqual([["atom-bo", "audio", "Bo"]]);
    expect(screen.getByText(t(key))).toBeTruthy();
    expect(r.sent("call.place")).toEqual([]);
  });
});
