// A thread's rows and header as a screen reader and a narrow or wide window meet them: every row and
// every control named apart, the name in the header whole when it fits and in its tooltip when cut,
// and a chosen picture waiting as a chip with its thumbnail.
import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BO, ME, msg, peopleRig, thread, type PeopleRig } from "../../test/peopleRig";
import type { ChatMessage, ChatThread } from "../contract.gen";
import { attached, upload } from "./media";
import PeopleRoom from "../rooms/exchanges";

let r: PeopleRig;
beforeEach(() => void (r = peopleRig()));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  attached.value = [];
  r.done();
});

function windowWide(wide: boolean): void {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: wide, media: q, addEventListener() {}, removeEventListener() {} }));
}

async function open(th: ChatThread, messages: ChatMessage[]) {
  r.fk.always("dm.threads.list", { threads: [th], more: false });
  r.fk.always("dm.presence", { online: [] });
  r.fk.always("notify.viewing", {});
  render(<PeopleRoom window="rooms" />);
  await r.flush();
  r.fk.answer("dm.history", { messages, more: false });
  fireEvent.click(within(screen.getByRole("list", { name: "Conversations" })).getAllByRole("button")[0]!);
  await r.flush();
}

const messages = () => screen.getByRole("list", { name: /^Messages with / });

describe("a thread's rows", () => {
  const long = "Where are you? ".repeat(20).trim();
  it.each<[string, ChatMessage[], string[]]>([
    [
      "two of Bo's and one of the person's own, minutes apart",
      [
        msg({ message_id: "a", text: "Where are you?", at: "2026-01-01T10:20:00Z" }),
        msg({ message_id: "b", text: "Still at the station", at: "2026-01-01T10:21:00Z" }),
        msg({ message_id: "c", from_me: true, from: ME, text: "On my way", status: "sent", at: "2026-01-01T10:22:00Z" }),
      ],
      ["Bo, 10:20 AM: Where are you?", "Bo, 10:21 AM: Still at the station", "You, 10:22 AM: On my way"],
    ],
    [
      "a long text, a photo and a deleted one",
      [
        msg({ message_id: "d", text: long, at: "2026-01-01T10:20:00Z" }),
        msg({ message_id: "e", kind: "image", text: undefined, media: [{ media_id: "m1", kind: "image", mime: "image/jpeg", size: 10 }], at: "2026-01-01T10:25:00Z" } as never),
        msg({ message_id: "f", deleted: true, text: undefined, at: "2026-01-01T10:30:00Z" } as never),
      ],
      [
        `Bo, 10:20 AM: ${long.slice(0, 74)}…`,
        "Bo, 10:25 AM: Photo",
        "Bo, 10:30 AM: Message deleted",
      ],
    ],
  ])("%s: each row by sender, time and first words; each control with its message", async (_n, ms, names) => {
    await open(thread(), ms);
    const rows = within(messages()).getAllByRole("article");
    expect(rows.map((a) => a.getAttribute("aria-label"))).toEqual(names);
    // A row takes the focus, so Tab reaches it and then its actions.
    for (const a of rows) expect(a.tabIndex).toBe(0);
    const acts = [...messages().querySelectorAll<HTMLElement>(".pp-actions button")];
    const controls = acts.map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(new Set(controls).size).toBe(controls.length);
    for (const c of controls) expect(c).toMatch(/ message at \d+:\d\d [AP]M$/);
    // The words of each control are its tooltip.
    const tips = acts.map((b) => b.getAttribute("title"));
    expect(new Set(tips)).toEqual(new Set(["React", "Reply", "Delete", "Actions", ...(ms.some((m) => m.from_me) ? ["Edit"] : [])]));
  });

  it("Escape closes a row's menu and gives the focus back to what opened it; the reaction stays a chip", async () => {
    await open(thread(), [msg({ message_id: "a", text: "Where are you?", reactions: [{ emoji: "👍", count: 2, mine: false }], at: "2026-01-01T10:20:00Z" })]);
    const more = screen.getByRole("button", { name: "Actions for Bo's message at 10:20 AM" });
    act(() => more.focus());
    fireEvent.click(more);
    expect(more.getAttribute("aria-expanded")).toBe("true");
    const menu = screen.getByRole("group", { name: "Actions for Bo's message at 10:20 AM" });
    const reply = within(menu).getByRole("button", { name: "Reply" });
    act(() => reply.focus());
    fireEvent.keyDown(reply, { key: "Escape" });
    expect(screen.queryByRole("group", { name: "Actions for Bo's message at 10:20 AM" })).toBeNull();
    expect(document.activeElement).toBe(more);
    expect(within(screen.getByRole("list", { name: "Reactions" })).getByText("👍 2")).toBeTruthy();
  });
});

describe("the thread's header", () => {
  // The layout is faked: the name's box reports the width its text needs and the width it has.
  function layout(needs: number, has: number): void {
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("pp-thread-name") ? needs : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("pp-thread-name") ? has : 0;
    });
  }

  const rtl = "\u05D3\u05E0\u05D9\u05D0\u05DC \u05DB\u05D4\u05DF";
  const zwj = "Ann 👩‍👩‍👧‍👦";
  const markup = '<img src=x onerror="alert(1)">';
  it.each<[string, string, number, number, boolean]>([
    ["a 24-character name that fits", "Alexandra Montgomery-Fox", 228, 300, false],
    ["a 200-character name", "Bartholomew ".repeat(17).slice(0, 200), 1900, 300, true],
    ["a right-to-left name", rtl, 80, 300, false],
    ["an emoji family", zwj, 60, 300, false],
    ["markup in a name, cut", markup + " ".repeat(3) + "x".repeat(60), 600, 300, true],
  ])("%s: whole in its heading, in its tooltip only when cut; Call, Mute and Pin named", async (_n, name, needs, has, cut) => {
    windowWide(true);
    layout(needs, has);
    r.fk.always("node.info", { features: ["dm", "channels", "media", "avatars", "calls"] });
    await open(thread({ peer: { ...BO, name } }), []);
    const head = document.querySelector(".pp-thread-head") as HTMLElement;
    const h = within(head).getByRole("heading");
    expect(h.textContent).toBe(name);
    expect(h.getAttribute("title")).toBe(cut ? name : null);
    expect(head.querySelector("img[src=x]")).toBeNull();
    // Icons with their words in tooltips; the name of each for a screen reader.
    const mute = within(head).getByRole("button", { name: "Mute" });
    expect(mute.getAttribute("title")).toBe("Mute");
    expect(within(head).getByRole("button", { name: "Pin" }).getAttribute("title")).toBe("Pin");
    // The list is beside the thread: no way back to it.
    expect(within(head).queryByRole("button", { name: "Back to the list" })).toBeNull();
  });

  it.each<[string, boolean]>([
    ["wide enough for both columns", true],
    ["too narrow for both", false],
  ])("a window %s: the way back to the list shows only when the list is not beside the thread", async (_n, wide) => {
    windowWide(wide);
    await open(thread(), []);
    const room = document.querySelector(".pp-room") as HTMLElement;
    expect(!!screen.queryByRole("button", { name: "Back to the list" })).toBe(!wide);
    expect(room.classList.contains("pp-one-thread")).toBe(!wide);
    if (wide) return;
    fireEvent.click(screen.getByRole("button", { name: "Back to the list" }));
    await r.flush();
    expect(room.classList.contains("pp-one-thread")).toBe(false);
    expect(room.classList.contains("pp-one")).toBe(true);
  });
});

describe("a picture waiting in the composer", () => {
  it.each<[string, string, boolean]>([
    ["a photo", "image/jpeg", true],
    ["a GIF", "image/gif", true],
    ["a document", "application/pdf", false],
  ])("%s: a chip with its name, a thumbnail from its own blob address when a picture, and a remove button", async (_n, type, thumb) => {
    const made: string[] = [];
    const revoked: string[] = [];
    Object.defineProperty(URL, "createObjectURL", { configurable: true, value: vi.fn(() => (made.push(`blob:face/${made.length}`), made.at(-1))) });
    Object.defineProperty(URL, "revokeObjectURL", { configurable: true, value: vi.fn((u: string) => revoked.push(u)) });
    await open(thread(), []);
    r.fk.always("media.upload.begin", { upload_id: "u1", chunk_size: 1024 });
    r.fk.always("media.upload.chunk", {});
    r.fk.always("media.upload.end", { media_id: "m1" });
    const file = new File([new Uint8Array([1, 2, 3])], "trail.jpg", { type });
    // Removed before it was sent: the upload stops (its refusal is the composer's to say).
    const sending = upload(file, "trail.jpg").catch(() => null);
    await r.flush();
    const chip = screen.getByRole("button", { name: "Remove trail.jpg" }).closest("li") as HTMLElement;
    expect(chip.textContent).toContain("trail.jpg");
    const img = chip.querySelector("img.pp-thumb");
    expect(img?.getAttribute("src") ?? null).toBe(thumb ? "blob:face/0" : null);
    fireEvent.click(screen.getByRole("button", { name: "Remove trail.jpg" }));
    await r.flush();
    expect(screen.queryByRole("button", { name: "Remove trail.jpg" })).toBeNull();
    // The blob address is given back once the chip is gone.
    expect(revoked).toEqual(thumb ? ["blob:face/0"] : []);
    await sending;
  });
});
