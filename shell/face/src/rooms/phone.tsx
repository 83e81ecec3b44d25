// The rooms window's room "phone": whether the paired phones may use this computer and the switches
// beside it, pairing a phone by its QR code and four emoji, the phones paired, what they see of this
// computer, what the Companion may reach of its sessions and code folders, the activity, and the
// Companion's browser tasks.
import { useEffect } from "preact/hooks";
import { t } from "../copy/copy";
import { Activity, UnlockSheet } from "../phone/Activity";
import { Devices } from "../phone/Devices";
import { Pairing } from "../phone/Pairing";
import { PhoneUse } from "../phone/PhoneUse";
import { Presence } from "../phone/Presence";
import { Reach } from "../phone/Reach";
import { refresh, state, stateError, subscribe } from "../phone/store";
import { Tasks } from "../phone/Tasks";
import { refusalText } from "../phone/words";
import { has } from "../stores/node";
import "../phone/phone.css";
import type { RoomProps } from "./props";

export default function PhoneRoom(props: RoomProps) {
  const served = has("workbench");
  useEffect(() => {
    if (!served) return;
    const off = subscribe();
    void refresh();
    return off;
  }, [served]);

  if (!served) {
    return (
      <div class="room phone-room" data-window={props.window}>
        <h2>{t("phone.title")}</h2>
        <p>{t("phone.not_here")}</p>
      </div>
    );
  }
  const s = state.value;
  const e = stateError.value;
  return (
    <div class="room phone-room" data-window={props.window}>
      <h2>{t("phone.title")}</h2>
      {!s && !e && <p class="dim">{t("phone.reading")}</p>}
      {!s && e && (
        <p role="status">{refusalText("wb.state", e)}</p>
      )}
      {s &&
        // Nothing paired: pairing leads, with what it gives, since none of the switches does anything
        // without a phone; the phones and what they see come only with one. Keyed, so the pairing
        // under way keeps its sheet when the phone it pairs moves it down.
        (s.paired > 0
          ? [<PhoneUse key="use" />, <Pairing key="pair" />, <Devices key="devices" />, <Presence key="presence" />]
          : [<Pairing key="pair" first />, <PhoneUse key="use" />])}
      {s && (
        <>
          <Reach />
          <Activity />
          <Tasks />
          <UnlockSheet />
        </>
      )}
    </div>
  );
}
