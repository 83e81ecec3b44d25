// The texts of the account key: its states, the hand-off from the phone, locking and unlocking,
// forgetting it, and the devices of the account.
export const KEY_TEXTS = {
  "key.title": "Account key",
  "key.reading": "Reading the key's state…",
  "key.unknown": "Unknown",

  // No key here yet.
  "key.none": "Bring your account key from your phone to read and send messages here.",
  "key.bring": "Bring the key from my phone",
  "key.handoff_qr": "QR code to bring your account key",
  "key.landing_unconfirmed": "Confirm your account first.",
  "key.invalid_state": "This computer already holds a key.",

  // The hand-off's steps (shared by both doors).
  "key.step.waiting": "Waiting for your phone",
  "key.step.scanned": "Your phone has the code",
  "key.step.approve": "Approve on your phone",
  "key.step.proving": "Checking the key",
  "key.step.added": "This computer is added",
  "key.step.keyed": "Your account key is on this computer",
  "key.step.expired": "This code has expired.",
  "key.step.cancelled": "Cancelled",
  "key.left": "{n} s left",
  "key.left_min": "{m}:{s} left",
  "key.match": "The pictures for {label}",
  "key.handoff_help": "Scan this with Quivlets on your phone. Check that it shows the same two pictures.",
  "key.fail.other_sanctuary": "That phone is signed in to another account",
  "key.fail.handoff_used": "That code was already used. Show a new one.",
  "key.fail.proof_failed": "The key from your phone couldn't be checked, so it wasn't taken.",
  "key.fail.keyring_unsupported": "Your phone's Quivlets needs an update before it can hand the key over.",
  "key.fail.handoff_expired": "This code has expired.",

  // Locked.
  "key.locked": "Your account key is locked",
  "key.locked.sleep": "It locked when this computer went to sleep.",
  "key.locked.screen_lock": "It locked when the screen locked.",
  "key.locked.idle": "It locked after a while without use.",
  "key.locked.manual": "You locked it.",
  "key.locked.quit": "It locked when Quivlets quit.",
  "key.opening": "Opening…",
  "key.unlock": "Unlock",
  "key.passphrase": "Passphrase",
  "key.fail.unlock_failed": "The key couldn't be unlocked. Try again.",
  "key.fail.key_mismatch": "This key doesn't match your account's.",
  "key.fail.keychain_unavailable": "Your desktop's keyring couldn't be reached. Unlock it, then try again.",
  "key.fail.no_key": "This computer doesn't hold your account key.",

  // Unlocked.
  "key.unlocked": "Unlocked",
  "key.fingerprint": "Fingerprint",
  "key.kept": "Kept {where}",
  "key.store.keyring": "in your desktop's keyring",
  "key.store.file": "in a file only you can read",
  "key.store.passphrase": "behind a passphrase",
  "key.store.test": "in a test file",
  "key.lock": "Lock now",
  "key.forget": "Forget this computer's key",
  "key.forget_after": "You can bring it back from your phone.",

  // Mismatch, wiped, attention.
  "key.mismatch": "This key doesn't match your account's.",
  "key.wiped.device_removed": "This computer was removed from your account",
  "key.wiped.closed_sanctuary": "Your account was closed",
  "key.wiped.forgotten": "This computer's key was forgotten",
  "key.attention":
    "Your desktop's keyring is locked, so the key waits in a file only you can read until you unlock it.",

  // The banner above the conversation.
  "key.banner": "Account key",
  "key.banner_more": "Show me",
  "key.banner_less": "Hide",

  // The devices of the account.
  "key.devices": "Your devices",
  "key.devices_reading": "Reading your devices…",
  "key.devices_only_this": "Quivlets keeps no list of your devices, so only this computer shows.",
  "key.device.this": "This computer",
  "key.device.kind.laptop": "Computer",
  "key.device.kind.phone": "Phone",
  "key.device.kind.web": "Browser",
  "key.device.kind.other": "Device",
  "key.device.seen": "Last seen {when}",
  "key.device.online": "Online now",
  "key.device.holds_key": "Holds the key",
  "key.device.no_key": "Doesn't hold the key",
  "key.device.rename": "Rename",
  "key.device.name": "Name",
  "key.device.save": "Save",
  "key.device.name_bad": "Use 1 to 60 characters.",
  "key.device.remove": "Hold to remove",
  "key.device.remove_this": "Remove this computer…",
  "key.device.remove_warn": "Removing this computer signs it out here and deletes its key.",
} as const;
