// The app's refusal to run a call, as the call window and a conversation's "Call" both say it. The
// app refuses to arm the media, and to take a call to place, when this computer lacks GStreamer's
// WebRTC parts; its refusal names them, and a person is told which packages those are.
import { t } from "../../copy/copy";

/** Whether the app's refusal is that this computer lacks GStreamer's WebRTC parts. */
export function lacksWebRTC(e: unknown): boolean {
  const msg = e instanceof Error ? e.message : String(e);
  return /webrtc|gstreamer/i.test(msg);
}

/** The sentence of a refused call: the missing parts when that is why, else `otherwise`. */
export function callRefusalText(e: unknown, otherwise: () => string): string {
  return lacksWebRTC(e) ? t("callv.no_webrtc") : otherwise();
}
