import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { accountRig, SIGNED_IN, statusOf, type AccountRig } from "../../test/accountRig";
import { reasonText } from "../client/errors";
import type { DeviceRow } from "../contract.gen";
import * as account from "../stores/account";
import { DevicesPane, seenText } from "./DevicesPane";
import { SignOutSheet } from "./SignOutSheet";

let r: AccountRig;

beforeEach(() => {
  r = accountRig();
});
afterEach(() => r.done());

const button = (name: string) => screen.getByRole("button", { name });

describe("the sign-out sheet", () => {
  it.each([
    [true, false],
    [false, true],
  ])("signs out once (the server heard it: %s)", async (ended, unheard) => {
    await r.setStatus(statusOf(SIGNED_IN));
    let closed = 0;
    render(<SignOutSheet onClose={() => closed++} />);
    expect(screen.getByRole("dialog", { name: "Sign out" }).textContent).toContain(
      "Sign out of Quivlets on this computer? Your key stays on your phone.",
    );
    fireEvent.click(button("Sign out"));
    fireEvent.click(button("Sign out"));
    await r.flush();
    expect(r.sent("auth.sign_out").map((l) => l.params)).toEqual([{}]);
    r.fk.answer("auth.sign_out", { session_ended: ended });
    await r.flush();
    expect(closed).toBe(1);
    expect(account.signOutUnheard.value).toBe(unheard);
  });

  it("a refusal reads its sentence and the sheet stays", async () => {
    let closed = 0;
    render(<SignOutSheet onClose={() => closed++} />);
    fireEvent.click(button("Sign out"));
    r.fk.fail("auth.sign_out", { reason: "internal" });
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe(reasonText("internal"));
    expect(closed).toBe(0);
  });

  it("Cancel and Escape close it without a call", async () => {
    let closed = 0;
    render(<SignOutSheet onClose={() => closed++} />);
    fireEvent.click(button("Cancel"));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await r.flush();
    expect(closed).toBe(2);
    expect(r.sent("auth.sign_out")).toEqual([]);
  });
});

describe("the devices pane", () => {
  const row = (over: Partial<DeviceRow>): DeviceRow => ({
    device_id: "d-1",
    label: "Desk",
    kind: "laptop",
    this_device: false,
    holds_key: "unknown",
    state: "offline",
    ...over,
  });

  async function mount(devices: DeviceRow[], server = true): Promise<void> {
    r.fk.always("devices.list", { devices, server_has_devices: server });
    render(<DevicesPane />);
    await r.flush();
  }

  it("is not drawn unless the daemon lists devices", async () => {
    r.done();
    r = accountRig(["keys"]);
    render(<DevicesPane />);
    await r.flush();
    expect(document.body.textContent).toBe("");
    expect(r.sent("devices.list")).toEqual([]);
  });

  it("lists each device with its kind, this computer marked, whether it holds the key", async () => {
    await mount([
      row({ device_id: "d-1", label: "Desk <b>1</b>", this_device: true, holds_key: "yes", state: "online" }),
      row({ device_id: "d-2", label: "Pixel", kind: "phone", holds_key: "no", last_seen_at: "2025-12-31T10:00:00Z" }),
      row({ device_id: "d-3", label: "Old phone", kind: "phone", can_remove: false }),
    ]);
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    // This computer is named once, in the settings' name box: its row says which it is.
    expect(items[0]).not.toContain("Desk <b>1</b>");
    expect(items[0]).not.toContain("Computer ");
    expect(items[0]).toContain("This computer");
    expect(items[0]).toContain("Online now");
    expect(items[0]).toContain("Holds the key");
    expect(items[1]).toContain("Phone");
    expect(items[1]).toContain("Last seen");
    expect(items[1]).toContain("Doesn't hold the key");
    expect(screen.queryByRole("button", { name: "Rename" })).toBeNull();
    // The push-only phone cannot be removed; the other phone can straight away; this computer warns first.
    expect(screen.getAllByRole("button", { name: "Hold to remove" })).toHaveLength(1);
    fireEvent.click(button("Remove this computer…"));
    expect(screen.getByText("Removing this computer signs it out here and deletes its key.")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Hold to remove" })).toHaveLength(2);
  });

  it("removes a device by a full hold and reads the list again", async () => {
    await mount([row({ device_id: "d-2", label: "Pixel", kind: "phone" })]);
    const hold = button("Hold to remove");
    hold.click();
    await r.flush();
    expect(r.sent("devices.remove")).toEqual([]);
    fireEvent.pointerDown(hold, { button: 0 });
    await r.wait(850);
    expect(r.sent("devices.remove").map((l) => l.params)).toEqual([
      { device_id: "d-2", gesture: { kind: "hold", held_ms: expect.any(Number) } },
    ]);
    r.fk.answer("devices.remove", {});
    await r.flush();
    expect(r.sent("devices.list")).toHaveLength(2);
  });

  // Now is a fixed local time (the clock injected), so each row reads the same on any day.
  const NOW = new Date(2026, 0, 15, 14, 30, 0);
  const at = (y: number, mo: number, d: number, h: number, mi: number, sec = 0) => new Date(y, mo, d, h, mi, sec);
  const clock = (d: Date) => d.toLocaleTimeString(undefined, { timeStyle: "short" });
  const date = (d: Date) => d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  it.each<[string, Partial<DeviceRow>, string | null]>([
    ["online", { state: "online", last_seen_at: at(2025, 0, 1, 9, 0).toISOString() }, "Online now"],
    ["never seen", {}, null],
    ["a time that does not read", { last_seen_at: "yesterday-ish" }, null],
    ["seconds ago", { last_seen_at: at(2026, 0, 15, 14, 29, 31).toISOString() }, "Last seen just now"],
    ["a clock a little ahead", { last_seen_at: at(2026, 0, 15, 14, 30, 20).toISOString() }, "Last seen just now"],
    ["minutes ago", { last_seen_at: at(2026, 0, 15, 14, 3).toISOString() }, "Last seen 27 min ago"],
    ["earlier today", { last_seen_at: at(2026, 0, 15, 8, 5).toISOString() }, `Last seen today at ${clock(at(2026, 0, 15, 8, 5))}`],
    ["yesterday", { last_seen_at: at(2026, 0, 14, 23, 50).toISOString() }, `Last seen yesterday at ${clock(at(2026, 0, 14, 23, 50))}`],
    ["days ago", { last_seen_at: at(2026, 0, 13, 23, 50).toISOString() }, `Last seen ${date(at(2026, 0, 13, 23, 50))}`],
    ["far ahead of this clock", { last_seen_at: at(2026, 0, 16, 9, 0).toISOString() }, `Last seen ${date(at(2026, 0, 16, 9, 0))}`],
  ])("last seen %s reads %j", (_, over, text) => {
    expect(seenText(row(over), NOW)).toBe(text);
  });

  it("says when the cloud keeps no list", async () => {
    await mount([row({ this_device: true })], false);
    expect(screen.getByText("Quivlets keeps no list of your devices, so only this computer shows.")).toBeTruthy();
  });
});
