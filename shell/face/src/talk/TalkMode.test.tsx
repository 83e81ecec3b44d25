import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeKit, type FakeKit } from "../../test/fakeKit";
import { tearDownPage } from "../../test/pageTeardown";
import { startClient, waitingCount } from "../client/client";
import { reasonText } from "../client/errors";
import { setPageWindow } from "../client/route";
import { status } from "../stores/status";
import * as talk from "../stores/talk";
import { TalkMode } from "./TalkMode";

let fk: FakeKit;
let stops: Array<() => void> = [];

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const sent = (method: string) => fk.lines.filter((l) => l.method === method);
const state = (talk_id: string, s: string, more: Record<string, unknown> = {}) =>
  fk.event("talk.state", { talk_id, state: s, mode: "sarvam", ...more });
const problem = (reason: string) => ({ reason, message: "developer words", retryable: false });

// The conversation shows talk mode in place of the composer while talkOpen holds.
function Slot() {
  return talk.talkOpen.value ? <TalkMode /> : <p>composer</p>;
}

function mount() {
  render(<Slot />);
  return act(() => void (talk.talkOpen.value = true));
}

const holdButton = () => screen.getByRole("button", { name: "Hold to talk" });
const stateText = () => document.querySelector(".talk-state")?.textContent;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  fk = installFakeKit();
  talk.resetTalkForTests();
  status.value = null;
  setPageWindow("panel");
  stops = [startClient(), talk.subscribe()];
  fk.emit("node:link", "up");
});

afterEach(() => tearDownPage(fk, stops));

describe("Talk mode", () => {
  // Each state of a turn the page follows, and what a person reads for it.
  it.each<[string, Record<string, unknown>, string]>([
    ["listening", {}, "Listening…"],
    ["transcribing", {}, "Writing down what you said…"],
    ["sending", {}, "Sending to your Companion…"],
    ["sent", { turn_id: "turn-1" }, "Sent"],
    ["empty", {}, "Nothing heard"],
    ["cancelled", {}, "Cancelled"],
    ["failed", { problem: problem("voice_unavailable") }, reasonText("voice_unavailable")],
    ["failed", { problem: problem("model_missing") }, reasonText("model_missing")],
    ["failed", {}, "That did not work."],
  ])("a turn in state %s %j reads %j", async (s, more, text) => {
    await mount();
    state("t1", "listening");
    if (s !== "listening") state("t1", s, more);
    await flush();
    expect(stateText()).toBe(text);
  });

  // A refused start sends no state: the refusal is shown where the button is.
  it.each([
    ["mic_denied", "Quivlets may not use the microphone"],
    ["mic_unavailable", reasonText("mic_unavailable")],
    ["no_companion", reasonText("no_companion")],
    ["busy", reasonText("busy")],
  ])("a start refused with %s reads %j", async (reason, text) => {
    await mount();
    fk.fail("talk.start", { reason });
    fireEvent.pointerDown(holdButton());
    await flush();
    expect(stateText()).toContain(text);
    fireEvent.pointerUp(holdButton());
    await flush();
    expect(sent("talk.stop")).toEqual([]);
  });

  it("press starts, release stops, Escape cancels, each with the turn's id", async () => {
    await mount();
    fk.always("talk.start", { talk_id: "t1", mode: "sarvam", max_ms: 120000 });
    fk.always("talk.stop", {});
    fk.always("talk.cancel", {});
    fireEvent.pointerDown(holdButton());
    await flush();
    expect(sent("talk.start").map((l) => l.params)).toEqual([{ trigger: "button" }]);
    state("t1", "listening");
    fireEvent.pointerUp(holdButton());
    await flush();
    expect(sent("talk.stop").map((l) => l.params)).toEqual([{ talk_id: "t1" }]);
    state("t1", "transcribing");
    state("t1", "sent", { turn_id: "x" });

    // The next press is a new turn; Escape drops it, and the panel is not hidden by that Escape.
    fk.always("talk.start", { talk_id: "t2", mode: "sarvam", max_ms: 120000 });
    fireEvent.pointerDown(holdButton());
    await flush();
    state("t2", "listening");
    await flush();
    fireEvent.keyDown(document, { key: "Escape" });
    await flush();
    expect(sent("talk.cancel").map((l) => l.params)).toEqual([{ talk_id: "t2" }]);
    expect(fk.calls.filter((c) => c.method === "HidePanel")).toEqual([]);
    state("t2", "cancelled");
    await flush();
    expect(stateText()).toBe("Cancelled");
    // Escape with no turn running is the panel's again.
    fireEvent.keyDown(document, { key: "Escape" });
    await flush();
    expect(sent("talk.cancel")).toHaveLength(1);
  });

  it("a release away from the button still sends", async () => {
    await mount();
    fk.always("talk.start", { talk_id: "t1", mode: "sarvam", max_ms: 120000 });
    fk.always("talk.stop", {});
    fireEvent.pointerDown(holdButton());
    await flush();
    state("t1", "listening");
    act(() => void document.body.dispatchEvent(new Event("pointerup", { bubbles: true })));
    await flush();
    expect(sent("talk.stop").map((l) => l.params)).toEqual([{ talk_id: "t1" }]);
  });

  it("Space held on the focused button talks as a press does", async () => {
    await mount();
    fk.always("talk.start", { talk_id: "t1", mode: "sarvam", max_ms: 120000 });
    fk.always("talk.stop", {});
    fireEvent.keyDown(holdButton(), { key: " " });
    fireEvent.keyDown(holdButton(), { key: " ", repeat: true });
    await flush();
    state("t1", "listening");
    fireEvent.keyUp(holdButton(), { key: " " });
    await flush();
    expect(sent("talk.start")).toHaveLength(1);
    expect(sent("talk.stop").map((l) => l.params)).toEqual([{ talk_id: "t1" }]);
  });

  it("a turn whose events were lost while the link was down no longer blocks a press", async () => {
    await mount();
    state("t1", "listening");
    fk.emit("node:link", "down");
    fk.emit("node:link", "up");
    await act(() => talk.refresh());
    expect(talk.running.value).toBe(false);
    fk.always("talk.start", { talk_id: "t2", mode: "sarvam", max_ms: 120000 });
    fireEvent.pointerDown(holdButton());
    await flush();
    expect(sent("talk.start")).toHaveLength(1);
    // The new turn is the one followed now.
    state("t2", "listening");
    await flush();
    expect(talk.talk.value.id).toBe("t2");
  });

  it.each([
    ["the state before the answer", true],
    ["the answer before the state", false],
  ])("a release before talk.start answered stops the turn once (%s)", async (_, stateFirst) => {
    await mount();
    fk.always("talk.stop", {});
    fireEvent.pointerDown(holdButton());
    await flush();
    if (stateFirst) state("t1", "listening");
    fireEvent.pointerUp(holdButton());
    await flush();
    fk.answer("talk.start", { talk_id: "t1", mode: "local", max_ms: 120000 });
    await flush();
    if (!stateFirst) state("t1", "listening");
    await flush();
    if (!stateFirst) {
      // A second release after the stop went out sends nothing more.
      await act(() => talk.release());
    }
    expect(sent("talk.stop").map((l) => l.params)).toEqual([{ talk_id: "t1" }]);
  });

  it("Escape before talk.start answered cancels the turn when it is known", async () => {
    await mount();
    fk.always("talk.cancel", {});
    fireEvent.pointerDown(holdButton());
    await flush();
    fireEvent.keyDown(document, { key: "Escape" });
    fk.answer("talk.start", { talk_id: "t5", mode: "sarvam", max_ms: 120000 });
    await flush();
    expect(sent("talk.cancel").map((l) => l.params)).toEqual([{ talk_id: "t5" }]);
    expect(sent("talk.stop")).toEqual([]);
  });

  it("draws the level and the words as they come, keeping the final text", async () => {
    await mount();
    state("t1", "listening");
    fk.event("talk.level", { talk_id: "t1", rms: 0.42, peak: 0.9 });
    fk.event("talk.level", { talk_id: "other", rms: 1, peak: 1 });
    fk.event("talk.transcript", { talk_id: "t1", text: "hello there", segment: 1, final: false });
    fk.event("talk.transcript", { talk_id: "t1", text: "how are you", segment: 2, final: false });
    fk.event("talk.transcript", { talk_id: "other", text: "not mine", segment: 3, final: false });
    await flush();
    const meter = screen.getByRole("meter", { name: "Microphone level" });
    expect(meter.getAttribute("aria-valuenow")).toBe("42");
    expect((document.querySelector(".talk-peak") as HTMLElement).style.left).toBe("90%");
    expect(document.querySelector(".talk-words")?.textContent).toBe("hello there how are you");
    state("t1", "transcribing");
    fk.event("talk.transcript", { talk_id: "t1", text: "Hello there, how are you?", segment: 2, final: true });
    state("t1", "sent", { turn_id: "turn-9" });
    await flush();
    expect(document.querySelector(".talk-words")?.textContent).toBe("Hello there, how are you?");
    expect(document.querySelector(".talk-words")?.hasAttribute("data-final")).toBe(true);
    expect(meter.getAttribute("aria-valuenow")).toBe("0");
  });

  it("words with markup are shown as text", async () => {
    await mount();
    state("t1", "listening");
    fk.event("talk.transcript", { talk_id: "t1", text: '<img src=x onerror="alert(1)">', segment: 1, final: false });
    await flush();
    expect(document.querySelector(".talk-words")?.textContent).toBe('<img src=x onerror="alert(1)">');
    expect(document.querySelector(".talk img")).toBeNull();
  });

  it.each([
    ["sarvam", "Transcribed in the cloud"],
    ["local", "Transcribed on this computer"],
  ])("the mode %s reads %j", async (mode, text) => {
    status.value = { talk: { state: "idle", mode } } as never;
    await mount();
    expect(document.querySelector(".talk-mode")?.textContent).toBe(text);
  });

  it("the app's talk reason opens talk mode and follows the turn the app started", async () => {
    render(<Slot />);
    expect(screen.getByText("composer")).toBeTruthy();
    fk.emit("node:panel-open", '{"reason":"talk"}');
    state("app-7", "listening");
    fk.event("talk.level", { talk_id: "app-7", rms: 0.5, peak: 0.5 });
    await flush();
    expect(stateText()).toBe("Listening…");
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("50");
    fk.always("talk.stop", {});
    fireEvent.click(screen.getByRole("button", { name: "Send now" }));
    await flush();
    expect(sent("talk.stop").map((l) => l.params)).toEqual([{ talk_id: "app-7" }]);
    // A second turn's events while this one runs are not taken up.
    state("app-8", "listening");
    state("app-7", "transcribing");
    await flush();
    expect(talk.talk.value.id).toBe("app-7");
  });

  it("other panel reasons leave talk mode closed", async () => {
    render(<Slot />);
    fk.emit("node:panel-open", '{"reason":"summon"}');
    fk.emit("node:panel-open", '{"reason":"drafts"}');
    await flush();
    expect(talk.talkOpen.value).toBe(false);
  });

  it("the wake phrase heard opens talk mode with the phrase", async () => {
    render(<Slot />);
    fk.event("wake.heard", { phrase: "Alpha", at: "2026-01-01T00:00:00Z" });
    await flush();
    expect(screen.getByText("Heard “Alpha”")).toBeTruthy();
  });

  it("a talk key that could not start shows the app's reason", async () => {
    render(<Slot />);
    fk.emit("node:talk", '{"error":"mic_denied"}');
    await flush();
    expect(stateText()).toBe(reasonText("mic_denied"));
  });

  it("the composer's way in opens talk mode and 'Type instead' leaves it", async () => {
    render(<Slot />);
    await act(() => talk.open());
    fireEvent.click(screen.getByRole("button", { name: "Type instead" }));
    await flush();
    expect(screen.getByText("composer")).toBeTruthy();
  });

  it("leaves no timer when idle after a turn", async () => {
    await mount();
    fk.always("talk.start", { talk_id: "t1", mode: "sarvam", max_ms: 120000 });
    fk.always("talk.stop", {});
    fireEvent.pointerDown(holdButton());
    await flush();
    state("t1", "listening");
    fireEvent.pointerUp(holdButton());
    await flush();
    state("t1", "sent", { turn_id: "x" });
    await flush();
    expect(waitingCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
