// The rooms window's room "stream": thoughts put down on this computer and the Stream itself.
import { StreamRoom } from "../stream/StreamRoom";
import type { RoomProps } from "./props";

export default function Stream(_: RoomProps) {
  return <StreamRoom />;
}
