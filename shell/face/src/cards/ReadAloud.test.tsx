import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { resetClientForTests, startClient } from "../client/client";
import * as node from "../stores/node";
import * as speak from "../stores/speak";
import { status } from "../stores/status";
import { ReadAloud } from "./ReadAloud";

let k: FakeKit;
let stop: () => void;
let stopSpeak: () => void;

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const sent = () => k.lines.map((l) => [l.method, l.params]);
const buttonOf = (turn: string) => screen.getByTestId(turn).querySelector("button")!;
const noticeOf = (turn: string) => screen.getByTestId(turn).querySelector("[role=status]")?.textContent ?? null;
const state = async (data: Record<string, unknown>) => {
  k.event("speak.state", data);
  await flush();
};

function two() {
  render(
    <>
      <div data-testid="t1">
        <ReadAloud turnId="t1" />
      </div>
      <div data-testid="t2">
        <ReadAloud turnId="t2" />
      </div>
    </>,
  );
}

beforeEach(() => {
  k = installFakeKit();
  stop = startClient();
  k.emit("node:link", "up");
  speak.resetSpeakForTests();
  status.value = null;
  stopSpeak = speak.subscribe();
  node.info.value = { features: ["chat", "speak"] } as never;
  k.always("speak.read", {});
  k.always("speak.stop", {});
});

afterEach(() => {
  cleanup();
  stopSpeak();
  stop();
  resetClientForTests();
  k.uninstall();
  node.info.value = null;
  status.value = null;
});

describe("Read aloud", () => {
  it("reads a reply, reads Stop reading while the daemon reads that turn, and stops it", async () => {
    two();
    fireEvent.click(buttonOf("t1"));
    await flush();
    expect(sent()).toEqual([["speak.read", { turn_id: "t1" }]]);
    expect(buttonOf("t1").textContent).toBe("Read aloud");

    await state({ state: "speaking", turn_id: "t1" });
    expect(buttonOf("t1").textContent).toBe("Stop reading");
    expect(buttonOf("t2").textContent).toBe("Read aloud");

    fireEvent.click(buttonOf("t1"));
    await flush();
    expect(sent()[1]).toEqual(["speak.stop", {}]);
    await state({ state: "idle", turn_id: "t1" });
    expect(buttonOf("t1").textContent).toBe("Read aloud");
  });

  it("reading another turn moves the stop to it; a reading of no turn shows no stop", async () => {
    two();
    await state({ state: "speaking", turn_id: "t1" });
    await state({ state: "speaking", turn_id: "t2" });
    expect([buttonOf("t1").textContent, buttonOf("t2").textContent]).toEqual(["Read aloud", "Stop reading"]);
    await state({ state: "speaking" });
    expect([buttonOf("t1").textContent, buttonOf("t2").textContent]).toEqual(["Read aloud", "Read aloud"]);
  });

  it("a status snapshot that says nothing is read ends the stop", async () => {
    two();
    await state({ state: "speaking", turn_id: "t2" });
    status.value = { speak: { state: "idle" } } as never;
    await flush();
    expect(buttonOf("t2").textContent).toBe("Read aloud");
  });

  it.each([
    ["names its turn", { turn_id: "t2" }, "t2"],
    ["names none: the turn asked for", {}, "t1"],
  ])("a problem on idle that %s is shown once, under that turn, until the next reading", async (_, which, turn) => {
    two();
    fireEvent.click(buttonOf("t1"));
    await flush();
    await state({ state: "speaking", turn_id: "t1" });
    await state({ state: "idle", ...which, problem: { reason: "voice_unavailable", message: "tts down", retryable: true } });
    expect(screen.getAllByRole("status").map((s) => s.textContent)).toEqual(["Voice is not available right now."]);
    expect(noticeOf(turn)).toBe("Voice is not available right now.");
    await state({ state: "idle" });
    expect(screen.queryAllByRole("status")).toHaveLength(0);
  });

  it("a press clears an earlier problem, and a refused read shows its reason there", async () => {
    two();
    k.fail("speak.read", { reason: "rate_limited" });
    fireEvent.click(buttonOf("t2"));
    await flush();
    expect(noticeOf("t2")).toBe("That was asked too often. Wait a little, then try again.");
    expect(noticeOf("t1")).toBeNull();
    fireEvent.click(buttonOf("t1"));
    await flush();
    expect(screen.queryAllByRole("status")).toHaveLength(0);
  });

  it("is not drawn when the node cannot read aloud, and waits while the link is down", () => {
    node.info.value = { features: ["chat"] } as never;
    const { container } = render(<ReadAloud turnId="t1" />);
    expect(container.innerHTML).toBe("");
    node.info.value = { features: ["speak"] } as never;
    k.emit("node:link", "down");
    cleanup();
    render(<ReadAloud turnId="t1" />);
    expect((screen.getByRole("button", { name: "Read aloud" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
