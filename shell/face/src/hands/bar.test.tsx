import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { approval, DIGEST, rig, type Rig } from "../../test/handsRig";
import * as hands from "../stores/hands";
import * as prompts from "../stores/prompts";
import { HandsBar } from "./HandsBar";
import { HeldPrompts } from "./HeldPrompts";

let r: Rig;

beforeEach(() => {
  r = rig();
});
afterEach(() => r.done());

describe("held prompts", () => {
  async function show(over = {}) {
    r.fk.event("wb.needs_you", { approval: approval(over) });
    render(<HeldPrompts />);
    await r.flush();
  }

  it("shows the session, the tool and the preview as plain text from the terminal", async () => {
    await show({ preview: '<img src=x onerror="alert(1)"> <script>x</script>\n$ ls', more: 40 });
    expect(screen.getByText("Session s-1")).toBeTruthy();
    expect(screen.getByText("Tool: Bash")).toBeTruthy();
    expect(screen.getByText("From the terminal")).toBeTruthy();
    expect(document.querySelector("pre")?.textContent).toBe('<img src=x onerror="alert(1)"> <script>x</script>\n$ ls');
    expect(document.querySelector("img, script")).toBeNull();
    expect(screen.getByText("40 more bytes not shown")).toBeTruthy();
  });

  it("Approve is armed with the pending id and sends its digest after a full hold", async () => {
    r.fk.answer("wb.approve", {});
    await show({ pending_id: "p-9" });
    expect(r.arms()).toEqual([expect.objectContaining({ window: "panel", method: "wb.approve", subject: "p-9" })]);
    const b = screen.getByRole("button", { name: "Approve" });
    fireEvent.pointerDown(b);
    await r.wait(300);
    fireEvent.pointerUp(b);
    await r.wait(1000);
    expect(r.sent("wb.approve")).toHaveLength(0);
    fireEvent.pointerDown(b);
    await r.wait(800);
    await r.flush();
    expect(r.sent("wb.approve").map((l) => l.params)).toEqual([{ pending_id: "p-9", digest: DIGEST }]);
    expect(prompts.prompts.value).toEqual([]);
  });

  it("Deny sends wb.deny and the prompt leaves", async () => {
    r.fk.answer("wb.deny", {});
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await r.flush();
    expect(r.sent("wb.deny").map((l) => l.params)).toEqual([{ pending_id: "pend-1" }]);
    expect(screen.queryByText("Session s-1")).toBeNull();
  });

  it("wb.needs_you.gone removes it; one for an unknown id changes nothing", async () => {
    await show();
    r.fk.event("wb.needs_you", { approval: approval({ pending_id: "pend-2" }) });
    await act(() => r.fk.event("wb.needs_you.gone", { pending_id: "nope", sid: "s-1", reason: "killed" }));
    expect(prompts.prompts.value.map((p) => p.pending_id)).toEqual(["pend-1", "pend-2"]);
    await act(() => r.fk.event("wb.needs_you.gone", { pending_id: "pend-1", sid: "s-1", reason: "answered_phone" }));
    await r.flush();
    expect(prompts.prompts.value.map((p) => p.pending_id)).toEqual(["pend-2"]);
    expect(r.disarms()).toContainEqual(["panel", "wb.approve", "pend-1"]);
  });
});

describe("the hands bar", () => {
  it.each([
    ["esc", "Stopped with Alt+Escape"],
    ["tray", "Paused from the tray"],
    ["phone", "Paused from your phone"],
    ["restart", "Hands start paused after a restart"],
    ["stop_button", "You pressed Stop everything"],
    ["other", "Hands paused"],
  ])("paused for %s reads %j and offers no Stop", async (reason, text) => {
    r.fk.event("hands.paused", { paused: true, reason, scope: "hands" });
    render(<HandsBar />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Stop everything" })).toBeNull();
  });

  it.each([
    ["no secure link", { linkSecure: false }, "Hands need a secure link to your Companion"],
    ["no hands offered", { handsOn: false }, "Your Companion doesn't offer hands to this computer"],
    ["on", {}, "Hands on"],
  ])("%s reads %j", (_n, over: { linkSecure?: boolean; handsOn?: boolean }, text) => {
    hands.paused.value = false;
    if (over.linkSecure === false) hands.linkSecure.value = false;
    if (over.handsOn === false) hands.handsOn.value = false;
    render(<HandsBar />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("Stop everything pauses the hands and the workbench at once, without a hold", async () => {
    r.fk.answer("hands.pause", { paused: true });
    hands.paused.value = false;
    render(<HandsBar />);
    fireEvent.click(screen.getByRole("button", { name: "Stop everything" }));
    // The line is written by the click itself, before any timer or answer.
    expect(r.sent("hands.pause").map((l) => l.params)).toEqual([{ scope: "all", reason: "stop_button" }]);
    await r.flush();
    expect(hands.paused.value).toBe(true);
    expect(r.arms()).toEqual([]);
  });

  it("a refused stop says why where the button is", async () => {
    r.fk.fail("hands.pause", { reason: "internal" });
    hands.paused.value = false;
    render(<HandsBar />);
    fireEvent.click(screen.getByRole("button", { name: "Stop everything" }));
    await r.flush();
    expect(screen.getByText("Something went wrong in Quivlets on this computer.")).toBeTruthy();
  });

  it("its chip opens the hands room", async () => {
    hands.paused.value = false;
    render(<HandsBar />);
    fireEvent.click(screen.getByRole("button", { name: "Hands on. Open the hands room" }));
    await r.flush();
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toEqual([["hands"]]);
  });

  it("is not there when the node has no hands", () => {
    r.done();
    r = rig("panel", ["chat"]);
    const { container } = render(<HandsBar />);
    expect(container.textContent).toBe("");
  });
});
