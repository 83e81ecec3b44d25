// While nobody is signed in on this computer (or a Google sign-in's account waits to be confirmed),
// a window's slot shows the sign-in view instead of its room. The view is its own chunk, loaded the
// first time it is needed; this wrapper is all the entry carries.
import type { ComponentChildren, ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t } from "../../copy/copy";
import type { WindowName } from "../../client/route";
import { signInShown } from "../../stores/account";

type SignInView = ComponentType<{ window: WindowName }>;
let loading: Promise<SignInView> | null = null;

function load(): Promise<SignInView> {
  if (!loading) {
    loading = import("./SignIn").then((m) => m.default);
    loading.catch(() => (loading = null));
  }
  return loading;
}

export function SignInSlot(props: { window: WindowName; onReady?: (() => void) | undefined; children: ComponentChildren }) {
  const shown = signInShown.value;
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
  useEffect(() => {
    if (shown && View) props.onReady?.();
  }, [shown, View]);
  if (!shown) return <>{props.children}</>;
  if (failed) return <p class="room-wait">{t("rooms.failed")}</p>;
  if (!View) return <p class="room-wait">{t("rooms.loading")}</p>;
  return <View window={props.window} />;
}
