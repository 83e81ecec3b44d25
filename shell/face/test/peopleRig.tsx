// Shared set-up of the People and Spaces tests: the fake page runtime, the client up, fake timers,
// the rooms window, and records of threads and messages to build cases from.
import { act, cleanup } from "@testing-library/preact";
import { vi } from "vitest";
import { resetClientForTests } from "../src/client/client";
import type { ChatMessage, ChatThread } from "../src/contract.gen";
import type { WindowName } from "../src/client/route";
import { spaces } from "../src/people/channels";
import { resetDraftsForTests } from "../src/people/Composer";
import { dm, online } from "../src/people/dm";
import { resetMediaForTests } from "../src/people/media";
import { resetAvatarsForTests } from "../src/people/avatars";
import * as hands from "../src/stores/hands";
import * as node from "../src/stores/node";
import type { FakeKit } from "./fakeKit";
import { fakePageTime, startPage } from "./pageRig";

export const NOW = Date.parse("2026-01-01T12:00:00Z");

export const BO = { atom_id: "atom-bo", name: "Bo" };
export const ME = { atom_id: "atom-me", name: "Ann" };

export function thread(over: Partial<ChatThread> = {}): ChatThread {
  return {
    thread_id: "t-bo",
    scope: "dm",
    peer: BO,
    preview: "hello",
    last_at: "2026-01-01T11:00:00Z",
    unread: 0,
    muted: false,
    ...over,
  };
}

export function space(over: Partial<ChatThread> = {}): ChatThread {
  return {
    thread_id: "c-hike",
    scope: "channel",
    channel: { name: "Hiking", members: 5, epoch: 3 },
    preview: "see you",
    last_at: "2026-01-01T11:00:00Z",
    unread: 0,
    muted: false,
    ...over,
  };
}

let n = 0;
export function msg(over: Partial<ChatMessage> = {}): ChatMessage {
  n += 1;
  return {
    message_id: `m${n}`,
    thread_id: "t-bo",
    scope: "dm",
    from: BO,
    from_me: false,
    at: `2026-01-01T10:${String(n % 60).padStart(2, "0")}:00Z`,
    kind: "text",
    text: `message ${n}`,
    status: "delivered",
    decrypt: "ok",
    ...over,
  };
}

export interface PeopleRig {
  fk: FakeKit;
  sent: (method: string) => Array<{ id: string; params: Record<string, unknown> }>;
  arms: () => Array<Record<string, unknown>>;
  disarms: () => unknown[][];
  flush: () => Promise<void>;
  wait: (ms: number) => Promise<void>;
  done: () => void;
}

export function peopleRig(window: WindowName = "rooms", features: string[] = ["dm", "channels", "media", "avatars", "hands"]): PeopleRig {
  fakePageTime(NOW);
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  const { fk, stop } = startPage(window);
  dm.reset();
  spaces.reset();
  online.value = new Set();
  resetMediaForTests();
  resetAvatarsForTests();
  resetDraftsForTests();
  hands.grants.value = [];
  node.info.value = { features } as never;
  const bound = (name: string) => fk.calls.filter((c) => c.method === name);
  return {
    fk,
    sent: (method) => fk.lines.filter((l) => l.method === method),
    arms: () => bound("ArmBless").map((c) => JSON.parse(String(c.args[0])) as Record<string, unknown>),
    disarms: () => bound("DisarmBless").map((c) => c.args),
    flush: () => act(async () => void (await vi.advanceTimersByTimeAsync(0))),
    wait: (ms) => act(async () => void (await vi.advanceTimersByTimeAsync(ms))),
    done: () => {
      cleanup();
      dm.reset();
      spaces.reset();
      stop();
      resetClientForTests();
      fk.uninstall();
      vi.restoreAllMocks();
      vi.useRealTimers();
    },
  };
}
