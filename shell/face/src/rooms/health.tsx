// The rooms window's room "health": the phone's daily summaries.
import { HealthRoom } from "../health/HealthRoom";
import type { RoomProps } from "./props";

export default function Health(_: RoomProps) {
  return <HealthRoom />;
}
