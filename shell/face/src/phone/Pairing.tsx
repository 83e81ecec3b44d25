// Pairing a phone: a hold opens pairing and the sheet shows its QR code; the phone scans it, both
// screens show the same four emoji, and a hold here confirms them. While the sheet is open its state
// is read once a second (the events may come first); nothing ticks once it is closed or settled.
//
// The QR text carries a one-time key: it lives in this sheet's state only while the code waits to
// be scanned, reaches the encoder and nothing else, and is dropped as soon as a phone scanned it.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { faceLog } from "../client/client";
import { FaceError, reasonText } from "../client/errors";
import type { Methods } from "../contract.gen";
import { t } from "../copy/copy";
import { linkDown } from "../stores/link";
import { HoldButton } from "../ui/HoldButton";
import { Qr } from "../ui/Qr";
import { canDraw } from "./glyphs";
import { named } from "../ui/Named";
import { cancelPairing, onPairing, pairStatus, readDevices, readState } from "./store";
import { refusalFor } from "./words";

export type PairPhase = Methods["wb.pair.status"]["result"]["state"];
export const PAIR_POLL_MS = 1000;

const RANK: Record<PairPhase, number> = {
  waiting: 0,
  scanned: 1,
  sas: 2,
  confirmed: 3,
  failed: 3,
  expired: 3,
  cancelled: 3,
};

export function settled(p: PairPhase): boolean {
  return RANK[p] === 3;
}

export interface PairSheet {
  pairId: string;
  /** The QR text while the code waits to be scanned; null after. */
  qr: string | null;
  openedAt: number;
  expiresIn: number;
  phase: PairPhase;
  label: string;
  platform: "ios" | "android" | null;
  sas: readonly string[];
  /** The sentence of a failed pairing. */
  failure: string | null;
}

function failureText(reason: string | undefined): string {
  if (reason === "key_mismatch") return t("phone.pair.key_mismatch");
  if (reason === "proof_failed") return t("phone.pair.proof_failed");
  return reason ? reasonText(reason) : t("phone.pair.failed");
}

// A later word never takes the sheet back (an answer read before an event may arrive after it). An
// earlier word that comes late still brings what the sheet lacks: the phone's platform is in the scan's
// event alone, and a status read that already found the emoji must not leave it out.
function advance(s: PairSheet, next: PairPhase, more: Partial<PairSheet> = {}): PairSheet {
  if (settled(s.phase)) return s;
  if (RANK[next] < RANK[s.phase]) {
    const label = s.label || more.label || "";
    const platform = s.platform ?? more.platform ?? null;
    return label === s.label && platform === s.platform ? s : { ...s, label, platform };
  }
  const out: PairSheet = { ...s, ...more, phase: next };
  if (next !== "waiting") out.qr = null;
  return out;
}

function secondsLeft(s: PairSheet, now: number): number {
  return Math.max(0, s.expiresIn - Math.floor((now - s.openedAt) / 1000));
}

function PairView({ sheet, onClose, onChange }: { sheet: PairSheet; onClose: () => void; onChange: (f: (s: PairSheet) => PairSheet) => void }) {
  const [, setTick] = useState(0);
  const [busy, setBusy] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const s = sheet;
  const down = linkDown.value;
  const noEmojiFont = useMemo(() => s.sas.some((e) => canDraw(e) === false), [s.sas.join(" ")]);

  useEffect(() => heading.current?.focus(), []);

  // The one-second reading, only while the sheet waits for something and the link is up.
  useEffect(() => {
    if (settled(s.phase) || down) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const next = () => {
      timer = setTimeout(() => {
        timer = null;
        void pairStatus(s.pairId).then(
          (r) => {
            if (!live) return;
            const more: Partial<PairSheet> = {};
            if (r.sas) more.sas = r.sas;
            if (r.device_label) more.label = r.device_label;
            if (r.state === "failed") more.failure = failureText(r.problem?.reason);
            onChange((old) => advance(old, r.state, more));
            setTick((n) => n + 1);
            if (!settled(r.state)) next();
          },
          (e: unknown) => {
            if (!live) return;
            // A pairing the daemon no longer has open has run out (or another replaced it).
            if (e instanceof FaceError && e.kind === "problem" && e.reason === "not_found") {
              onChange((old) => advance(old, "expired"));
              return;
            }
            next();
          },
        );
      }, PAIR_POLL_MS);
    };
    next();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [s.pairId, settled(s.phase), down]);

  useEffect(() => {
    if (s.phase === "confirmed") {
      void readDevices();
      void readState();
    }
  }, [s.phase]);

  async function cancel(then: PairPhase | null): Promise<void> {
    setBusy(true);
    try {
      await cancelPairing(s.pairId);
    } catch {
      // Cancelling only ends the pairing; the daemon drops an open pairing when its code runs out.
    } finally {
      setBusy(false);
    }
    if (then) onChange((old) => advance(old, then));
    else onClose();
  }

  const platform = s.platform === "android" ? t("phone.devices.android") : s.platform === "ios" ? t("phone.devices.ios") : "";
  const left = secondsLeft(s, Date.now());

  return (
    <div class="phone-sheet-back">
      <div class="phone-sheet card" role="dialog" aria-modal="true" aria-label={t("phone.pair.title")}>
        <h3 ref={heading} tabIndex={-1}>
          {t("phone.pair.title")}
        </h3>
        {s.phase === "waiting" && s.qr !== null && (
          <div class="phone-qr">
            <Qr text={s.qr} label={t("phone.pair.code")} modulePx={6} />
            <p>{t("phone.pair.scan")}</p>
            <p class="dim" role="timer" aria-live="off">
              {left === 1 ? t("phone.pair.second") : t("phone.pair.seconds", { n: left })}
            </p>
          </div>
        )}
        {(s.phase === "scanned" || s.phase === "sas") && (
          <p role="status">
            {s.label ? (
              platform ? (
                named("phone.pair.scanned", s.label, { platform })
              ) : (
                named("phone.pair.scanned_label", s.label)
              )
            ) : (
              t("phone.pair.scanned_any")
            )}
          </p>
        )}
        {s.phase === "sas" && s.sas.length === 4 && (
          <div class="phone-sas-box">
            <ul role="list" class="phone-sas" aria-label={t("phone.pair.emoji")}>
              {s.sas.map((e, i) => (
                <li key={i}>{e}</li>
              ))}
            </ul>
            <p>{t("phone.pair.match")}</p>
            {noEmojiFont && (
              <p class="hold-note" role="status">
                {t("phone.pair.no_emoji_font")}
              </p>
            )}
            <div class="row">
              <HoldButton
                method="wb.pair.confirm"
                params={{ pair_id: s.pairId }}
                label={t("phone.pair.confirm")}
                shortcut={false}
                refusal={refusalFor("wb.pair.confirm")}
                onDone={(r) => onChange((old) => advance(old, "confirmed", { label: r.device.label }))}
              />
              <button type="button" class="btn" disabled={busy || down} onClick={() => void cancel("cancelled")}>
                {t("phone.pair.mismatch")}
              </button>
            </div>
          </div>
        )}
        {s.phase === "confirmed" && (
          <p role="status">
            {s.label ? named("phone.pair.confirmed", s.label) : t("phone.pair.confirmed_any")}
          </p>
        )}
        {s.phase === "expired" && <p role="status">{t("phone.pair.expired")}</p>}
        {s.phase === "cancelled" && <p role="status">{t("phone.pair.cancelled")}</p>}
        {s.phase === "failed" && <p role="status">{s.failure ?? t("phone.pair.failed")}</p>}
        <div class="row">
          {settled(s.phase) ? (
            <button type="button" class="btn primary" onClick={onClose}>
              {t("phone.pair.done")}
            </button>
          ) : (
            <button type="button" class="btn quiet" disabled={busy} onClick={() => void cancel(null)}>
              {t("phone.pair.cancel")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** "Pair a phone" and, once a hold opened pairing, its sheet; with no phone paired yet, what pairing
 *  gives comes with it. */
export function Pairing({ first = false }: { first?: boolean } = {}) {
  const [sheet, setSheet] = useState<PairSheet | null>(null);
  const current = useRef<PairSheet | null>(null);
  current.current = sheet;

  // The phone's own words about the pairing open here.
  useEffect(() => {
    const mine = (id: string) => current.current?.pairId === id;
    const stop = onPairing({
      request: (d) => {
        if (!mine(d.pair_id)) return;
        setSheet((s) => s && advance(s, "scanned", { label: d.device_label, platform: d.platform }));
      },
      sas: (d) => {
        if (!mine(d.pair_id)) return;
        setSheet((s) => s && advance(s, "sas", { sas: d.sas }));
      },
    });
    return () => {
      stop();
      // A sheet that leaves the screen unsettled ends its pairing: nobody could confirm it here.
      const s = current.current;
      if (s && !settled(s.phase)) void cancelPairing(s.pairId).catch(() => {});
    };
  }, []);

  function opened(r: Methods["wb.pair.open"]["result"]): void {
    faceLog("pairing: open");
    setSheet({
      pairId: r.pair_id,
      qr: r.qr,
      openedAt: Date.now(),
      expiresIn: r.expires_in_s,
      phase: "waiting",
      label: "",
      platform: null,
      sas: [],
      failure: null,
    });
  }

  return (
    <section class="phone-pair" aria-label={t("phone.pair.title")}>
      {!sheet && first && (
        <>
          <p>{t("phone.devices.none")}</p>
          <p class="dim">{t("phone.pair.gives")}</p>
        </>
      )}
      {!sheet && (
        <HoldButton
          method="wb.pair.open"
          params={{}}
          label={t("phone.pair.hold")}
          shortcut={false}
          refusal={refusalFor("wb.pair.open")}
          onDone={opened}
        />
      )}
      {sheet && (
        <PairView
          sheet={sheet}
          onClose={() => setSheet(null)}
          onChange={(f) => setSheet((s) => (s ? f(s) : s))}
        />
      )}
    </section>
  );
}
