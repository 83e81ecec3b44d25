// The sentences the rooms of this window (People, Spaces, the Stream, Memory, Health and saved
// media) read for a refusal, plainer than the face's general ones because each says what it means
// for what the person was doing there. One table, so a reason reads alike in every room.
export const REFUSAL_TEXTS = {
  "refusal.key_locked": "Your account key is locked on this computer. Unlock it to read and send messages.",
  "refusal.no_key": "This computer doesn't hold your account key yet.",
  "refusal.key_mismatch": "This Space moved to a key this computer doesn't have yet.",
  "refusal.blocked": "You can't message this person.",
  "refusal.offline": "Quivlets Node can't reach the cloud right now. Nothing was sent.",
  "refusal.grant_required": "Choose a folder you shared for saving.",
  "refusal.gesture_required": "Hold the button until the ring fills; a click approves nothing.",
  "refusal.insecure_link": "This room needs the encrypted link to your Companion, and it isn't up.",
  "refusal.api_error": "Your Companion answered {status}.",
  "refusal.too_large": "That is too large to send.",
  "refusal.link_not_allowed": "That link can't be opened from here.",
  "refusal.rate_limited": "Too many at once. Wait a moment, then try again.",
  "refusal.disk_full": "The disk is full. Nothing was saved.",
  "refusal.held_required": "This needs a long hold. Hold the button until the ring fills.",
  "refusal.phone_update_needed": "Your phone needs an app update for this.",
  "refusal.needs_companion": "This needs your Companion, and it isn't connected.",
  "refusal.file_moved": "That file has moved or is gone.",
  "refusal.not_saved_here": "That file isn't saved on this computer.",

  // The room gate: a room the daemon will not show now reads this in its place.
  "refusal.room.not_found": "This computer doesn't carry this room.",
  "refusal.room.needs_companion": "This room needs your own Companion connected to this computer.",
} as const;
