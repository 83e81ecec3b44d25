// The Companion's room: the conversation, in the panel's slot and, wider, in the rooms window.
import "../chat/chat.css";
import { KeyBanner } from "../account/KeyBanner";
import { Conversation } from "../chat/Conversation";
import { ensureStarted } from "../chat/session";
import type { RoomProps } from "./props";

ensureStarted();

export default function Companion(props: RoomProps) {
  return (
    <div class="companion-room">
      <KeyBanner />
      <Conversation window={props.window} />
    </div>
  );
}
