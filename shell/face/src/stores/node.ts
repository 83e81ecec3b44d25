// What this node is: its versions, its build and the features it serves now (node.info).
import { computed, signal } from "@preact/signals";
import type { Feature, Methods } from "../contract.gen";
import { call } from "../client/client";
import type { FaceError } from "../client/errors";

export type NodeInfo = Methods["node.info"]["result"];

export const info = signal<NodeInfo | null>(null);
export const infoError = signal<FaceError | null>(null);

/** The features advertised now; empty until node.info answered. */
export const features = computed<ReadonlySet<Feature>>(() => new Set(info.value?.features ?? []));

/** Whether the node serves a feature now (null: needs none). */
export function has(feature: Feature | null): boolean {
  return feature === null || features.value.has(feature);
}

export async function refresh(): Promise<void> {
  try {
    info.value = await call("node.info", {});
    infoError.value = null;
  } catch (e) {
    infoError.value = e as FaceError;
  }
}

/** node.info has no event of its own; it is read again whenever the link comes up. */
export function subscribe(): () => void {
  return () => {};
}
