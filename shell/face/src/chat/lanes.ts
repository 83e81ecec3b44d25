// The Companion's model lanes and their prices, when it offers more than one.
import { computed, signal } from "@preact/signals";
import { status } from "../stores/status";

export interface Lane {
  id: string;
  model: string;
  price: number;
}

const LANE = /^[a-z][a-z0-9_]{0,31}$/;

export const lanes = computed<Lane[]>(() => {
  const d = status.value?.droplet;
  const rates = d?.lane_rates;
  if (!rates || typeof rates !== "object") return [];
  const out: Lane[] = [];
  for (const [id, price] of Object.entries(rates)) {
    if (!LANE.test(id) || typeof price !== "number" || !Number.isFinite(price) || price < 0) continue;
    const model = d?.lane_models?.[id];
    out.push({ id, model: typeof model === "string" && model ? model : id, price });
  }
  return out.length > 1 ? out : [];
});

/** The lane the person picked, or null before they pick. */
export const chosenLane = signal<string | null>(null);

/** The lane the picker shows: the one picked while still offered, else the first. */
export function shownLane(): string | null {
  const list = lanes.value;
  const c = chosenLane.value;
  if (c !== null && list.some((l) => l.id === c)) return c;
  return list[0]?.id ?? null;
}

/** The lane to send with: the one shown, or none when the Companion offers one lane only. */
export function laneToSend(): string | null {
  return shownLane();
}
