// One hand-off from the phone, on either door: adding this computer, or bringing the account key to
// a computer already signed in. It opens the flow, draws the QR with the two pictures both screens
// show and the time left, and follows the phone's steps (`key.handoff.state`, read once more on
// show and on each rise of the link). The QR text is a secret on screen only: it lives in this
// component's state, goes into the QR and nowhere else, and is dropped as soon as the flow ends.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, reasonText } from "../client/errors";
import type { HandoffDoor, HandoffProgress, HandoffState, LaptopMatch, Problem } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { followHandoff, handoff } from "../stores/account";
import { Qr } from "../ui/Qr";
import "./account.css";

export interface HandoffOpen {
  flow_id: string;
  qr: string;
  match: LaptopMatch;
  expires_in_s: number;
}

export type HandoffEnd = "done" | "cancelled";

export interface HandoffFlowProps {
  door: HandoffDoor;
  open: () => Promise<HandoffOpen>;
  status: (flowId: string) => Promise<HandoffProgress>;
  cancel: (flowId: string) => Promise<void>;
  /** The sentence for a refused open (the door's own words for its reasons). */
  refusal?: (e: unknown) => string;
  /** The flow reached "done", or the person left it. */
  onEnd: (how: HandoffEnd) => void;
  /** Each step as it is heard (the sign-in view keeps its place while one is under way). */
  onStep?: (state: HandoffState) => void;
}

interface Flow {
  id: string;
  qr: string;
  match: LaptopMatch;
  deadline: number;
}

// The QR texts the daemon makes, by door; anything else is not what it sent and is not drawn.
export const QR_TEXT: Readonly<Record<HandoffDoor, RegExp>> = {
  add_laptop: /^ZVK-ADD\.1\.[0-9a-f-]{36}\.[0-9a-f]{64}$/,
  key_handoff: /^ZVK-HANDOFF\.1\.[0-9a-f-]{36}\.[0-9a-f]{64}$/,
};

const LIVE: ReadonlySet<HandoffState> = new Set(["waiting", "scanned", "signing_in", "awaiting_key", "proving"]);
const KNOWN: ReadonlySet<string> = new Set([...LIVE, "done", "failed", "expired", "cancelled"]);

const FAIL_KEYS: Readonly<Record<string, CopyKey>> = {
  other_sanctuary: "key.fail.other_sanctuary",
  handoff_used: "key.fail.handoff_used",
  proof_failed: "key.fail.proof_failed",
  keyring_unsupported: "key.fail.keyring_unsupported",
  handoff_expired: "key.fail.handoff_expired",
};

/** The words of a step; null for the end states, which read their own lines. */
export function stepText(state: string, door: HandoffDoor): string {
  switch (state) {
    case "waiting":
      return t("key.step.waiting");
    case "scanned":
      return t("key.step.scanned");
    case "signing_in":
    case "awaiting_key":
      return t("key.step.approve");
    case "proving":
      return t("key.step.proving");
    case "done":
      return door === "add_laptop" ? t("key.step.added") : t("key.step.keyed");
    case "expired":
      return t("key.step.expired");
    case "cancelled":
      return t("key.step.cancelled");
    default:
      return t("key.unknown");
  }
}

/** The sentence of a failed hand-off's problem. */
export function handoffProblemText(p: Problem | null | undefined): string {
  if (!p) return reasonText("");
  const k = FAIL_KEYS[p.reason];
  return k ? t(k) : reasonText(p.reason, p.args);
}

export function leftText(s: number): string {
  if (s < 60) return t("key.left", { n: s });
  return t("key.left_min", { m: Math.floor(s / 60), s: String(s % 60).padStart(2, "0") });
}

export function HandoffFlow(props: HandoffFlowProps) {
  const [flow, setFlow] = useState<Flow | null>(null);
  const [state, setState] = useState<string>("opening");
  const [problem, setProblem] = useState<Problem | null>(null);
  const [refused, setRefused] = useState<string | null>(null);
  const [left, setLeft] = useState(0);
  const [round, setRound] = useState(0);
  const live = useRef(true);
  const flowRef = useRef<Flow | null>(null);
  const stateRef = useRef("opening");
  const propsRef = useRef(props);
  propsRef.current = props;

  function take(p: HandoffProgress): void {
    const f = flowRef.current;
    if (!f || p.flow_id !== f.id || !live.current) return;
    // An end state is final: a late step read never brings the QR back.
    if (stateRef.current !== "opening" && !LIVE.has(stateRef.current as HandoffState)) return;
    const next = KNOWN.has(p.state) ? p.state : "unknown";
    stateRef.current = next;
    setState(next);
    setProblem(p.problem ?? null);
    if (LIVE.has(p.state)) {
      f.deadline = Date.now() + p.expires_in_s * 1000;
      setLeft(p.expires_in_s);
    } else {
      // The flow ended: the QR text goes with it.
      flowRef.current = { ...f, qr: "" };
      setFlow(flowRef.current);
    }
    propsRef.current.onStep?.(p.state);
    if (p.state === "done") propsRef.current.onEnd("done");
  }

  async function readStatus(): Promise<void> {
    const f = flowRef.current;
    if (!f || !f.qr) return;
    try {
      take(await propsRef.current.status(f.id));
    } catch {
      // The events still come; a failed read changes nothing shown.
    }
  }

  // Open the flow (again for "Show a new code").
  useEffect(() => {
    live.current = true;
    stateRef.current = "opening";
    setState("opening");
    setProblem(null);
    setRefused(null);
    let mine = true;
    void (async () => {
      try {
        const r = await propsRef.current.open();
        if (!mine || !live.current) return;
        const f: Flow = { id: r.flow_id, qr: r.qr, match: r.match, deadline: Date.now() + r.expires_in_s * 1000 };
        flowRef.current = f;
        setFlow(f);
        setLeft(r.expires_in_s);
        stateRef.current = "waiting";
        setState("waiting");
        propsRef.current.onStep?.("waiting");
        // A step heard before the answer (or missed while opening) is read now.
        const h = handoff.value;
        if (h && h.flow_id === f.id) take(h);
        await readStatus();
      } catch (e) {
        if (!mine || !live.current) return;
        stateRef.current = "refused";
        setState("refused");
        setRefused(propsRef.current.refusal ? propsRef.current.refusal(e) : errorText(e));
      }
    })();
    return () => {
      mine = false;
    };
  }, [round]);

  // The phone's steps as they come.
  useEffect(
    () =>
      handoff.subscribe((h) => {
        if (h) take(h);
      }),
    [],
  );

  useEffect(() => followHandoff(() => void readStatus()), []);

  // The countdown runs only while a code is on screen.
  const showing = flow !== null && flow.qr !== "" && LIVE.has(state as HandoffState);
  useEffect(() => {
    if (!showing) return;
    const tick = setInterval(() => {
      const f = flowRef.current;
      if (!f) return;
      const s = Math.max(0, Math.ceil((f.deadline - Date.now()) / 1000));
      setLeft(s);
      if (s === 0 && stateRef.current === "waiting") {
        stateRef.current = "expired";
        setState("expired");
        flowRef.current = { ...f, qr: "" };
        setFlow(flowRef.current);
      }
    }, 1000);
    return () => clearInterval(tick);
  }, [showing]);

  // Leaving the view while the phone has not even scanned: nothing will come of the code.
  useEffect(
    () => () => {
      live.current = false;
      const f = flowRef.current;
      flowRef.current = null;
      if (f && stateRef.current === "waiting") void propsRef.current.cancel(f.id).catch(() => {});
    },
    [],
  );

  function cancel(): void {
    const f = flowRef.current;
    const wasLive = LIVE.has(stateRef.current as HandoffState);
    flowRef.current = null;
    setFlow(null);
    if (f && wasLive) void propsRef.current.cancel(f.id).catch(() => {});
    props.onEnd("cancelled");
  }

  function again(): void {
    flowRef.current = null;
    setFlow(null);
    setRound((n) => n + 1);
  }

  // The code is brought whole into view when it first shows: a camera reads only a whole code.
  const codeBox = useRef<HTMLDivElement>(null);
  const codeShown = showing && flow !== null;
  useEffect(() => {
    if (codeShown) codeBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [codeShown, flow?.id]);

  const ended = state === "failed" || state === "expired" || state === "refused";
  return (
    <div class="handoff" data-door={props.door} data-state={state}>
      {state === "opening" && <p class="dim">{t("rooms.loading")}</p>}
      {showing && flow && (
        <>
          <div class="handoff-code" ref={codeBox}>
            <Qr text={QR_TEXT[props.door].test(flow.qr) ? flow.qr : ""} modulePx={5} />
            <div class="handoff-match" role="group" aria-label={t("key.match", { label: flow.match.label })}>
              <p class="handoff-emoji">
                {flow.match.emoji.map((e, i) => (
                  <span key={i}>{e}</span>
                ))}
              </p>
              <p class="handoff-label">{flow.match.label}</p>
            </div>
          </div>
          <p>{t("key.handoff_help")}</p>
          <p class="dim handoff-left">{leftText(left)}</p>
        </>
      )}
      {state !== "opening" && state !== "refused" && state !== "failed" && (
        <p class="handoff-step" role="status">
          {stepText(state, props.door)}
        </p>
      )}
      {state === "failed" && (
        <p class="handoff-step" role="status">
          {handoffProblemText(problem)}
        </p>
      )}
      {refused && (
        <p class="handoff-step" role="status">
          {refused}
        </p>
      )}
      <div class="row">
        {ended && state !== "refused" && (
          <button type="button" class="btn primary" onClick={again}>
            {t("signin.new_code")}
          </button>
        )}
        {state !== "done" && (
          <button type="button" class="btn quiet" onClick={cancel}>
            {ended ? t("signin.back") : t("signin.cancel")}
          </button>
        )}
      </div>
    </div>
  );
}
