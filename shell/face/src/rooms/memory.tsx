// The rooms window's room "memory": the Companion's pages and the edits made to them here.
import { MemoryRoom } from "../memory/MemoryRoom";
import type { RoomProps } from "./props";

export default function Memory(_: RoomProps) {
  return <MemoryRoom />;
}
