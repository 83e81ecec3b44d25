// While nobody is signed in on this computer (or a Google sign-in's account waits to be confirmed),
// a window's slot shows the sign-in view instead of its room. Settings is the exception while signed
// out: what it switches (starting at login, the microphone, the talk key, updates) is this
// computer's and needs no account, so it opens with the sign-in card in its account's place. The
// view is its own chunk, loaded the first time it is needed; this wrapper is all the entry carries.
import type { ComponentChildren, ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t } from "../../copy/copy";
import type { WindowName } from "../../client/route";
import { signInShown } from "../../stores/account";
import { status } from "../../stores/status";

type SignInView = ComponentType<{ window: WindowName }>;
let loading: Promise<SignInView> | null = null;

function load(): Promise<SignInView> {
  if (!loading) {
    loading = import("./SignIn").then((m) => m.default);
    loading.catch(() => (loading = null));
  }
  return loading;
}

/** Whether the status says nobody is signed in here (not a landing still to confirm). */
export function signedOut(): boolean {
  const s = status.value;
  return s !== null && s.auth.state !== "signed_in";
}

/** The rooms that open while signed out: this computer's own views, which need no account. */
export function opensSignedOut(room: string): boolean {
  return room === "" || room === "settings";
}

// The sign-in view once loaded, with its loading and failure in the view's place meanwhile.
function useSignInView(shown: boolean): { View: SignInView | null; failed: boolean } {
  const [View, setView] = useState<SignInView | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!shown || View) return;
    let live = true;
    load().then(
      (v) => live && setView(() => v),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [shown]);
  return { View, failed };
}

function Drawn({ View, failed, window }: { View: SignInView | null; failed: boolean; window: WindowName }) {
  if (failed) return <p class="room-wait">{t("rooms.failed")}</p>;
  if (!View) return <p class="room-wait">{t("rooms.loading")}</p>;
  return <View window={window} />;
}

/** The sign-in view where a room that opens signed out (Settings) puts its account. */
export function SignInCard({ window }: { window: WindowName }) {
  return <Drawn {...useSignInView(true)} window={window} />;
}

export function SignInSlot(props: {
  window: WindowName;
  /** The room the slot holds; Settings stays while signed out. */
  room?: string | undefined;
  onReady?: (() => void) | undefined;
  children: ComponentChildren;
}) {
  const shown = signInShown.value && !(props.room === "settings" && signedOut());
  const v = useSignInView(shown);
  useEffect(() => {
    if (shown && v.View) props.onReady?.();
  }, [shown, v.View]);
  if (!shown) return <>{props.children}</>;
  return <Drawn {...v} window={props.window} />;
}
