// The Companion's room: the conversation, in the panel's slot and, wider, in the rooms window.
import "../chat/chat.css";
import { Conversation } from "../chat/Conversation";
import { ensureStarted } from "../chat/session";
import type { RoomProps } from "./registry";

ensureStarted();

export default function Companion(props: RoomProps) {
  return <Conversation window={props.window} />;
}
