// "This computer": what this laptop's Quivlets is doing, in both the panel and the rooms window.
// Who is signed in, whether the Companion is there and the link encrypted, the hands and the
// folders they may read, drafts waiting, and which version runs.
import { useState } from "preact/hooks";
import { reasonText } from "../client/errors";
import { t } from "../copy/copy";
import { grants, paused, shareFolder } from "../stores/hands";
import { info } from "../stores/node";
import { status } from "../stores/status";
import { Note } from "../ui/Note";
import { companionText } from "../ui/StatusLine";
import type { RoomProps } from "./props";

function grantNote(word: string): string | null {
  if (word === "granted") return t("home.shared");
  if (!word.startsWith("refused:")) return null;
  return reasonText(word.slice("refused:".length));
}

export default function Home(props: RoomProps) {
  const s = status.value;
  const n = info.value;
  const [note, setNote] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);

  async function share(): Promise<void> {
    setAsking(true);
    setNote(null);
    const word = await shareFolder("read", false, false);
    setAsking(false);
    setNote(grantNote(word));
  }

  if (!s) {
    return (
      <section class="home" aria-label={t("room.home")}>
        <h2 class="home-title">{t("room.home")}</h2>
        <p class="dim">{t("home.reading")}</p>
      </section>
    );
  }

  const signedIn = s.auth.state === "signed_in";
  const name = s.auth.atom?.name ?? "";
  const hands = s.hands;
  // The hands store follows pauses and grants as they happen; the snapshot fills in until it has.
  const isPaused = paused.value ?? hands?.paused ?? false;
  const shared = grants.value.length || (hands?.grants ?? 0);
  const drafts = s.drafts_pending;
  const version = n?.daemon.version ?? s.daemon_version;
  const testBuild = (n?.daemon.build ?? s.build) === "test";

  return (
    <section class="home" aria-label={t("room.home")} data-window={props.window}>
      <h2 class="home-title">{t("room.home")}</h2>

      <div class="card">
        <h3>{t("home.account")}</h3>
        <p>{signedIn && name ? t("home.signed_in", { name }) : t("home.signed_out")}</p>
      </div>

      <div class="card">
        <h3>{t("home.companion")}</h3>
        <p>{companionText(s)}</p>
        {signedIn && (
          <p class="dim">{s.droplet.secure ? t("home.encrypted") : t("home.not_encrypted")}</p>
        )}
      </div>

      <div class="card">
        <h3>{t("home.hands")}</h3>
        {hands ? (
          <>
            <p>{isPaused ? t("home.hands_paused") : t("home.hands_on")}</p>
            <p class="dim">{shared === 1 ? t("home.folder") : t("home.folders", { n: shared })}</p>
            <div class="row">
              <button type="button" class="btn" disabled={asking} onClick={() => void share()}>
                {t("home.share")}
              </button>
              <Note text={note} />
            </div>
          </>
        ) : (
          <p class="dim">{t("home.hands_absent")}</p>
        )}
      </div>

      <div class="card">
        <h3>{t("home.drafts")}</h3>
        <p>
          {drafts === 0
            ? t("home.drafts_none")
            : drafts === 1
              ? t("home.draft_waiting")
              : t("home.drafts_waiting", { n: drafts })}
        </p>
      </div>

      <div class="card">
        <h3>{t("home.about")}</h3>
        <p class="dim">{t("home.version", { v: version })}</p>
        {testBuild && <p class="faint">{t("home.test_build")}</p>}
      </div>
    </section>
  );
}
