import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ADD_QR, accountRig, pageStrings, readQr, SIGNED_IN, SIGNED_OUT, statusOf, type AccountRig } from "../../../test/accountRig";
import { reasonText } from "../../client/errors";
import { SIGN_IN_NOT_SET_UP_TEXT } from "../../copy/reasons";
import * as account from "../../stores/account";
import SignIn, { failureText, toE164 } from "./SignIn";
import { SignInSlot } from "./slot";

let r: AccountRig;

beforeEach(() => {
  r = accountRig();
});
afterEach(() => r.done());

async function mount(auth = SIGNED_OUT): Promise<() => void> {
  await r.setStatus(statusOf(auth));
  const view = render(<SignIn window="panel" />);
  await r.flush();
  return view.unmount;
}

const button = (name: string) => screen.getByRole("button", { name });

/** The sign-in slot around a stand-in room, at the given sign-in state, settled. */
async function mountSlot(auth: Parameters<typeof statusOf>[0], window: "rooms" | "panel"): Promise<void> {
  await r.setStatus(statusOf(auth));
  render(
    <SignInSlot window={window}>
      <p>the room</p>
    </SignInSlot>,
  );
  await r.flush();
  await r.flush();
}

/** The daemon's answer to opening an add-this-computer code: the QR, the two pictures, two minutes. */
function answerAdd(flow_id: string, label: string): void {
  r.fk.answer("auth.add_laptop.open", {
    flow_id,
    qr: ADD_QR,
    match: { label, emoji: ["🦊", "🌵"] },
    expires_at: "2026-01-01T00:02:00Z",
    expires_in_s: 120,
  });
}

describe("the sign-in slot", () => {
  it.each([
    ["signed_out", SIGNED_OUT, true],
    ["signing_in", { state: "signing_in" }, true],
    ["expired", { state: "expired", atom: { id: "42", name: "Asha" } }, true],
    ["signed_in", SIGNED_IN, false],
    ["signed_in with a landing to confirm", { ...SIGNED_IN, landing: { name: "Asha", masked_email: "a***@x.test", confirmed: false } }, true],
    ["signed_in with its landing confirmed", { ...SIGNED_IN, landing: { name: "Asha", masked_email: "a***@x.test", confirmed: true } }, false],
  ] as const)("%s: the sign-in view %s", async (_, auth, shown) => {
    await mountSlot(auth as never, "rooms");
    expect(screen.queryByText("the room") === null).toBe(shown);
    if (shown && auth.state !== "signed_in") expect(screen.getByRole("heading", { name: "Sign in to Quivlets" })).toBeTruthy();
  });

  it("goes to the room when the sign-in lands and back when it ends", async () => {
    await mountSlot(SIGNED_OUT, "panel");
    expect(screen.queryByText("the room")).toBeNull();
    await r.setStatus(statusOf(SIGNED_IN));
    expect(screen.getByText("the room")).toBeTruthy();
    await r.setStatus(statusOf({ state: "expired" }));
    expect(screen.getByText("Your session ended. Sign in again.")).toBeTruthy();
  });
});

describe("the link down", () => {
  it("greys the doors, and a code on screen is read again when the link comes back", async () => {
    r.fk.always("settings.get", {});
    await mount();
    r.fk.emit("node:link", "down");
    await r.flush();
    for (const name of ["Continue with Google", "Use your phone", "Use a phone number"])
      expect((button(name) as HTMLButtonElement).disabled).toBe(true);
    r.fk.emit("node:link", "up");
    await r.flush();
    fireEvent.click(button("Use your phone"));
    await r.flush();
    answerAdd("a-9", "This computer");
    await r.flush();
    expect(r.sent("auth.add_laptop.status")).toHaveLength(1);
    r.fk.emit("node:link", "down");
    r.fk.emit("node:link", "up");
    await r.flush();
    expect(r.sent("auth.add_laptop.status").map((l) => l.params)).toEqual([{ flow_id: "a-9" }, { flow_id: "a-9" }]);
  });
});

describe("Google", () => {
  it("starts a sign-in that never makes an account and waits for the browser", async () => {
    await mount();
    fireEvent.click(button("Continue with Google"));
    await r.flush();
    expect(r.sent("auth.google.start").map((l) => l.params)).toEqual([{ signin_only: true }]);
    r.fk.answer("auth.google.start", { flow_id: "g-1", opened_browser: true, url: "https://idp.test/authorize?x=1" });
    await r.flush();
    expect(screen.getByText("Finish signing in in your browser")).toBeTruthy();
    // The browser opened: the address is not shown.
    expect(screen.queryByText(/idp\.test/)).toBeNull();
    fireEvent.click(button("Cancel"));
    await r.flush();
    expect(r.sent("auth.cancel").map((l) => l.params)).toEqual([{ flow_id: "g-1" }]);
    expect(button("Continue with Google")).toBeTruthy();
  });

  it("shows the address to copy when no browser opened", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (s: string) => void copied.push(s) },
    });
    await mount();
    fireEvent.click(button("Continue with Google"));
    r.fk.answer("auth.google.start", { flow_id: "g-2", opened_browser: false, url: "https://idp.test/authorize?<b>x</b>" });
    await r.flush();
    expect(screen.getByLabelText("Sign-in address").textContent).toBe("https://idp.test/authorize?<b>x</b>");
    fireEvent.click(button("Copy"));
    await r.flush();
    expect(copied).toEqual(["https://idp.test/authorize?<b>x</b>"]);
    expect(button("Copied")).toBeTruthy();
  });

  const failures: Array<[string, Record<string, unknown>, string]> = [
    ["no_sanctuary", { masked_email: "a***@x.test" }, "There's no Quivlets account for a***@x.test. Create your account on your phone first."],
    ["no_sanctuary", { masked_email: "<i>a</i>***@x.test" }, "There's no Quivlets account for <i>a</i>***@x.test. Create your account on your phone first."],
    ["no_sanctuary", {}, "There's no Quivlets account for that address. Create your account on your phone first."],
    ["ambiguous_sanctuary", {}, "That Google account reaches more than one Quivlets account. Add this computer from your phone instead."],
    ["invite_required", {}, "Quivlets needs an invitation for this account. Ask the person who invited you."],
    ["account_conflict", {}, "That Google account belongs to another Quivlets account."],
    ["sign_in_failed", {}, "Signing in didn't work. Try again."],
    ["offline", {}, "This computer can't reach Quivlets right now. Check the network, then try again."],
    ["flow_not_found", {}, reasonText("flow_not_found")],
  ];
  it.each(failures)("auth.changed failed with %s %j reads its sentence at the doors", async (reason, args, text) => {
    await mount();
    fireEvent.click(button("Continue with Google"));
    r.fk.answer("auth.google.start", { flow_id: "g-3", opened_browser: true });
    await r.flush();
    r.fk.event("auth.changed", { state: "failed", flow_id: "g-3", problem: { reason, message: "m", retryable: false, args } });
    await r.flush();
    const note = screen.getByText(text);
    expect(note.textContent).toBe(text);
    expect(note.querySelector("*")).toBeNull();
    expect(button("Continue with Google")).toBeTruthy();
    expect(failureText({ reason, message: "m", retryable: false, args } as never)).toBe(text);
  });

  it("asks whether the landing is the person's account and confirms it with its flow", async () => {
    await mount();
    fireEvent.click(button("Continue with Google"));
    r.fk.answer("auth.google.start", { flow_id: "g-4", opened_browser: true });
    await r.flush();
    const landing = { name: "Asha <b>K</b>", masked_email: "a***@x.test", confirmed: false };
    r.fk.event("auth.changed", { state: "signed_in", flow_id: "g-4", atom: { id: "42", name: "Asha" }, landing });
    await r.setStatus(statusOf({ ...SIGNED_IN, landing }));
    expect(screen.getByRole("heading", { name: "Is this your account?" })).toBeTruthy();
    expect(screen.getByText("Asha <b>K</b>")).toBeTruthy();
    expect(screen.getByText("a***@x.test")).toBeTruthy();
    fireEvent.click(button("Yes, that's me"));
    await r.flush();
    expect(r.sent("auth.landing.confirm").map((l) => l.params)).toEqual([{ flow_id: "g-4" }]);
  });

  it.each([
    [true, false],
    [false, true],
  ])("\"No, sign out\" signs out (the server heard it: %s)", async (ended, unheard) => {
    const landing = { name: "Asha", masked_email: "a***@x.test", confirmed: false };
    await mount({ ...SIGNED_IN, landing });
    r.fk.event("auth.changed", { state: "signed_in", flow_id: "g-5", landing });
    await r.flush();
    fireEvent.click(button("No, sign out"));
    r.fk.answer("auth.sign_out", { session_ended: ended });
    await r.flush();
    expect(r.sent("auth.sign_out")).toHaveLength(1);
    await r.setStatus(statusOf(SIGNED_OUT));
    expect(screen.queryByText("Signed out here; the server couldn't be told.") !== null).toBe(unheard);
  });

  it("after the landing is refused the doors show again and no sign-in starts by itself", async () => {
    await mount();
    fireEvent.click(button("Continue with Google"));
    r.fk.answer("auth.google.start", { flow_id: "g-6", opened_browser: true });
    await r.flush();
    const landing = { name: "Asha", masked_email: "a***@x.test", confirmed: false };
    r.fk.event("auth.changed", { state: "signed_in", flow_id: "g-6", landing });
    await r.setStatus(statusOf({ ...SIGNED_IN, landing }));
    fireEvent.click(button("No, sign out"));
    r.fk.answer("auth.sign_out", { session_ended: true });
    await r.flush();
    r.fk.event("auth.changed", { state: "signed_out" });
    await r.setStatus(statusOf(SIGNED_OUT));
    expect(button("Continue with Google")).toBeTruthy();
    expect(r.sent("auth.google.start")).toHaveLength(1);
  });

  it("a landing whose flow this page never heard offers only signing out", async () => {
    await mount({ ...SIGNED_IN, landing: { name: "Asha", masked_email: "a***@x.test", confirmed: false } });
    expect(screen.queryByRole("button", { name: "Yes, that's me" })).toBeNull();
    expect(screen.getByText("Sign out and sign in again to confirm this account here.")).toBeTruthy();
    expect(button("No, sign out")).toBeTruthy();
  });
});

describe("a phone number", () => {
  it.each([
    ["+44 7700 900123", "+447700900123"],
    ["0044 (7700) 900-123", "+447700900123"],
    ["+1.415.555.0100", "+14155550100"],
    ["+0 7700 900123", null],
    ["7700900123", null],
    ["+12345", null],
    ["+1234567890123456", null],
  ])("%j is %j", (typed, e164) => {
    expect(toE164(typed)).toBe(e164);
  });

  it("sends the number made E.164, clears it, and hides the door when phone sign-in is not offered", async () => {
    await mount();
    fireEvent.click(button("Use a phone number"));
    const field = screen.getByLabelText("Phone number") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "+44 7700 900123" } });
    fireEvent.click(button("Send code"));
    await r.flush();
    expect(r.sent("auth.phone.start").map((l) => l.params)).toEqual([{ phone_number: "+447700900123" }]);
    expect(field.value).toBe("");
    r.fk.fail("auth.phone.start", { reason: "otp_unavailable" });
    await r.flush();
    expect(screen.getByText("Signing in with a phone number isn't offered yet.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Use a phone number" })).toBeNull();
    expect(account.phoneDoorOff.value).toBe(true);
    expect(pageStrings()).not.toContain("7700");
  });

  it("asks for one code at a time", async () => {
    await mount();
    fireEvent.click(button("Use a phone number"));
    const field = screen.getByLabelText("Phone number") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "+447700900123" } });
    fireEvent.click(button("Send code"));
    fireEvent.input(field, { target: { value: "+447700900123" } });
    fireEvent.submit(field.form!);
    await r.flush();
    expect(r.sent("auth.phone.start")).toHaveLength(1);
  });

  it("refuses a number without its country code before sending", async () => {
    await mount();
    fireEvent.click(button("Use a phone number"));
    fireEvent.input(screen.getByLabelText("Phone number"), { target: { value: "07700 900123" } });
    fireEvent.click(button("Send code"));
    await r.flush();
    expect(r.sent("auth.phone.start")).toEqual([]);
    expect(screen.getByText("Use the number with its country code: a + and 7 to 15 digits.")).toBeTruthy();
  });

  it.each([
    ["otp_wrong", reasonText("otp_wrong")],
    ["otp_expired", reasonText("otp_expired")],
    ["otp_rate_limited", reasonText("otp_rate_limited")],
    // Refused for good (the fake's refusals are not retryable): this copy cannot sign in at all.
    ["sign_in_unavailable", SIGN_IN_NOT_SET_UP_TEXT],
  ])("a code refused with %s reads its sentence, and the code is gone", async (reason, text) => {
    await mount();
    fireEvent.click(button("Use a phone number"));
    fireEvent.input(screen.getByLabelText("Phone number"), { target: { value: "+447700900123" } });
    fireEvent.click(button("Send code"));
    r.fk.answer("auth.phone.start", { flow_id: "p-1", expires_in_s: 300, code_length: 6 });
    await r.flush();
    const code = screen.getByLabelText("Code") as HTMLInputElement;
    fireEvent.input(code, { target: { value: "123456" } });
    fireEvent.click(button("Sign in"));
    await r.flush();
    expect(r.sent("auth.phone.verify").map((l) => l.params)).toEqual([{ flow_id: "p-1", code: "123456" }]);
    expect(code.value).toBe("");
    r.fk.fail("auth.phone.verify", { reason });
    await r.flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect(pageStrings()).not.toContain("123456");
    expect(JSON.stringify(Object.values(account).map((v) => (v && typeof v === "object" && "value" in v ? v.value : null)))).not.toContain("123456");
  });
});

describe("adding this computer from the phone", () => {
  async function openAdd(): Promise<() => void> {
    r.fk.always("settings.get", { device_label: "Asha's <desk>" });
    const unmount = await mount();
    fireEvent.click(button("Use your phone"));
    await r.flush();
    expect(r.sent("auth.add_laptop.open").map((l) => l.params)).toEqual([{ label: "Asha's <desk>" }]);
    answerAdd("a-1", "Asha's <desk>");
    await r.flush();
    return unmount;
  }

  const progress = (state: string, extra: Record<string, unknown> = {}) => ({
    flow_id: "a-1",
    door: "add_laptop",
    state,
    consents: { sign_in: "pending", key: "pending" },
    expires_in_s: 100,
    ...extra,
  });

  it("is no door when the daemon does not offer it", async () => {
    r.done();
    r = accountRig(["keys"]);
    await mount();
    expect(screen.queryByRole("button", { name: "Use your phone" })).toBeNull();
  });

  it("draws the QR the phone reads back exactly, the two pictures, the label and the time left", async () => {
    await openAdd();
    expect(readQr()).toBe(ADD_QR);
    expect(screen.getByRole("img", { name: "QR code" })).toBeTruthy();
    expect(screen.getByText("🦊")).toBeTruthy();
    expect(screen.getByText("🌵")).toBeTruthy();
    expect(screen.getAllByText("Asha's <desk>").length).toBeGreaterThan(0);
    expect(screen.getByText("Scan this with Quivlets on your phone. Check that it shows the same two pictures.")).toBeTruthy();
    expect(screen.getByText("2:00 left")).toBeTruthy();
    // Read once on show for a step missed while opening.
    expect(r.sent("auth.add_laptop.status").map((l) => l.params)).toEqual([{ flow_id: "a-1" }]);
    await r.wait(1000);
    expect(screen.getByText("1:59 left")).toBeTruthy();
    expect(pageStrings()).not.toContain(ADD_QR);
    expect(pageStrings()).not.toContain("ab".repeat(32));
  });

  it.each([
    ["waiting", "Waiting for your phone"],
    ["scanned", "Your phone has the code"],
    ["signing_in", "Approve on your phone"],
    ["awaiting_key", "Approve on your phone"],
    ["proving", "Checking the key"],
    ["done", "This computer is added"],
    ["something_new", "Unknown"],
  ])("key.handoff.state %s reads %j", async (state, text) => {
    await openAdd();
    r.fk.event("key.handoff.state", progress(state));
    await r.flush();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([
    ["other_sanctuary", "That phone is signed in to another account"],
    ["handoff_used", "That code was already used. Show a new one."],
    ["proof_failed", "The key from your phone couldn't be checked, so it wasn't taken."],
    ["keyring_unsupported", "Your phone's Quivlets needs an update before it can hand the key over."],
    ["offline", reasonText("offline")],
  ])("a failed hand-off (%s) reads its sentence, drops the QR and offers a new code", async (reason, text) => {
    await openAdd();
    r.fk.event("key.handoff.state", progress("failed", { problem: { reason, message: "m", retryable: false } }));
    await r.flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect(document.querySelector("svg.qr")).toBeNull();
    fireEvent.click(button("Show a new code"));
    await r.flush();
    expect(r.sent("auth.add_laptop.open")).toHaveLength(2);
  });

  it("expires when the countdown runs out while the phone never scanned", async () => {
    await openAdd();
    await r.wait(120_000);
    expect(document.querySelector("svg.qr")).toBeNull();
    expect(screen.getByText("This code has expired.")).toBeTruthy();
    expect(button("Show a new code")).toBeTruthy();
    // No timer runs once the code is gone.
    await r.wait(5000);
    expect(r.sent("auth.add_laptop.status")).toHaveLength(1);
  });

  it("a step of another flow changes nothing; Cancel ends this one", async () => {
    await openAdd();
    r.fk.event("key.handoff.state", { ...progress("done"), flow_id: "other" });
    await r.flush();
    expect(screen.getByText("Waiting for your phone")).toBeTruthy();
    fireEvent.click(button("Cancel"));
    await r.flush();
    expect(r.sent("auth.cancel").map((l) => l.params)).toEqual([{ flow_id: "a-1" }]);
    expect(button("Use your phone")).toBeTruthy();
    expect(account.holdSignIn.value).toBe(false);
  });

  it("keeps its place through the sign-in it brings until the person goes on", async () => {
    r.fk.always("settings.get", {});
    await mountSlot(SIGNED_OUT, "panel");
    fireEvent.click(button("Use your phone"));
    await r.flush();
    expect(r.sent("auth.add_laptop.open").map((l) => l.params)).toEqual([{ label: "This computer" }]);
    answerAdd("a-1", "This computer");
    await r.flush();
    r.fk.event("key.handoff.state", progress("awaiting_key"));
    await r.setStatus(statusOf(SIGNED_IN));
    expect(screen.queryByText("the room")).toBeNull();
    r.fk.event("key.handoff.state", progress("done"));
    await r.flush();
    expect(screen.getByText("This computer is added")).toBeTruthy();
    fireEvent.click(button("Continue"));
    await r.flush();
    expect(screen.getByText("the room")).toBeTruthy();
  });

  it.each([
    ["waiting", 1],
    ["scanned", 0],
  ])("leaving the view while %s cancels the code %i times", async (state, cancels) => {
    const unmount = await openAdd();
    r.fk.event("key.handoff.state", progress(state));
    await r.flush();
    unmount();
    await r.flush();
    expect(r.sent("auth.cancel")).toHaveLength(cancels);
  });
});
