import { fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { accountRig, HANDOFF_QR, pageStrings, readQr, SIGNED_IN, SIGNED_OUT, statusOf, type AccountRig } from "../../test/accountRig";
import { reasonText } from "../client/errors";
import type { KeyState } from "../contract.gen";
import * as account from "../stores/account";
import { KeyBanner, KeyChip, KeySheet, resetKeySheetForTests } from "./KeyBanner";
import { KeyPane } from "./KeyPane";
import { groupFingerprint } from "./words";

let r: AccountRig;

beforeEach(() => {
  r = accountRig();
});
afterEach(() => {
  r.done();
  resetKeySheetForTests();
});

const key = (over: Partial<KeyState>): KeyState => ({ state: "none", has_context_key: false, ...over });

async function mountPane(k: KeyState): Promise<void> {
  await r.setStatus(statusOf(SIGNED_IN, k));
  render(<KeyPane />);
  await r.flush();
}

const button = (name: string) => screen.getByRole("button", { name });
const pane = () => screen.getByRole("region", { name: "Account key" }).textContent ?? "";

describe("the key pane's states", () => {
  it.each<[string, Partial<KeyState>, string[], string[], string[]?]>([
    ["none", {}, ["Bring your account key from your phone to read and send messages here."], ["Bring the key from my phone"]],
    ["none, the keyring locked", { attention: "keychain_locked" }, ["Your desktop's keyring is locked, so the key waits in a file only you can read until you unlock it."], []],
    ["none, the keyring slow", { attention: "keychain_timeout" }, ["Your desktop's keyring is locked"], []],
    ["locked by device", { state: "locked", unlock_methods: ["device"] }, ["Your account key is locked"], ["Unlock"]],
    ["locked, opening by itself", { state: "locked", unlock_methods: ["device"], opening: true }, ["Opening…"], []],
    ["locked behind a passphrase", { state: "locked", unlock_methods: ["passphrase"], store: "passphrase" }, ["Your account key is locked", "Passphrase"], ["Unlock"]],
    ["locked, passkey only", { state: "locked", unlock_methods: ["passkey"] }, ["Your account key is locked"], []],
    ["unlocked in the keyring", { state: "unlocked", store: "secret_service", fingerprint: "0123456789abcdef" }, ["Unlocked", "0123 4567 89ab cdef", "Kept in your desktop's keyring", "You can bring it back from your phone."], ["Lock now", "Forget this computer's key"]],
    ["unlocked in the login keyring", { state: "unlocked", store: "keychain" }, ["Kept in your desktop's keyring"], []],
    ["unlocked in a file", { state: "unlocked", store: "file_0600", attention: "keychain_timeout" }, ["Kept in a file only you can read", "Your desktop's keyring is locked"], []],
    ["unlocked behind a passphrase", { state: "unlocked", store: "passphrase" }, ["Kept behind a passphrase"], []],
    ["unlocked in a test file", { state: "unlocked", store: "rig_file" }, ["Kept in a test file"], []],
    ["unlocked in the fake store", { state: "unlocked", store: "fake" }, ["Kept in a test file"], []],
    ["unlocked in a store this face does not know", { state: "unlocked", store: "vault9" as never }, ["Unlocked", "Unknown"], ["Lock now"], ["Kept"]],
    ["mismatch", { state: "mismatch" }, ["This key doesn't match your account's."], ["Forget this computer's key"]],
    ["wiped: removed", { state: "wiped", wiped_reason: "device_removed" }, ["This computer was removed from your account", "Bring your account key"], ["Bring the key from my phone"]],
    ["wiped: closed", { state: "wiped", wiped_reason: "closed_sanctuary" }, ["Your account was closed"], []],
    ["wiped: forgotten", { state: "wiped", wiped_reason: "forgotten" }, ["This computer's key was forgotten"], []],
    ["a state this face does not know", { state: "sealed" as never }, ["Unknown"], []],
  ])("%s", async (_, over, texts, buttons, absent = []) => {
    await mountPane(key(over));
    for (const text of texts) expect(pane()).toContain(text);
    for (const text of absent) expect(pane()).not.toContain(text);
    for (const name of buttons) expect(button(name)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /passkey/i })).toBeNull();
  });

  it.each([
    ["sleep", "It locked when this computer went to sleep."],
    ["screen_lock", "It locked when the screen locked."],
    ["idle", "It locked after a while without use."],
    ["manual", "You locked it."],
    ["quit", "It locked when Quivlets quit."],
    ["later_reason", "Unknown"],
  ])("key.locked %s says why", async (reason, text) => {
    await mountPane(key({ state: "unlocked", store: "fake" }));
    r.fk.event("key.locked", { reason });
    r.fk.event("key.changed", { key: key({ state: "locked", unlock_methods: ["device"] }) });
    await r.flush();
    expect(pane()).toContain("Your account key is locked");
    expect(pane()).toContain(text);
    r.fk.event("key.changed", { key: key({ state: "unlocked", store: "fake" }) });
    await r.flush();
    expect(account.lockReason.value).toBeNull();
  });

  it("key.wiped names its reason before the key state does", async () => {
    await mountPane(key({ state: "unlocked", store: "fake" }));
    r.fk.event("key.wiped", { reason: "device_removed" });
    r.fk.event("key.changed", { key: key({ state: "wiped" }) });
    await r.flush();
    expect(pane()).toContain("This computer was removed from your account");
  });

  it("a key forgotten here says so in the none state that follows, until a key is held again", async () => {
    await mountPane(key({ state: "unlocked", store: "fake" }));
    r.fk.event("key.wiped", { reason: "forgotten" });
    r.fk.event("key.changed", { key: key({ state: "none" }) });
    await r.flush();
    expect(pane()).toContain("This computer's key was forgotten");
    expect(button("Bring the key from my phone")).toBeTruthy();
    r.fk.event("key.changed", { key: key({ state: "unlocked", store: "fake" }) });
    r.fk.event("key.changed", { key: key({ state: "none" }) });
    await r.flush();
    expect(pane()).not.toContain("forgotten");
  });

  it("is not drawn when the daemon has no keys", async () => {
    r.done();
    r = accountRig([]);
    await r.setStatus(statusOf(SIGNED_IN, key({})));
    render(<KeyPane />);
    await r.flush();
    expect(document.body.textContent).toBe("");
  });

  it("groups a fingerprint by four", () => {
    expect(groupFingerprint("0123456789abcdef")).toBe("0123 4567 89ab cdef");
    expect(groupFingerprint("012345")).toBe("0123 45");
  });
});

describe("unlocking and locking", () => {
  it("unlocks with the desktop's keyring", async () => {
    await mountPane(key({ state: "locked", unlock_methods: ["device"] }));
    fireEvent.click(button("Unlock"));
    await r.flush();
    expect(r.sent("key.unlock").map((l) => l.params)).toEqual([{ method: "device" }]);
    r.fk.answer("key.unlock", { key: key({ state: "unlocked", store: "secret_service" }) });
    await r.flush();
    expect(pane()).toContain("Unlocked");
  });

  it("sends a passphrase once and clears it before the answer", async () => {
    await mountPane(key({ state: "locked", unlock_methods: ["passphrase"] }));
    const field = screen.getByLabelText("Passphrase") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "correct horse" } });
    fireEvent.click(button("Unlock"));
    expect(field.value).toBe("");
    await r.flush();
    expect(r.sent("key.unlock").map((l) => l.params)).toEqual([{ method: "passphrase", passphrase: "correct horse" }]);
    r.fk.fail("key.unlock", { reason: "unlock_failed" });
    await r.flush();
    expect(pane()).toContain("The key couldn't be unlocked. Try again.");
    expect(pageStrings()).not.toContain("correct horse");
    expect(JSON.stringify([account.key.value, account.keyError.value, account.handoff.value])).not.toContain("correct horse");
  });

  it("sends no empty passphrase", async () => {
    await mountPane(key({ state: "locked", unlock_methods: ["passphrase"] }));
    fireEvent.click(button("Unlock"));
    await r.flush();
    expect(r.sent("key.unlock")).toEqual([]);
  });

  it.each([
    ["unlock_failed", "The key couldn't be unlocked. Try again."],
    ["key_mismatch", "This key doesn't match your account's."],
    ["keychain_unavailable", "Your desktop's keyring couldn't be reached. Unlock it, then try again."],
    ["no_key", "This computer doesn't hold your account key."],
    ["offline", reasonText("offline")],
  ])("an unlock refused with %s reads %j", async (reason, text) => {
    await mountPane(key({ state: "locked", unlock_methods: ["device"] }));
    fireEvent.click(button("Unlock"));
    r.fk.fail("key.unlock", { reason });
    await r.flush();
    expect(screen.getByRole("status").textContent).toBe(text);
  });

  it("locks now", async () => {
    await mountPane(key({ state: "unlocked", store: "fake" }));
    fireEvent.click(button("Lock now"));
    r.fk.answer("key.lock", { key: key({ state: "locked", unlock_methods: ["device"] }) });
    await r.flush();
    expect(r.sent("key.lock").map((l) => l.params)).toEqual([{}]);
    expect(pane()).toContain("Your account key is locked");
  });
});

describe("forgetting the key", () => {
  it("a click, a key press or a short hold sends nothing; a full hold sends the measured hold", async () => {
    await mountPane(key({ state: "unlocked", store: "fake" }));
    const hold = button("Forget this computer's key");
    // A page script's click.
    hold.click();
    fireEvent.keyDown(hold, { key: "Enter", ctrlKey: true });
    await r.flush();
    // Released before the ring filled.
    fireEvent.pointerDown(hold, { button: 0 });
    await r.wait(799);
    fireEvent.pointerUp(hold);
    await r.wait(1000);
    expect(r.sent("key.forget")).toEqual([]);
    // Held until the ring fills: sent while still held.
    fireEvent.pointerDown(hold, { button: 0 });
    await r.wait(850);
    const sent = r.sent("key.forget");
    expect(sent).toHaveLength(1);
    expect(sent[0]!.params).toEqual({ gesture: { kind: "hold", held_ms: expect.any(Number) } });
    expect((sent[0]!.params["gesture"] as { held_ms: number }).held_ms).toBeGreaterThanOrEqual(800);
    // No Bless target: forgetting is the page's own measured hold.
    expect(r.arms()).toEqual([]);
    r.fk.answer("key.forget", { key: key({ state: "wiped", wiped_reason: "forgotten" }) });
    await r.flush();
    expect(pane()).toContain("This computer's key was forgotten");
  });

  it("gesture_required reads the hold's sentence", async () => {
    await mountPane(key({ state: "mismatch" }));
    fireEvent.pointerDown(button("Forget this computer's key"), { button: 0 });
    await r.wait(850);
    r.fk.fail("key.forget", { reason: "gesture_required" });
    await r.flush();
    expect(pane()).toContain("Hold the button until the ring fills.");
  });
});

describe("bringing the key from the phone", () => {
  const progress = (state: string, extra: Record<string, unknown> = {}) => ({
    flow_id: "h-1",
    door: "key_handoff",
    state,
    consents: { sign_in: "skipped", key: "pending" },
    expires_in_s: 590,
    ...extra,
  });

  async function openHandoff(): Promise<void> {
    r.fk.always("settings.get", { device_label: "Desk" });
    await mountPane(key({}));
    fireEvent.click(button("Bring the key from my phone"));
    await r.flush();
    expect(r.sent("key.handoff.open").map((l) => l.params)).toEqual([{ label: "Desk" }]);
  }

  function answerOpen(): void {
    r.fk.answer("key.handoff.open", {
      flow_id: "h-1",
      qr: HANDOFF_QR,
      match: { label: "Desk", emoji: ["🐙", "🍋"] },
      expires_at: "2026-01-01T00:10:00Z",
      expires_in_s: 600,
    });
  }

  it("draws the hand-off QR the phone reads back, with the pictures and ten minutes", async () => {
    await openHandoff();
    answerOpen();
    await r.flush();
    expect(readQr()).toBe(HANDOFF_QR);
    expect(screen.getByRole("img", { name: "QR code" })).toBeTruthy();
    expect(screen.getByText("🐙")).toBeTruthy();
    expect(screen.getByText("10:00 left")).toBeTruthy();
    expect(r.sent("key.handoff.status").map((l) => l.params)).toEqual([{ flow_id: "h-1" }]);
    expect(pageStrings()).not.toContain(HANDOFF_QR);
    expect(JSON.stringify(account.handoff.value)).not.toContain("cdcd");
  });

  it.each([
    ["waiting", "Waiting for your phone"],
    ["scanned", "Your phone has the code"],
    ["awaiting_key", "Approve on your phone"],
    ["proving", "Checking the key"],
    ["done", "Your account key is on this computer"],
  ])("%s reads %j", async (state, text) => {
    await openHandoff();
    answerOpen();
    await r.flush();
    r.fk.event("key.handoff.state", progress(state));
    await r.flush();
    expect(pane()).toContain(text);
    if (state === "done") expect(document.querySelector("svg.qr")).toBeNull();
  });

  it("done stays said once the key shows unlocked", async () => {
    await openHandoff();
    answerOpen();
    await r.flush();
    r.fk.event("key.handoff.state", progress("done"));
    r.fk.event("key.changed", { key: key({ state: "unlocked", store: "fake", fingerprint: "00112233aabbccdd" }) });
    await r.flush();
    expect(pane()).toContain("Your account key is on this computer");
    expect(pane()).toContain("0011 2233 aabb ccdd");
  });

  it.each([
    ["landing_unconfirmed", "Confirm your account first."],
    ["invalid_state", "This computer already holds a key."],
    ["keyring_unsupported", "Your phone's Quivlets needs an update before it can hand the key over."],
    ["offline", reasonText("offline")],
  ])("an open refused with %s reads %j", async (reason, text) => {
    await openHandoff();
    r.fk.fail("key.handoff.open", { reason });
    await r.flush();
    expect(pane()).toContain(text);
    expect(document.querySelector("svg.qr")).toBeNull();
  });

  it.each([
    ["the other door's text", "ZVK-ADD.1.1f1e1d1c-1b1a-4919-8817-161514131211." + "cd".repeat(32)],
    ["upper-case hex", HANDOFF_QR.toUpperCase()],
    ["a text over the limit", HANDOFF_QR + "0".repeat(1024)],
  ])("a QR text that is not the daemon's (%s) is not drawn", async (_, qr) => {
    await openHandoff();
    r.fk.answer("key.handoff.open", {
      flow_id: "h-1",
      qr,
      match: { label: "Desk", emoji: ["🐙", "🍋"] },
      expires_at: "2026-01-01T00:10:00Z",
      expires_in_s: 600,
    });
    await r.flush();
    expect(document.querySelector("svg.qr")).toBeNull();
    expect(pane()).toContain("This code can't be shown. Try again.");
  });

  it("Cancel ends the hand-off with its own method", async () => {
    await openHandoff();
    answerOpen();
    await r.flush();
    fireEvent.click(button("Cancel"));
    await r.flush();
    expect(r.sent("key.handoff.cancel").map((l) => l.params)).toEqual([{ flow_id: "h-1" }]);
    expect(r.sent("auth.cancel")).toEqual([]);
    expect(button("Bring the key from my phone")).toBeTruthy();
  });

  it("the expired code offers a new one", async () => {
    await openHandoff();
    answerOpen();
    await r.flush();
    r.fk.event("key.handoff.state", progress("expired"));
    await r.flush();
    expect(pane()).toContain("This code has expired.");
    fireEvent.click(button("Show a new code"));
    await r.flush();
    expect(r.sent("key.handoff.open")).toHaveLength(2);
  });
});

describe("the key banner", () => {
  it.each<[string, KeyState | undefined, string | null, string | null]>([
    ["none", key({}), "Bring your account key from your phone to read and send messages here.", "No account key here"],
    ["locked", key({ state: "locked", unlock_methods: ["device"] }), "Your account key is locked", "Key locked"],
    ["opening", key({ state: "locked", opening: true }), "Opening…", "Opening the key…"],
    ["mismatch", key({ state: "mismatch" }), "This key doesn't match your account's.", "Key doesn't match"],
    ["wiped", key({ state: "wiped", wiped_reason: "device_removed" }), "This computer was removed from your account", "Key gone"],
    ["unlocked", key({ state: "unlocked" }), null, null],
    ["unknown to the daemon", undefined, null, null],
  ])("%s", async (_, k, text, chip) => {
    await r.setStatus(statusOf(SIGNED_IN, k));
    render(
      <>
        <KeyChip />
        <KeyBanner />
        <KeySheet />
      </>,
    );
    await r.flush();
    const banner = screen.queryByRole("region", { name: "Account key" });
    const chipButton = screen.queryByRole("button", { name: `${chip}. Open the account key` });
    if (text === null) {
      expect(banner).toBeNull();
      expect(document.body.textContent).toBe("");
      return;
    }
    expect(banner!.textContent).toContain(text);
    expect(chipButton!.textContent).toBe(chip);
    // The banner's "Show me" and the chip open the same sheet; its own "Close" and Escape close it.
    fireEvent.click(button("Show me"));
    await r.flush();
    await screen.findByRole("heading", { name: "Account key" });
    const sheet = screen.getByRole("dialog", { name: "Account key" });
    expect(chipButton!.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(within(sheet).getByRole("button", { name: "Close" }));
    await r.flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(chipButton!);
    await r.flush();
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Account key" }), { key: "Escape" });
    await r.flush();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("stays while its sheet is open after the key opened, and goes when closed", async () => {
    await r.setStatus(statusOf(SIGNED_IN, key({ state: "locked", unlock_methods: ["device"] })));
    render(
      <>
        <KeyChip />
        <KeySheet />
      </>,
    );
    await r.flush();
    fireEvent.click(button("Key locked. Open the account key"));
    fireEvent.click(await screen.findByRole("button", { name: "Unlock" }));
    r.fk.answer("key.unlock", { key: key({ state: "unlocked", store: "fake" }) });
    await r.flush();
    expect(button("Key open. Open the account key")).toBeTruthy();
    expect(button("Lock now")).toBeTruthy();
    fireEvent.click(button("Close"));
    expect(document.body.textContent).toBe("");
  });

  it("its sheet goes when the session ends, and stays shut when signed in again", async () => {
    await r.setStatus(statusOf(SIGNED_IN, key({})));
    render(
      <>
        <KeyChip />
        <KeySheet />
      </>,
    );
    await r.flush();
    fireEvent.click(button("No account key here. Open the account key"));
    await r.flush();
    expect(screen.getByRole("dialog", { name: "Account key" })).toBeTruthy();
    await r.setStatus(statusOf(SIGNED_OUT, key({})));
    await r.flush();
    await r.setStatus(statusOf(SIGNED_IN, key({})));
    await r.flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(button("No account key here. Open the account key").getAttribute("aria-expanded")).toBe("false");
  });

  it("is not shown signed out, nor without keys", async () => {
    await r.setStatus(statusOf(SIGNED_OUT, key({ state: "wiped", wiped_reason: "forgotten" })));
    const view = render(<KeyBanner />);
    await r.flush();
    expect(document.body.textContent).toBe("");
    view.unmount();
    r.done();
    r = accountRig([]);
    await r.setStatus(statusOf(SIGNED_IN, key({})));
    render(<KeyBanner />);
    await r.flush();
    expect(document.body.textContent).toBe("");
  });
});
