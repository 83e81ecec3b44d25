// Shared set-up of the hands tests: the fake page runtime, the client up, the stores listening,
// fake timers and a button box the press book takes.
import type { FakeKit } from "./fakeKit";
import { fakePageTime, pageRigBase, startPage } from "./pageRig";
import type { HandsCard, WbApproval } from "../src/contract.gen";
import type { WindowName } from "../src/client/route";
import * as hands from "../src/stores/hands";
import * as node from "../src/stores/node";
import * as prompts from "../src/stores/prompts";

export const NOW = Date.parse("2026-01-01T00:00:00Z");
export const DIGEST = "0123456789abcdef".repeat(4);

export function card(over: Partial<HandsCard> = {}): HandsCard {
  return {
    card_id: "card-1",
    kind: "single",
    tool: "laptop_files_write",
    class: "write",
    delete_class: false,
    held_required: false,
    tainted: false,
    copy_key: "node.hands.card.file_write_new",
    args: { size: "12 bytes", path: "~/notes.txt" },
    origin: "laptop",
    phone_approvable: false,
    digest: DIGEST,
    expires_at: "2026-01-01T00:01:00Z",
    ...over,
  };
}

export function approval(over: Partial<WbApproval> = {}): WbApproval {
  return {
    pending_id: "pend-1",
    sid: "s-1",
    needs: "permission",
    tool_name: "Bash",
    preview: "rm -rf build",
    preview_len: 12,
    digest: DIGEST,
    since: "2026-01-01T00:00:00Z",
    expires_at: "2026-01-01T00:10:00Z",
    ...over,
  };
}

/** The workbench's summary as `wb.state` answers it: off, tmux there, nothing running or paired. */
export function wbState(over: Record<string, unknown> = {}) {
  return {
    enabled: false,
    tmux: "ok",
    sessions: 0,
    needs_you: 0,
    paired: 0,
    remote_attached: 0,
    drive_while_locked: false,
    keep_awake: false,
    relay: "off",
    ...over,
  };
}

export interface Rig {
  fk: FakeKit;
  arms: () => Array<Record<string, unknown>>;
  disarms: () => unknown[][];
  sent: (method: string) => Array<{ params: Record<string, unknown> }>;
  flush: () => Promise<void>;
  wait: (ms: number) => Promise<void>;
  done: () => void;
}

export function rig(window: WindowName = "panel", features: string[] = ["hands"]): Rig {
  fakePageTime(NOW);
  // The canvas reads the conversation too; an empty one unless a test says otherwise.
  const { fk, stop } = startPage(window, (k) => k.always("chat.history", { turns: [], more: false }));
  hands.resetCardsForTests();
  hands.paused.value = null;
  hands.pauseReason.value = null;
  hands.grants.value = [];
  hands.handsOn.value = true;
  hands.linkSecure.value = true;
  prompts.prompts.value = [];
  node.info.value = { features } as never;
  const offs = [hands.subscribe(), prompts.subscribe()];
  const bound = (name: string) => fk.calls.filter((c) => c.method === name);
  return {
    ...pageRigBase(fk, [...offs, stop]),
    fk,
    arms: () => bound("ArmBless").map((c) => JSON.parse(String(c.args[0])) as Record<string, unknown>),
    disarms: () => bound("DisarmBless").map((c) => c.args),
  };
}
