// The texts of the call window, the panel's call line and the "Call" button of a conversation.
// Names and Space names are placed into these as text, never as markup.
import type { CallEndReason } from "../contract.gen";

// Why a call ended, by the daemon's reason: every reason it may give has its sentence.
const END_TEXTS: { readonly [R in CallEndReason as `callv.end.${R}`]: string } = {
  "callv.end.hangup": "The call was hung up.",
  "callv.end.declined": "The call was declined.",
  "callv.end.missed": "The call wasn't answered.",
  "callv.end.cancelled": "The call was cancelled before it was answered.",
  "callv.end.failed": "The call couldn't be connected.",
  "callv.end.accepted_elsewhere": "You answered on another device.",
  "callv.end.pin_changed": "{name}'s key has changed, so the call was stopped.",
  "callv.end.key_locked": "Your account key is locked on this computer, so the call was stopped.",
  "callv.end.timeout": "The call took too long to connect.",
  "callv.end.busy": "{name} is on another call.",
  "callv.end.calls_disabled": "{name} can't take calls right now.",
  "callv.end.forbidden": "You can't call {name}.",
  "callv.end.glare_lost": "You and {name} called each other at the same moment.",
  "callv.end.seal_failed": "The call couldn't be protected, so it was stopped.",
  "callv.end.verify_failed": "A message in this call couldn't be checked, so the call was stopped.",
  "callv.end.key_out_of_sync": "{name}'s phone used a key this computer doesn't know, so the call was stopped.",
  "callv.end.moved_to_other_device": "The call moved to your phone.",
  "callv.end.group_key_failed": "The group call's key couldn't be checked, so you left it.",
  "callv.end.group_rekey_timeout": "The group call's new key didn't come in time, so you left it.",
  "callv.end.away": "Nobody said they were still there, so you left the call.",
};

/** The causes the app's call media gives when the sound stopped or never started. */
export const MEDIA_CAUSES = [
  "fingerprint_mismatch",
  "sound_refused",
  "media_timeout",
  "connection_lost",
  "no_microphone",
] as const;
export type MediaCause = (typeof MEDIA_CAUSES)[number];

const CAUSE_TEXTS: { readonly [C in MediaCause as `callv.cause.${C}`]: string } = {
  "callv.cause.fingerprint_mismatch":
    "The sound came from a device that isn't {name}'s, so nothing was played or sent.",
  "callv.cause.sound_refused": "{name}'s phone offered sound this computer can't play.",
  "callv.cause.media_timeout": "No sound came through, so the call was ended.",
  "callv.cause.connection_lost": "The connection to {name} was lost.",
  "callv.cause.no_microphone": "No microphone could be opened, so {name} couldn't hear you.",
};

export const CALL_TEXTS = {
  ...END_TEXTS,
  ...CAUSE_TEXTS,

  // The ring.
  "callv.ring": "{name} is calling you",
  "callv.ring_someone": "Someone is calling you",
  "callv.someone": "Someone",
  "callv.accept": "Accept",
  "callv.decline": "Decline",
  "callv.video_ring": "This computer answers with sound only.",
  "callv.mic_explain": "Quivlets uses your microphone only during a call you answer or place.",
  "callv.picture": "{name}'s picture",

  // A group ring.
  "callv.group_ring": "{name} is calling {space}",
  "callv.group_phone": "Join on your phone: this computer can't join group calls yet.",
  "callv.dismiss": "Dismiss",

  // Placing a call.
  "callv.calling": "Calling {name}…",
  "callv.cancel": "Cancel",
  "callv.not_placed": "The call didn't go through",

  // A call that is up.
  "callv.connecting": "Connecting…",
  "callv.timer": "Call time",
  "callv.mute": "Mute",
  "callv.unmute": "Unmute",
  "callv.end_call": "End call",
  "callv.small": "Make small",
  "callv.big": "Make big",
  "callv.mic_off": "Your microphone is off",
  "callv.peer_muted": "{name} muted their microphone",
  "callv.input": "Microphone: {input}",
  "callv.key_checked": "{name}'s key is checked",

  // A call that is over.
  "callv.ended": "Call ended",
  "callv.lasted": "Lasted {time}",
  "callv.call_back": "Call back",
  "callv.close": "Close",

  // The changed-key sheet.
  "callv.pin.title": "{name}'s key has changed",
  "callv.pin.before": "Before",
  "callv.pin.now": "Now",
  "callv.pin.explain":
    "This happens when {name} sets up a new phone. If you didn't expect it, ask {name} another way before you trust it.",
  "callv.pin.hold": "Hold to trust the new key",
  "callv.pin.hint": "Hold the button until the ring fills, or press Ctrl+Enter.",
  "callv.pin.not_now": "Not now",
  "callv.pin.trusted": "You trust {name}'s new key.",
  "callv.pin.unknown": "Call {name} or answer their call to see their new key.",

  // Refusals that read better here than the general sentence.
  "callv.call_ended": "That call is over.",
  "callv.no_webrtc": "Calls need GStreamer's WebRTC parts (gstreamer1.0-plugins-bad, gstreamer1.0-nice).",
  "callv.no_media": "The microphone couldn't be opened for this call.",
  "callv.no_mute": "The microphone couldn't be switched.",

  "callv.failed": "The call window could not be opened.",

  // The panel's line and a conversation's button.
  "callv.on_call": "On a call with {name}",
  "callv.show": "Show",
  "callv.call_name": "Call {name}",
  "callv.cant_start": "This call can't be placed right now.",
} as const;
