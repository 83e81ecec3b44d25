import { fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BO, msg, peopleRig, space, type PeopleRig } from "../../test/peopleRig";
import type { ChatMessage } from "../contract.gen";
import { spaces } from "../people/channels";
import { askedThread } from "../stores/peopleBadge";
import { ROOMS } from "./registry";
import SpacesRoom from "./spaces";

let r: PeopleRig;

beforeEach(() => {
  r = peopleRig();
  askedThread.value = null;
});
afterEach(() => r.done());

const inSpace = (over: Partial<ChatMessage> = {}) => msg({ thread_id: "c-hike", scope: "channel", ...over });

async function openHike(messages: ChatMessage[]) {
  r.fk.always("channels.list", {
    channels: [space({ channel: { name: "Hiking", members: 5, epoch: 3, faces: [BO, { atom_id: "atom-cy", name: "Cy", avatar_v: "v1" }] } })],
  });
  r.fk.always("avatar.get", { v: "v1", mime: "image/png", data: btoa("png"), width: 1, height: 1 });
  render(<SpacesRoom window="rooms" />);
  await r.flush();
  r.fk.answer("channels.history", { messages, more: false });
  fireEvent.click(screen.getByRole("button", { name: /^Hiking,/ }));
  await r.flush();
}

describe("the Spaces room", () => {
  it('is the rooms window\'s room "spaces"', () => {
    expect(ROOMS.find((d) => d.id === "spaces")).toMatchObject({ windows: ["rooms"], title: "room.spaces" });
  });

  it("lists Spaces with members, faces and portraits, reads a Space and offers nothing that changes one", async () => {
    await openHike([inSpace({ text: "hello all" })]);
    expect(r.sent("channels.list")).toHaveLength(1);
    expect(screen.getAllByText("5 members").length).toBeGreaterThan(0);
    expect(r.sent("avatar.get").map((l) => l.params)).toEqual([{ who: "atom", id: "atom-cy" }]);
    expect(r.sent("channels.history")[0]?.params).toEqual({ channel_id: "c-hike", limit: 50 });
    expect(screen.getByText("hello all")).toBeTruthy();
    // The sender's name is drawn in a Space (and not in a one-to-one thread).
    expect(document.querySelector(".pp-from bdi")?.textContent).toBe("Bo");
    const words = [...document.querySelectorAll("button")].map((b) => b.textContent ?? "");
    expect(words.filter((w) => /create|new space|add member|remove|invite|rotate|key/i.test(w))).toEqual([]);
    expect(r.sent("notify.viewing")).toHaveLength(0);
  });

  type Step = [string, unknown];
  it.each<[string, Step[], string[]]>([
    [
      "a message arrives, then the same again",
      [
        ["channel.received", { channel_id: "c-hike", message: inSpace({ message_id: "n1", text: "new", at: "2026-01-01T11:30:00Z" }) }],
        ["channel.received", { channel_id: "c-hike", message: inSpace({ message_id: "n1", text: "new", at: "2026-01-01T11:30:00Z" }) }],
      ],
      ["m-a:first", "n1:new"],
    ],
    [
      "an edit with its message",
      [["channel.updated", { channel_id: "c-hike", message_id: "m-a", change: "edited", message: inSpace({ message_id: "m-a", text: "first!", edited: true, at: "2026-01-01T09:00:00Z" }) }]],
      ["m-a:first!"],
    ],
    [
      "another Space's message moves only its row",
      [["channel.received", { channel_id: "c-other", message: inSpace({ thread_id: "c-other", message_id: "o1" }) }]],
      ["m-a:first"],
    ],
  ])("%s", async (_n, steps, want) => {
    await openHike([inSpace({ message_id: "m-a", text: "first", at: "2026-01-01T09:00:00Z" })]);
    for (const [name, data] of steps) {
      r.fk.event(name, data);
      await r.flush();
    }
    expect(spaces.msgs.value.map((m) => `${m.message_id}:${m.text ?? ""}`)).toEqual(want);
  });

  it("a message from another Space that is not listed brings the list in again", async () => {
    await openHike([]);
    r.fk.event("channel.received", { channel_id: "c-new", message: inSpace({ thread_id: "c-new" }) });
    await r.flush();
    expect(r.sent("channels.list")).toHaveLength(2);
  });

  it("typing: one, two, and three or more people", async () => {
    await openHike([inSpace({ from: { atom_id: "atom-cy", name: "Cy" } }), inSpace({ from: { atom_id: "atom-di", name: "Di" } }), inSpace({ from: { atom_id: "atom-ed", name: "Ed" } })]);
    const typing = (peer_id: string) => r.fk.event("channel.typing", { channel_id: "c-hike", peer_id, on: true });
    typing("atom-cy");
    await r.flush();
    expect(document.querySelector(".pp-typing")?.textContent).toBe("Cy is typing…");
    typing("atom-di");
    await r.flush();
    expect(document.querySelector(".pp-typing")?.textContent).toBe("Cy and Di are typing…");
    typing("atom-ed");
    await r.flush();
    expect(document.querySelector(".pp-typing")?.textContent).toBe("Cy and 2 others are typing…");
    await r.wait(8_000);
    expect(document.querySelector(".pp-typing")?.textContent).toBe("");
  });

  it("a sealed message names the Space's key; a send in a moved Space says so and keeps the text", async () => {
    await openHike([inSpace({ decrypt: "key_missing", text: undefined } as never)]);
    expect(screen.getByText("This message was sealed with a Space key this computer doesn't have yet.")).toBeTruthy();
    r.fk.fail("channels.send", { reason: "key_mismatch" });
    const box = screen.getByRole("textbox", { name: "Message Hiking" }) as HTMLTextAreaElement;
    fireEvent.input(box, { target: { value: "anyone?" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await r.flush();
    expect(r.sent("channels.send")[0]?.params).toMatchObject({ channel_id: "c-hike", text: "anyone?" });
    expect(screen.getByRole("alert").textContent).toBe("This Space moved to a key this computer doesn't have yet.");
    expect(box.value).toBe("anyone?");
  });

  it("links, reactions and mute go through the channel methods", async () => {
    r.fk.always("channels.link.open", {});
    r.fk.always("channels.react", {});
    await openHike([inSpace({ message_id: "L", text: "map: https://maps.example/route" })]);
    fireEvent.click(document.querySelector(".pp-text a")!, { detail: 1 });
    await r.flush();
    expect(r.sent("channels.link.open")[0]?.params).toEqual({
      channel_id: "c-hike",
      message_id: "L",
      url: "https://maps.example/route",
      click: { kind: "click" },
    });
    fireEvent.click(screen.getByRole("button", { name: /^React to Bo's message at / }));
    fireEvent.click(screen.getByRole("button", { name: "React with ❤️" }));
    await r.flush();
    expect(r.sent("channels.react")[0]?.params).toEqual({ message_id: "L", emoji: "❤️", on: true });
    r.fk.answer("channels.thread.set", { thread: space({ muted: true }) });
    fireEvent.click(within(document.querySelector(".pp-thread-head") as HTMLElement).getByRole("button", { name: "Mute" }));
    await r.flush();
    expect(r.sent("channels.thread.set")[0]?.params).toEqual({ thread_id: "c-hike", muted: true });
    expect(within(screen.getByRole("list", { name: "Your Spaces" })).getByText("Muted")).toBeTruthy();
  });

  it("the member sheet lists names and the key epoch; Message starts the People thread and opens it", async () => {
    await openHike([]);
    r.fk.answer("channels.members", { members: [BO, { atom_id: "atom-x", name: "<b>X</b>" }], epoch: 7 });
    fireEvent.click(screen.getByRole("button", { name: "Members" }));
    await r.flush();
    expect(r.sent("channels.members")[0]?.params).toEqual({ channel_id: "c-hike" });
    const sheet = screen.getByRole("dialog", { name: "Members of Hiking" });
    expect(within(sheet).getByText("Key epoch 7")).toBeTruthy();
    expect(sheet.querySelector("b")).toBeNull();
    // Each person's button reads what it is named, the name isolated in it.
    const each = within(sheet).getAllByRole("button", { name: /^Message / });
    expect(each.map((b) => b.textContent)).toEqual(["Message Bo", "Message <b>X</b>"]);
    expect(each.every((b) => !b.hasAttribute("aria-label") && b.querySelector("bdi") !== null)).toBe(true);
    r.fk.answer("dm.thread.start", { thread: { thread_id: "t-bo", scope: "dm", peer: BO, unread: 0, muted: false } });
    r.fk.answer("room.open", { window_id: "w", room: "exchanges" });
    fireEvent.click(within(sheet).getByRole("button", { name: "Message Bo" }));
    await r.flush();
    await r.flush();
    expect(r.sent("dm.thread.start")[0]?.params).toEqual({ peer_id: BO.atom_id });
    expect(r.sent("room.open")[0]?.params).toEqual({ room: "exchanges", params: { thread_id: "t-bo" } });
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toContainEqual(["exchanges"]);
    expect(askedThread.value).toEqual({ thread_id: "t-bo" });
  });

  it("search goes to channels.search, and a hit opens its Space at the message", async () => {
    await openHike([inSpace({ message_id: "new", at: "2026-01-01T11:00:00Z" })]);
    spaces.closeThread();
    await r.flush();
    fireEvent.click(screen.getByRole("button", { name: "Search messages" }));
    fireEvent.input(screen.getByRole("searchbox", { name: "Search messages" }), { target: { value: "map" } });
    fireEvent.submit(screen.getByRole("search"));
    await r.flush();
    expect(r.sent("channels.search")[0]?.params).toEqual({ query: "map", limit: 50 });
    const hit = inSpace({ message_id: "found", text: "the map", at: "2026-01-01T10:00:00Z" });
    r.fk.answer("channels.search", { hits: [{ message: hit }], more: false });
    await r.flush();
    r.fk.answer("channels.history", { messages: [hit, inSpace({ message_id: "new", at: "2026-01-01T11:00:00Z" })], more: false });
    fireEvent.click(within(screen.getByRole("list", { name: "Messages found" })).getByRole("button"));
    await r.flush();
    expect(r.sent("channels.history").at(-1)?.params).toEqual({ channel_id: "c-hike", limit: 50 });
    expect(spaces.focus.value?.id).toBe("found");
  });

  it("a locked key refuses the list with the room's sentence", async () => {
    r.fk.fail("channels.list", { reason: "key_locked" });
    render(<SpacesRoom window="rooms" />);
    await r.flush();
    expect(screen.getByRole("alert").textContent).toBe(
      "Your account key is locked on this computer. Unlock it to read and send messages.",
    );
  });
});
