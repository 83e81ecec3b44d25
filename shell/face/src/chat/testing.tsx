// What the conversation's tests share: a page with the fake kit, the link up, the stores listening
// and the conversation shown, and turns as the daemon writes them.
import { cleanup, render } from "@testing-library/preact";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import type { Feature, Status, Turn } from "../contract.gen";
import { setPageWindow, type WindowName } from "../client/route";
import { resetChatForTests } from "../stores/chat";
import { status } from "../stores/status";
import { startStores } from "../stores/index";
import { resetBless } from "../ui/bless";
import { Conversation, resetConversationForTests } from "./Conversation";
import { resetComposerForTests } from "./Composer";
import { resetHeartbeatForTests } from "./heartbeat";
import { chosenLane } from "./lanes";
import { stopSessionForTests } from "./session";
import { clearAttached } from "./uploads";

export function statusOf(over: Partial<Omit<Status, "droplet">> & { droplet?: Partial<Status["droplet"]> } = {}): Status {
  const { droplet, ...rest } = over;
  return {
    contract: "0.2.3",
    daemon_version: "0.1.0",
    build: "test",
    network: "online",
    auth: { state: "signed_in", atom: { id: "7", name: "Asha" } },
    presence: { panel_visible: true, asleep: false, declared: "active" },
    talk: { state: "idle", mode: "sarvam" },
    speak: { state: "idle", read_aloud: false },
    drafts_pending: 0,
    queued: 0,
    ...rest,
    droplet: { state: "connected", secure: true, ...droplet },
  } as Status;
}

export function turnOf(id: string, over: Partial<Turn> = {}): Turn {
  return {
    turn_id: id,
    origin: "node",
    via: "typed",
    user_text: `question ${id}`,
    reply_text: `answer ${id}`,
    state: "complete",
    started_at: "2026-01-01T00:00:00Z",
    tools: [],
    ...over,
  };
}

export interface Page {
  fk: FakeKit;
  stop: () => void;
}

export interface PageOpts {
  turns?: Turn[];
  more?: boolean;
  status?: Status;
  features?: Feature[];
  window?: WindowName;
  /** Leave chat.history unanswered (the test answers it). */
  holdHistory?: boolean;
}

/** A page showing the conversation, the link up and history answered. */
export function openPage(o: PageOpts = {}): Page {
  const fk = installFakeKit();
  resetBless();
  const s = o.status ?? statusOf();
  fk.always("status.get", s);
  fk.always("node.info", {
    contract: "0.2.3",
    daemon: { version: "0.1.0", build: "test", platform: "linux" },
    features: o.features ?? ["chat"],
    status: s,
  });
  fk.always("hands.list", { state: { paused: false, link_secure: true, hands_on: true }, grants: [], permissions: [], cards: [] });
  fk.always("drafts.list", { drafts: [] });
  if (!o.holdHistory) fk.always("chat.history", { turns: o.turns ?? [], more: o.more ?? false });
  const w = o.window ?? "panel";
  setPageWindow(w);
  const stops = [startStores(), startClient()];
  fk.emit("node:link", "up");
  render(<Conversation window={w} />);
  return { fk, stop: () => stops.forEach((s) => s()) };
}

export function closePage(p: Page): void {
  cleanup();
  p.stop();
  stopSessionForTests();
  resetClientForTests();
  resetChatForTests();
  resetComposerForTests();
  resetConversationForTests();
  resetHeartbeatForTests();
  clearAttached();
  chosenLane.value = null;
  status.value = null;
  p.fk.uninstall();
}

export const lines = (fk: FakeKit, method: string) => fk.lines.filter((l) => l.method === method).map((l) => l.params);
export const bound = (fk: FakeKit, name: string) => fk.calls.filter((c) => c.method === name).map((c) => c.args);
