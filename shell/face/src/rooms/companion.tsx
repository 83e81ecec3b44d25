// The Companion's room: the conversation, in the panel's slot and, wider, in the rooms window (with
// the key's banner line over it there, and its sheet).
import "../chat/chat.css";
import { KeyBanner, KeySheet } from "../account/KeyBanner";
import { Conversation } from "../chat/Conversation";
import { ensureStarted } from "../chat/session";
import { t } from "../copy/copy";
import type { RoomProps } from "./props";

ensureStarted();

export default function Companion(props: RoomProps) {
  return (
    <div class="companion-room">
      {/* The rooms window names the room as every other room is named; the panel is the Companion. */}
      {props.window !== "panel" && <h2 class="companion-title">{t("room.companion")}</h2>}
      {/* The panel has the key as a chip in its header and the sheet over its slot. */}
      {props.window !== "panel" && <KeyBanner />}
      <Conversation window={props.window} />
      {props.window !== "panel" && <KeySheet />}
    </div>
  );
}
