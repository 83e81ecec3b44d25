// What the Companion may reach of this computer's sessions: a seat on a seat session (its proposals
// reach the session, each released from the phone), how much it may see of each session, how much
// it may read of the sessions in each code folder (and what it asked for), and a folder's sandbox.
// Everything that widens is a hold with the session or the folder as its subject; "Off", closing a
// seat and putting the sandbox back only narrow, so a click does them.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import type { WbSession } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { grants as handsGrants } from "../stores/hands";
import { linkDown } from "../stores/link";
import { useClickCall } from "../ui/clickCall";
import { HoldButton } from "../ui/HoldButton";
import { Note } from "../ui/Note";
import { tilde } from "../workbench/format";
import { named } from "../ui/Named";
import {
  closeSeat,
  liveSessions,
  noteRepoWatch,
  noteSandbox,
  noteWatch,
  patchSession,
  repoAsks,
  repoGrants,
  repoWatchOff,
  sandboxOff,
  sandboxOn,
  sessions,
  watchLevels,
  watchOff,
  type RepoLevel,
  type WatchLevel,
} from "./store";
import { Switch } from "./Switch";
import { clock, folderName, holdOnName, refusalFor } from "./words";
import { RowList } from "./RowList";

const SEAT_LENGTHS = [
  { s: 900, len: "phone.reach.len_15m", hold: "phone.reach.seat_15m" },
  { s: 3600, len: "phone.reach.len_1h", hold: "phone.reach.seat_1h" },
  { s: 7200, len: "phone.reach.len_2h", hold: "phone.reach.seat_2h" },
] as const;
const WATCH_LENGTHS = [
  { s: 3600, len: "phone.reach.len_1h" },
  { s: 86400, len: "phone.reach.len_1d" },
] as const;
const SESSION_LEVELS: readonly WatchLevel[] = ["off", "L0", "L1", "L2"];
const FOLDER_LEVELS: readonly RepoLevel[] = ["off", "L1", "L2"];

function levelWord(level: string): string {
  return t(`phone.reach.level_${level === "L0" || level === "L1" || level === "L2" ? level : "off"}` as CopyKey);
}

function Seat({ s }: { s: WbSession }) {
  const [len, setLen] = useState(3600);
  const { note, busy, run } = useClickCall();
  const open = s.seat_open;
  const choice = SEAT_LENGTHS.find((x) => x.s === len) ?? SEAT_LENGTHS[1];
  if (open) {
    return (
      <div class="row">
        <span>{t("phone.reach.seat_until", { time: clock(open.expires_at) })}</span>
        <button
          type="button"
          class="btn"
          disabled={busy || linkDown.value}
          onClick={() =>
            void run(
              () => closeSeat(s.sid, open.seat_id),
              refusalFor("wb.seat.close"),
            )
          }
        >
          {t("phone.reach.seat_close")}
        </button>
        <Note text={note} />
      </div>
    );
  }
  return (
    <div class="row">
      <label>
        {t("phone.reach.seat_for")}{" "}
        <select value={String(len)} onChange={(e) => setLen(Number((e.currentTarget as HTMLSelectElement).value))}>
          {SEAT_LENGTHS.map((x) => (
            <option key={x.s} value={String(x.s)}>
              {t(x.len)}
            </option>
          ))}
        </select>
      </label>
      <HoldButton
        method="wb.seat.open"
        params={{ sid: s.sid, ttl_s: choice.s }}
        label={t(choice.hold)}
        shortcut={false}
        refusal={refusalFor("wb.seat.open")}
        onDone={(r) => patchSession(s.sid, (x) => ({ ...x, seat_open: { seat_id: r.seat_id, expires_at: r.expires_at } }))}
      />
    </div>
  );
}

interface LevelPickerProps<L extends string> {
  label: string;
  levels: readonly L[];
  current: L;
  /** What the picker starts at when it differs from `current` (an ask of the Companion's). */
  suggested?: L | undefined;
  /** The hold that sets a level other than "off", for the chosen level and length. */
  hold: (level: L, ttl_s: number) => ComponentChildren;
  /** Sets "off" at once. */
  turnOff: () => Promise<unknown>;
  refused: (e: unknown) => string;
}

function LevelPicker<L extends string>(props: LevelPickerProps<L>) {
  const [chosen, setChosen] = useState<L | null>(null);
  const [len, setLen] = useState(3600);
  const { note, busy, run } = useClickCall();
  const want = chosen ?? props.suggested ?? props.current;

  function pick(level: L): void {
    if (level === ("off" as L)) {
      if (props.current === level) {
        setChosen(null);
        return;
      }
      setChosen(level);
      void run(async () => {
        try {
          await props.turnOff();
        } catch (e) {
          setChosen(null);
          throw e;
        }
      }, props.refused);
      return;
    }
    setChosen(level === props.current ? null : level);
  }

  return (
    <div class="phone-level">
      <label>
        {props.label}{" "}
        <select
          value={want}
          disabled={busy || linkDown.value}
          onChange={(e) => pick((e.currentTarget as HTMLSelectElement).value as L)}
        >
          {props.levels.map((l) => (
            <option key={l} value={l}>
              {levelWord(l)}
            </option>
          ))}
        </select>
      </label>
      {want !== props.current && want !== ("off" as L) && (
        <span class="row">
          <label>
            {t("phone.reach.watch_for")}{" "}
            <select value={String(len)} onChange={(e) => setLen(Number((e.currentTarget as HTMLSelectElement).value))}>
              {WATCH_LENGTHS.map((x) => (
                <option key={x.s} value={String(x.s)}>
                  {t(x.len)}
                </option>
              ))}
            </select>
          </label>
          {props.hold(want, len)}
        </span>
      )}
      <Note text={note} />
    </div>
  );
}

function SessionReach({ s }: { s: WbSession }) {
  const mine = watchLevels.value[s.sid];
  const level: WatchLevel = mine?.level ?? s.read_open?.level ?? "off";
  const until = mine?.expires_at ?? s.read_open?.expires_at;
  return (
    <li class="card phone-session" data-sid={s.sid}>
      <p class="phone-session-name">
        <bdi>{s.name}</bdi> <span class="dim">{s.kind === "claude" ? t("phone.reach.claude") : t("phone.reach.shell")}</span>
        {s.seat && <span class="dim"> · {t("phone.reach.seat")}</span>}
      </p>
      {s.read_open && <p class="dim">{t("phone.reach.read_until", { time: clock(s.read_open.expires_at) })}</p>}
      {s.seat && s.kind === "claude" && <Seat s={s} />}
      <LevelPicker<WatchLevel>
        key={level}
        label={t("phone.reach.watch")}
        levels={SESSION_LEVELS}
        current={level}
        turnOff={() => watchOff(s.sid)}
        refused={refusalFor("wb.watch.set")}
        hold={(want, ttl_s) => (
          <HoldButton
            method="wb.watch.set"
            params={{ sid: s.sid, level: want, ttl_s }}
            label={t("phone.reach.hold_allow")}
            shortcut={false}
            refusal={refusalFor("wb.watch.set")}
            onDone={(r) => noteWatch(s.sid, r.level, r.expires_at)}
          />
        )}
      />
      {level !== "off" && until && !s.read_open && (
        <p class="dim">{t("phone.reach.level_until", { level: levelWord(level), time: clock(until) })}</p>
      )}
    </li>
  );
}

function FolderReach({ grantId, path }: { grantId: string; path: string }) {
  const g = repoGrants.value.find((x) => x.repo_grant_id === grantId);
  const ask = repoAsks.value.find((x) => x.repo_grant_id === grantId);
  const level: RepoLevel = g?.level ?? "off";
  const off = sandboxOff(grantId);
  return (
    <li class="card phone-folder" data-grant={grantId}>
      <p class="phone-folder-path">
        <bdi>{tilde(path)}</bdi>
      </p>
      {g && <p class="dim">{t("phone.reach.level_until", { level: levelWord(g.level), time: clock(g.expires_at) })}</p>}
      {ask && ask.level !== level && (
        <p role="status">{named("phone.reach.ask", folderName(path), { level: levelWord(ask.level) }, "folder")}</p>
      )}
      <LevelPicker<RepoLevel>
        key={`${level}|${ask?.level ?? ""}`}
        label={t("phone.reach.folder_watch")}
        levels={FOLDER_LEVELS}
        current={level}
        suggested={ask && ask.level !== level ? ask.level : undefined}
        turnOff={() => repoWatchOff(grantId)}
        refused={refusalFor("wb.repo.watch.set")}
        hold={(want, ttl_s) => (
          <HoldButton
            method="wb.repo.watch.set"
            params={{ repo_grant_id: grantId, level: want, ttl_s }}
            label={t("phone.reach.hold_allow")}
            shortcut={false}
            refusal={refusalFor("wb.repo.watch.set")}
            onDone={(r) => noteRepoWatch(grantId, r.level, r.expires_at)}
          />
        )}
      />
      <Switch
        label={t("phone.reach.sandbox")}
        on={off}
        hold={
          <HoldButton
            method="wb.sandbox.optout"
            params={{ repo_grant_id: grantId, optout: true }}
            label={t("phone.use.hold_on")}
            name={holdOnName("phone.reach.sandbox")}
            shortcut={false}
            refusal={refusalFor("wb.sandbox.optout")}
            onDone={(r) => noteSandbox(grantId, r.sandbox === "off")}
          />
        }
        turnOff={() => sandboxOn(grantId)}
        refused={refusalFor("wb.sandbox.optout")}
      />
    </li>
  );
}

export function Reach() {
  const live = liveSessions(sessions.value);
  const folders = handsGrants.value.filter((g) => g.repo);
  return (
    <section class="phone-reach" aria-label={t("phone.reach.title")}>
      <h3>{t("phone.reach.title")}</h3>
      <h4>{t("phone.reach.sessions")}</h4>
      <RowList items={live} none="phone.reach.no_sessions" cls="phone-sessions" row={(s) => <SessionReach key={s.sid} s={s} />} />
      <h4>{t("phone.reach.folders")}</h4>
      <RowList items={folders} none="phone.reach.no_folders" cls="phone-folders" row={(g) => <FolderReach key={g.grant_id} grantId={g.grant_id} path={g.path} />} />
    </section>
  );
}
