// The parts every page rig shares: a fake clock fixed at a given instant, a button box the press
// book can measure, and the helpers to read what went to the node and to let the page settle.
import { act } from "@testing-library/preact";
import { vi } from "vitest";
import { resetClientForTests, startClient } from "../src/client/client";
import { setPageWindow, type WindowName } from "../src/client/route";
import { resetBless } from "../src/ui/bless";
import { installFakeKit, type FakeKit } from "./fakeKit";
import { tearDownPage } from "./pageTeardown";

export function fakePageTime(now: number): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(now);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
    () => ({ left: 10, top: 10, width: 120, height: 32, x: 10, y: 10, right: 130, bottom: 42, toJSON: () => ({}) }) as DOMRect,
  );
}

/** A fresh client over a fake kit with the link up, no Bless target armed, drawn as `window`.
 * `prime` gives the kit its standing answers before the client starts asking. The returned
 * `stop` ends the client. */
export function startPage(window: WindowName, prime?: (fk: FakeKit) => void): { fk: FakeKit; stop: () => void } {
  resetClientForTests();
  const fk = installFakeKit();
  prime?.(fk);
  const stop = startClient();
  fk.emit("node:link", "up");
  resetBless();
  setPageWindow(window);
  return { fk, stop };
}

export interface PageRigBase {
  sent: (method: string) => Array<{ params: Record<string, unknown> }>;
  flush: () => Promise<void>;
  wait: (ms: number) => Promise<void>;
  done: () => void;
}

/** `stops` ends the stores' subscriptions and the client, in that order. */
export function pageRigBase(fk: FakeKit, stops: ReadonlyArray<() => void>): PageRigBase {
  return {
    sent: (method) => fk.lines.filter((l) => l.method === method),
    flush: () => act(async () => void (await vi.advanceTimersByTimeAsync(0))),
    wait: (ms) => act(async () => void (await vi.advanceTimersByTimeAsync(ms))),
    done: () => {
      tearDownPage(fk, stops);
      vi.restoreAllMocks();
    },
  };
}
