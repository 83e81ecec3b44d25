// Shared set-up of the sign-in and account key tests: the fake page runtime with the link up, the
// status and account stores listening, fake timers, a button box the press book takes, and a way to
// read a drawn QR back off the page as a phone would.
import jsQR from "jsqr";
import type { FakeKit } from "./fakeKit";
import { fakePageTime, pageRigBase, startPage } from "./pageRig";
import { paintQr } from "./qrPaint";
import type { KeyState, Status } from "../src/contract.gen";
import type { WindowName } from "../src/client/route";
import * as account from "../src/stores/account";
import * as node from "../src/stores/node";
import * as status from "../src/stores/status";

export const NOW = Date.parse("2026-01-01T00:00:00Z");
export const ADD_QR = "ZVK-ADD.1.0f0e0d0c-0b0a-4909-8807-060504030201." + "ab".repeat(32);
export const HANDOFF_QR = "ZVK-HANDOFF.1.1f1e1d1c-1b1a-4919-8817-161514131211." + "cd".repeat(32);

export function statusOf(auth: Status["auth"], key?: KeyState): Status {
  return {
    contract: "1.0.0",
    daemon_version: "0.1.0",
    build: "test",
    network: "online",
    auth,
    droplet: { state: "connected", secure: true },
    presence: {},
    talk: {},
    speak: {},
    drafts_pending: 0,
    queued: 0,
    ...(key ? { key } : {}),
  } as unknown as Status;
}

export const SIGNED_IN: Status["auth"] = { state: "signed_in", atom: { id: "42", name: "Asha" } };
export const SIGNED_OUT: Status["auth"] = { state: "signed_out" };

export interface AccountRig {
  fk: FakeKit;
  sent: (method: string) => Array<{ params: Record<string, unknown> }>;
  arms: () => unknown[];
  flush: () => Promise<void>;
  wait: (ms: number) => Promise<void>;
  /** Sets the status snapshot as the daemon would send it. */
  setStatus: (s: Status) => Promise<void>;
  done: () => void;
}

export function accountRig(
  features: string[] = ["keys", "add_laptop", "devices"],
  window: WindowName = "panel",
): AccountRig {
  fakePageTime(NOW);
  const { fk, stop } = startPage(window);
  account.resetAccountForTests();
  status.status.value = null;
  node.info.value = { features } as never;
  const offs = [status.subscribe(), account.subscribe()];
  const base = pageRigBase(fk, [...offs, stop]);
  return {
    ...base,
    fk,
    arms: () => fk.calls.filter((c) => c.method === "ArmBless"),
    setStatus: async (s) => {
      fk.event("status.changed", s);
      await base.flush();
    },
  };
}

/** Reads the QR drawn on the page back as a phone's camera would: the painted path, decoded. */
export function readQr(root: ParentNode = document): string | null {
  const svg = root.querySelector("svg.qr");
  const path = svg?.querySelector("path")?.getAttribute("d");
  const box = svg?.getAttribute("viewBox")?.split(" ").map(Number);
  if (!svg || !path || !box) return null;
  const units = box[2]!;
  const px = 5;
  const w = units * px;
  return jsQR(paintQr(path, units, px), w, w)?.data ?? null;
}

/** Every text and attribute value on the page, for the checks that a secret is in none. */
export function pageStrings(): string {
  const out: string[] = [document.body.textContent ?? ""];
  for (const el of document.body.querySelectorAll("*")) {
    for (const a of el.getAttributeNames()) out.push(el.getAttribute(a) ?? "");
    if (el instanceof HTMLInputElement) out.push(el.value);
  }
  return out.join("\n");
}
