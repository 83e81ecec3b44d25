// "This computer": what this laptop's Quivlets is doing, in both the panel and the rooms window.
// Who is signed in, whether the Companion is there and the link encrypted, the hands and the
// folders they may read, drafts waiting, and which version runs.
import { useState } from "preact/hooks";
import { bridge } from "../client/bridge";
import { faceLog } from "../client/client";
import { t } from "../copy/copy";
import { REASONS } from "../copy/reasons";
import { info } from "../stores/node";
import { refresh as refreshStatus, status } from "../stores/status";
import { companionText } from "../ui/StatusLine";
import type { RoomProps } from "./registry";

function grantNote(word: string): string | null {
  if (word === "granted") return t("home.shared");
  if (!word.startsWith("refused:")) return null;
  const reason = word.slice("refused:".length);
  const known = Object.prototype.hasOwnProperty.call(REASONS, reason)
    ? (REASONS as Readonly<Record<string, string>>)[reason]
    : undefined;
  return known ?? "That did not work.";
}

export default function Home(props: RoomProps) {
  const s = status.value;
  const n = info.value;
  const [note, setNote] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);

  async function share(): Promise<void> {
    setAsking(true);
    setNote(null);
    let word: string;
    try {
      word = await bridge.GrantFolder("read", false, false);
    } catch (e) {
      word = "refused:internal";
      void e;
    }
    faceLog("grant: " + word);
    setAsking(false);
    setNote(grantNote(word));
    if (word === "granted") void refreshStatus().catch(() => {});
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
  const grants = hands?.grants ?? 0;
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
            <p>{hands.paused ? t("home.hands_paused") : t("home.hands_on")}</p>
            <p class="dim">{grants === 1 ? t("home.folder") : t("home.folders", { n: grants })}</p>
            <div class="row">
              <button type="button" class="btn" disabled={asking} onClick={() => void share()}>
                {t("home.share")}
              </button>
              {note && (
                <span class="hold-note" role="status">
                  {note}
                </span>
              )}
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
