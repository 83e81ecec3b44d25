// What the account's views ask of the daemon: signing in and out, a hand-off from the phone, the
// account key locked or unlocked, this computer's name. Each call's outcome is written to the
// app's log (the method and the reason only: never a parameter, which may be a passphrase, a
// number or a code), and an answer that changes the account's state goes into its store.
import { call, faceLog } from "../client/client";
import { FaceError, logWord } from "../client/errors";
import { LIMITS, type MethodName, type Methods } from "../contract.gen";
import { t } from "../copy/copy";
import { googleFlow, phoneDoorOff, signOutUnheard, takeKey } from "../stores/account";

type Result<M extends MethodName> = Methods[M]["result"];

async function logged<M extends MethodName>(method: M, params: Methods[M]["params"]): Promise<Result<M>> {
  try {
    const r = await call(method, params);
    faceLog(`${method}: done`);
    return r;
  } catch (e) {
    faceLog(`${method} refused: ${logWord(e)}`);
    throw e;
  }
}

/** This computer's name as the person chose it, else the plain word. */
export async function deviceLabel(): Promise<string> {
  const max = LIMITS.AuthAddLaptopOpenParams.label.max_chars;
  try {
    const s = await call("settings.get", {});
    const l = (s.device_label ?? "").trim();
    if (l.length >= 1 && l.length <= max) return l;
  } catch {
    // Settings out of reach: the plain word names it.
  }
  return t("signin.this_computer");
}

/** Signs out; whether the service heard it is kept for the sign-in view. */
export async function signOut(): Promise<void> {
  const r = await logged("auth.sign_out", {});
  signOutUnheard.value = !r.session_ended;
}

/** "Continue" on the page the browser landed on after a sign-in elsewhere. */
export function confirmLanding(flow_id: string): Promise<Result<"auth.landing.confirm">> {
  return logged("auth.landing.confirm", { flow_id });
}

/** Starts signing in with Google in the system browser; the flow is the account store's. */
export async function startGoogle(): Promise<Result<"auth.google.start">> {
  const r = await logged("auth.google.start", { signin_only: true });
  googleFlow.value = r.flow_id;
  return r;
}

/** Ends a sign-in flow that is no longer wanted. */
export async function cancelFlow(flow_id: string): Promise<void> {
  await logged("auth.cancel", { flow_id });
}

/** Sends a sign-in code to a phone number; where codes cannot be sent now, the phone door closes. */
export async function startPhone(phone_number: string): Promise<Result<"auth.phone.start">> {
  try {
    return await logged("auth.phone.start", { phone_number });
  } catch (e) {
    if (e instanceof FaceError && e.kind === "problem" && e.reason === "otp_unavailable") phoneDoorOff.value = true;
    throw e;
  }
}

export async function verifyPhone(flow_id: string, code: string): Promise<void> {
  await logged("auth.phone.verify", { flow_id, code });
}

/** Adding this computer from the phone: the flow opened, read and ended. */
export const addLaptop = {
  open: async () => logged("auth.add_laptop.open", { label: await deviceLabel() }),
  status: (flow_id: string) => logged("auth.add_laptop.status", { flow_id }),
  cancel: (flow_id: string) => cancelFlow(flow_id),
};

/** Bringing the account key from the phone: the flow opened, read and ended. */
export const keyHandoff = {
  open: async () => logged("key.handoff.open", { label: await deviceLabel() }),
  status: (flow_id: string) => logged("key.handoff.status", { flow_id }),
  cancel: async (flow_id: string) => void (await logged("key.handoff.cancel", { flow_id })),
};

/** Unlocks the account key (by passphrase, or by the desktop's keyring). */
export async function unlockKey(params: Methods["key.unlock"]["params"]): Promise<Result<"key.unlock">> {
  const r = await logged("key.unlock", params);
  takeKey(r.key);
  return r;
}

/** Locks the account key on this computer. */
export async function lockKey(): Promise<void> {
  takeKey((await logged("key.lock", {})).key);
}

/** This computer's name, as other devices see it. */
export async function renameDevice(label: string): Promise<void> {
  await logged("devices.rename", { label });
}

export function listDevices(): Promise<Result<"devices.list">> {
  return logged("devices.list", {});
}
