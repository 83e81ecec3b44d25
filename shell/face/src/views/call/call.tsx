// The call window's view (its own chunk): a ring with the caller's picture, a call being placed,
// the call that is up with its timer and controls, the end of a call, the changed-key sheet and a
// group ring that only says to join on the phone. One call at a time; every name is text.
import { effect, untracked } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { onApp } from "../../client/bridge";
import type { CallPin, Peer } from "../../contract.gen";
import { t } from "../../copy/copy";
import { knownName, pinChange, startIntent, type CallInfo, type MediaInfo } from "../../stores/calls";
import * as node from "../../stores/node";
import { Note } from "../../ui/Note";
import { PageHold } from "./PageHold";
import {
  accept,
  callBack,
  cancelPlacing,
  cardShown,
  clock,
  close,
  closeSheet,
  decline,
  end,
  explainMic,
  groups,
  miniState,
  mute,
  nameOf,
  mutedOf,
  noteOf,
  pinOf,
  readAsked,
  readAvatar,
  readPins,
  setMini,
  sheetState,
  takePinChange,
  takeStart,
  trust,
  view,
  type Placing,
} from "./window";
import "./call.css";

function later(f: () => void): () => void {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(f);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(f, 0);
  return () => clearTimeout(id);
}

/** The person's picture (or the space's), fetched once while the card shows; initials without one. */
function Avatar({ peer, who, id, v }: { peer: Peer; who: "atom" | "space"; id: string; v?: string | undefined }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!v || !node.has("avatars")) return;
    let live = true;
    let made: string | null = null;
    void readAvatar(who, id).then(
      (r) => {
        if (!live || (r.mime !== "image/jpeg" && r.mime !== "image/png")) return;
        let bin: string;
        try {
          bin = atob(r.data);
        } catch {
          return;
        }
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        made = URL.createObjectURL(new Blob([bytes], { type: r.mime }));
        setUrl(made);
      },
      () => {},
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [who, id, v]);
  const name = nameOf(peer);
  if (url) return <img class="call-avatar" src={url} alt={t("callv.picture", { name })} />;
  return (
    <span class="call-avatar" role="img" aria-label={t("callv.picture", { name })}>
      {[...name][0]?.toUpperCase() ?? "?"}
    </span>
  );
}

// call.card_shown once the card is painted while the window is shown (the frame after the one it
// was put in, and again when a hidden window is shown).
function useCardShown(callId: string): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    const attempt = () => {
      stop?.();
      stop = later(() => {
        stop = later(() => {
          stop = null;
          if (document.visibilityState !== "hidden") cardShown(callId);
        });
      });
    };
    attempt();
    const onVis = () => document.visibilityState !== "hidden" && attempt();
    document.addEventListener("visibilitychange", onVis);
    const off = onApp("node:call", (d) => d === "shown" && attempt());
    return () => {
      stop?.();
      document.removeEventListener("visibilitychange", onVis);
      off();
    };
  }, [callId]);
}

function RingCard({ c }: { c: CallInfo }) {
  useCardShown(c.call_id);
  useEffect(() => void readPins(c.call_id, c.peer), [c.call_id]);
  const name = nameOf(c.peer);
  return (
    <section class="call-card" aria-labelledby="call-title">
      <Avatar peer={c.peer} who="atom" id={c.peer.atom_id} v={c.peer.avatar_v} />
      <h2 id="call-title">{knownName(c.peer) ? t("callv.ring", { name }) : t("callv.ring_someone")}</h2>
      {c.media === "video" && <p class="dim">{t("callv.video_ring")}</p>}
      <div class="call-actions">
        <button type="button" class="btn primary call-accept" onClick={() => void accept(c)}>
          {t("callv.accept")}
        </button>
        <button type="button" class="btn call-decline" onClick={() => void decline(c)}>
          {t("callv.decline")}
        </button>
      </div>
      <Note text={noteOf(c.call_id)} block />
      {explainMic.value && <p class="faint">{t("callv.mic_explain")}</p>}
    </section>
  );
}

function GroupRing({ c }: { c: CallInfo }) {
  useCardShown(c.call_id);
  const name = nameOf(c.peer);
  const space = c.channel?.name ?? "";
  return (
    <section class="call-card" aria-labelledby="call-title">
      {c.channel ? (
        <Avatar peer={{ atom_id: c.channel.id, name: space }} who="space" id={c.channel.id} v={c.channel.avatar_v} />
      ) : (
        <Avatar peer={c.peer} who="atom" id={c.peer.atom_id} v={c.peer.avatar_v} />
      )}
      <h2 id="call-title">{t("callv.group_ring", { name, space })}</h2>
      <p class="dim">{t("callv.group_phone")}</p>
      <div class="call-actions">
        <button type="button" class="btn" onClick={() => void decline(c)}>
          {t("callv.dismiss")}
        </button>
      </div>
      <Note text={noteOf(c.call_id)} block />
    </section>
  );
}

function PlacingView({ p }: { p: Placing }) {
  return (
    <section class="call-card" aria-labelledby="call-title">
      <Avatar peer={{ atom_id: p.peer_id, name: p.name }} who="atom" id={p.peer_id} />
      <h2 id="call-title">{t("callv.calling", { name: p.name })}</h2>
      <div class="call-actions">
        <button type="button" class="btn" onClick={() => void cancelPlacing()} disabled={p.cancel === true}>
          {t("callv.cancel")}
        </button>
      </div>
      <Note text={p.call_id ? noteOf(p.call_id) : null} block />
    </section>
  );
}

// The time now, ticking once a second only while `on`; nothing runs otherwise.
function useNow(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [on]);
  return now;
}

function KeyLine({ pin, name }: { pin: CallPin | null; name: string }) {
  if (!pin || pin.state !== "trusted") return null;
  return (
    <p class="call-key">
      <span>{t("callv.key_checked", { name })}</span> <code>{groups(pin.fingerprint)}</code>
    </p>
  );
}

function LiveView({ c, m }: { c: CallInfo; m: MediaInfo | null }) {
  const active = c.state === "active" && !!c.active_since;
  useEffect(() => void readPins(c.call_id, c.peer, active), [c.call_id, active]);
  const now = useNow(active);
  const name = nameOf(c.peer);
  const muted = mutedOf(c, m);
  const small = miniState.value;
  const timer = active ? clock(now - Date.parse(c.active_since!)) : null;
  const status = timer ?? t("callv.connecting");
  return (
    <section class={"call-live" + (small ? " mini" : "")} aria-labelledby="call-title">
      {!small && <Avatar peer={c.peer} who="atom" id={c.peer.atom_id} v={c.peer.avatar_v} />}
      <h2 id="call-title">{name}</h2>
      <p class="call-status" role="timer" aria-label={t("callv.timer")}>
        {status}
      </p>
      <div class="call-actions">
        <button type="button" class="btn" aria-pressed={muted} onClick={() => void mute(c, !muted)}>
          {muted ? t("callv.unmute") : t("callv.mute")}
        </button>
        <button type="button" class="btn danger" onClick={() => void end(c.call_id)}>
          {t("callv.end_call")}
        </button>
        <button type="button" class="btn quiet" onClick={() => setMini(!small)}>
          {small ? t("callv.big") : t("callv.small")}
        </button>
      </div>
      <Note text={noteOf(c.call_id)} block />
      {!small && (
        <div class="call-lines">
          {muted && <p>{t("callv.mic_off")}</p>}
          {m?.peer_muted && <p>{t("callv.peer_muted", { name })}</p>}
          {m?.cause === "no_microphone" && <p>{t("callv.cause.no_microphone", { name })}</p>}
          {m?.input && <p class="dim">{t("callv.input", { input: m.input })}</p>}
          <KeyLine pin={pinOf(c.peer.atom_id)} name={name} />
        </div>
      )}
    </section>
  );
}

function EndedView({ title, text, lasted }: { title: string; text: string; lasted: string | null }) {
  return (
    <section class="call-card" aria-labelledby="call-title">
      <h2 id="call-title">{title}</h2>
      <p>{text}</p>
      {lasted && <p class="dim">{lasted}</p>}
      <div class="call-actions">
        <button type="button" class="btn primary" onClick={() => callBack()}>
          {t("callv.call_back")}
        </button>
        <button type="button" class="btn" onClick={() => close()}>
          {t("callv.close")}
        </button>
      </div>
    </section>
  );
}

function PinSheet() {
  const s = sheetState.value;
  if (!s) return null;
  const name = s.name;
  return (
    <div class="call-sheet" role="dialog" aria-modal="true" aria-labelledby="pin-title">
      <h2 id="pin-title">{t("callv.pin.title", { name })}</h2>
      <dl class="call-fps">
        <dt>{t("callv.pin.before")}</dt>
        <dd>
          <code>{groups(s.before, 64)}</code>
        </dd>
        {s.now && (
          <>
            <dt>{t("callv.pin.now")}</dt>
            <dd>
              <code>{groups(s.now, 64)}</code>
            </dd>
          </>
        )}
      </dl>
      <p>{t("callv.pin.explain", { name })}</p>
      {s.trusted ? (
        <p role="status">{t("callv.pin.trusted", { name })}</p>
      ) : s.now ? (
        <PageHold label={t("callv.pin.hold")} hint={t("callv.pin.hint")} onGesture={(g) => trust(g)} />
      ) : (
        <p class="dim">{t("callv.pin.unknown", { name })}</p>
      )}
      <Note text={s.note} block />
      <div class="call-actions">
        <button type="button" class="btn quiet" onClick={() => closeSheet()}>
          {s.trusted ? t("callv.close") : t("callv.pin.not_now")}
        </button>
      </div>
    </div>
  );
}

function Body() {
  const v = view.value;
  switch (v.kind) {
    case "ring":
      return <RingCard key={v.call.call_id} c={v.call} />;
    case "group":
      return <GroupRing key={v.call.call_id} c={v.call} />;
    case "placing":
      return <PlacingView p={v.placing} />;
    case "live":
      return <LiveView key={v.call.call_id} c={v.call} m={v.media} />;
    case "ended":
      return <EndedView title={t("callv.ended")} text={v.text} lasted={v.lasted} />;
    case "failed":
      return <EndedView title={t("callv.not_placed")} text={v.failure.text} lasted={null} />;
    default:
      return <p class="call-idle">{t("call.idle")}</p>;
  }
}

export default function CallWindow({ onReady }: { onReady?: (() => void) | undefined }) {
  useEffect(() => {
    void readAsked();
    const stops = [
      // A call asked for from a conversation is placed as soon as it is handed over.
      effect(() => {
        if (startIntent.value) untracked(takeStart);
      }),
      effect(() => {
        if (pinChange.value) untracked(takePinChange);
      }),
    ];
    onReady?.();
    return () => stops.forEach((s) => s());
  }, []);
  return (
    <div class={"call-body" + (miniState.value ? " mini" : "")}>
      {/* The sheet stands in for the call's view while it is open: one thing to read at a time. */}
      {sheetState.value ? <PinSheet /> : <Body />}
    </div>
  );
}
