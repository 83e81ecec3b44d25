// The end of a test that mounted a page's views on the fake kit: views off the page first, then the
// subscriptions stopped, the client forgotten, the kit taken away and real timers back.
import { cleanup } from "@testing-library/preact";
import { vi } from "vitest";
import { resetClientForTests } from "../src/client/client";
import type { FakeKit } from "./fakeKit";

export function tearDownPage(fk: FakeKit, stops: ReadonlyArray<() => void>): void {
  cleanup();
  for (const s of stops) s();
  resetClientForTests();
  fk.uninstall();
  vi.useRealTimers();
}
