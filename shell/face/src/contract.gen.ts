// Generated from daemon/pkg/nodeapi/defs; do not edit.
// The local API as the face sees it: the types of its calls and events, and the catalogue's
// tables it acts on. `make face-contract` writes it; the build checks that it is current.

export const CONTRACT_VERSION = "0.2.3";

/** The name of a method of the catalogue. */
export type CallName =
  | "hello"
  | "node.info"
  | "status.get"
  | "settings.get"
  | "settings.set"
  | "diag.logs.tail"
  | "diag.info"
  | "diag.sim"
  | "auth.phone.start"
  | "auth.phone.verify"
  | "auth.google.start"
  | "auth.cancel"
  | "auth.sign_out"
  | "session.get"
  | "session.refresh"
  | "auth.add_laptop.open"
  | "auth.add_laptop.status"
  | "auth.add_laptop.take"
  | "auth.landing.confirm"
  | "key.state"
  | "key.handoff.open"
  | "key.handoff.status"
  | "key.handoff.cancel"
  | "key.unlock"
  | "key.lock"
  | "key.forget"
  | "key.passkey.unlock"
  | "chat.send"
  | "chat.abort"
  | "chat.new"
  | "chat.history"
  | "speak.set"
  | "speak.stop"
  | "speak.preview"
  | "card.open"
  | "chat.card.answer"
  | "speak.read"
  | "talk.start"
  | "talk.stop"
  | "talk.cancel"
  | "talk.mode.get"
  | "talk.mode.set"
  | "talk.model.status"
  | "talk.model.download"
  | "talk.model.cancel"
  | "talk.model.delete"
  | "wake.get"
  | "wake.set"
  | "talk.capture.status"
  | "talk.capture.chunk"
  | "wake.report"
  | "wake.detected"
  | "wake.speech_end"
  | "wake.phrase_rejected"
  | "drafts.list"
  | "drafts.edit"
  | "drafts.rephrase"
  | "drafts.bless"
  | "drafts.discard"
  | "notify.prefs.get"
  | "notify.prefs.set"
  | "notify.action"
  | "presence.set"
  | "notify.reply"
  | "notify.viewing"
  | "comms.get"
  | "comms.wa.pair"
  | "comms.wa.pair.status"
  | "comms.wa.pair.cancel"
  | "comms.wa.send"
  | "dm.threads.list"
  | "dm.thread.start"
  | "dm.history"
  | "dm.send"
  | "dm.edit"
  | "dm.delete"
  | "dm.react"
  | "dm.read"
  | "dm.typing"
  | "dm.search"
  | "dm.poll.vote"
  | "dm.thread.set"
  | "dm.share"
  | "dm.link.open"
  | "dm.presence"
  | "channels.list"
  | "channels.members"
  | "channels.history"
  | "channels.send"
  | "channels.edit"
  | "channels.delete"
  | "channels.react"
  | "channels.read"
  | "channels.typing"
  | "channels.search"
  | "channels.poll.vote"
  | "channels.link.open"
  | "channels.thread.set"
  | "media.open"
  | "media.read"
  | "media.close"
  | "media.upload.begin"
  | "media.upload.chunk"
  | "media.upload.end"
  | "media.save"
  | "avatar.get"
  | "picture.get"
  | "media.saved.open"
  | "call.seal"
  | "call.open"
  | "call.place"
  | "call.accept"
  | "call.decline"
  | "call.end"
  | "call.card_shown"
  | "call.send"
  | "call.history"
  | "call.pins.list"
  | "call.pins.accept"
  | "call.note"
  | "call.group.keys"
  | "call.group.roster"
  | "wiki.ops.send"
  | "wiki.ops.status"
  | "stream.post"
  | "api.call"
  | "api.routes"
  | "devices.list"
  | "devices.remove"
  | "devices.rename"
  | "health.read"
  | "connectors.oauth.start"
  | "room.open"
  | "room.close"
  | "room.deeplink"
  | "room.presence"
  | "hands.list"
  | "hands.grant"
  | "hands.grant.update"
  | "hands.revoke"
  | "hands.index.refresh"
  | "hands.permission.check"
  | "hands.pause"
  | "hands.resume"
  | "hands.approve"
  | "hands.decline"
  | "hands.audit.tail"
  | "hands.browser.open"
  | "wb.state"
  | "wb.enable"
  | "wb.disable"
  | "wb.sessions.list"
  | "wb.session.new"
  | "wb.session.stop"
  | "wb.session.rename"
  | "wb.session.resume"
  | "wb.session.terminal"
  | "wb.attach"
  | "wb.detach"
  | "wb.input"
  | "wb.snapshot"
  | "wb.pair.open"
  | "wb.pair.status"
  | "wb.pair.confirm"
  | "wb.pair.cancel"
  | "wb.devices.list"
  | "wb.devices.revoke"
  | "wb.devices.reconfirm"
  | "wb.seat.open"
  | "wb.seat.close"
  | "wb.watch.set"
  | "wb.lockpolicy.set"
  | "wb.sandbox.optout"
  | "wb.approve"
  | "wb.deny"
  | "wb.audit.tail"
  | "wb.unlocksheet.get"
  | "wb.unlocksheet.dismiss"
  | "wb.resume.list"
  | "wb.complete"
  | "wb.presence.get"
  | "wb.hook"
  | "wb.shellhook"
  | "wb.resume"
  | "wb.repo.watch.set"
  | "wb.repo.watch.list"
  | "wb.transcript.get"
  | "wb.changes.get"
  | "wb.diff.get"
  | "wb.release.cancel"
  | "wb.awayhint.set"
  | "wb.automode.set"
  | "watch.task.list"
  | "watch.start"
  | "watch.stop"
  | "watch.frame.ack"
  | "watch.takeover.start"
  | "watch.takeover.end"
  | "watch.input";

/** A feature the daemon advertises while it works. */
export type Feature =
  | "chat"
  | "presence"
  | "talk.sarvam"
  | "talk.local"
  | "speak"
  | "drafts.email"
  | "drafts.whatsapp"
  | "notify"
  | "diag"
  | "add_laptop"
  | "keys"
  | "dm"
  | "channels"
  | "media"
  | "calls"
  | "rooms"
  | "devices"
  | "health"
  | "hands"
  | "memory_edit"
  | "stream_post"
  | "workbench"
  | "whispers"
  | "watch_live"
  | "wake"
  | "avatars"
  | "pictures"
  | "answer_cards"
  | "group_calls"
  | "call_upgrade"
  | "call_screen_send"
  | "comms"
  | "comms.send";

/** Why a call was refused. */
export type Reason =
  | "unauthorized"
  | "version_mismatch"
  | "not_signed_in"
  | "session_expired"
  | "otp_wrong"
  | "otp_expired"
  | "otp_rate_limited"
  | "otp_unavailable"
  | "sign_in_failed"
  | "sign_in_unavailable"
  | "invite_required"
  | "account_conflict"
  | "flow_not_found"
  | "keychain_unavailable"
  | "no_companion"
  | "droplet_provisioning"
  | "droplet_away"
  | "offline"
  | "companion_settling"
  | "busy"
  | "turn_refused"
  | "llm_error"
  | "tool_error"
  | "not_found"
  | "quota_exhausted"
  | "mic_denied"
  | "mic_unavailable"
  | "voice_busy"
  | "voice_unavailable"
  | "model_missing"
  | "consent_required"
  | "download_failed"
  | "disk_full"
  | "draft_not_found"
  | "draft_changed"
  | "draft_destination_mismatch"
  | "draft_arguments_changed"
  | "draft_send_failed"
  | "draft_timeout"
  | "rephrase_failed"
  | "gesture_required"
  | "invalid_state"
  | "internal"
  | "not_available_yet"
  | "insecure_link"
  | "key_locked"
  | "no_key"
  | "key_mismatch"
  | "proof_failed"
  | "keyring_unsupported"
  | "handoff_expired"
  | "handoff_used"
  | "unlock_failed"
  | "other_sanctuary"
  | "no_sanctuary"
  | "ambiguous_sanctuary"
  | "landing_unconfirmed"
  | "device_removed"
  | "closed_sanctuary"
  | "rate_limited"
  | "peer_not_trusted"
  | "held_required"
  | "card_expired"
  | "card_changed"
  | "hands_paused"
  | "grant_required"
  | "permission_missing"
  | "route_not_allowed"
  | "api_error"
  | "pin_changed"
  | "envelope_invalid"
  | "call_replay"
  | "call_ended"
  | "phone_update_needed"
  | "draft_claimed_elsewhere"
  | "workbench_off"
  | "not_paired"
  | "relay_off"
  | "too_large"
  | "blocked"
  | "laptop_locked"
  | "needs_companion"
  | "mic_silent"
  | "key_out_of_sync"
  | "not_saved_here"
  | "file_moved"
  | "not_openable"
  | "link_not_allowed"
  | "link_not_in_thought"
  | "room_full"
  | "call_not_live"
  | "group_key_unavailable"
  | "group_key_invalid"
  | "git_runs_program"
  | "git_slow"
  | "git_unreadable"
  | "whatsapp_outdated"
  | "whatsapp_busy"
  | "whatsapp_unavailable"
  | "whatsapp_not_linked"
  | "phone_invalid";

export type CallMedia = "audio" | "video";

export type CallRole = "caller" | "callee";

/** Absent means "direct"; a group call is one a space rings. */
export type CallKind = "direct" | "group";

/** The space a group call belongs to; present exactly when the kind is "group". */
export interface CallChannel {
  id: ID;
  name: string;
  avatar_v?: AvatarV;
}

/** What a sealed envelope carries when this laptop sends one: "offer", "answer", "ice", "renegotiate" (the caller's offer to change a live call; an ICE restart is sealed as "offer"), and the payload-free verbs "mic_muted", "mic_unmuted", "camera_paused", "camera_resumed" (always), "screen_share_start", "screen_share_stop" (only with `call_screen_send`), "upgrade_request", "upgrade_accept", "upgrade_decline", "upgrade_ready", "upgrade_cancel", "downgrade" (only with `call_upgrade`). */
export type CallEnvelopeKind =
  | "offer"
  | "answer"
  | "ice"
  | "renegotiate"
  | "mic_muted"
  | "mic_unmuted"
  | "camera_paused"
  | "camera_resumed"
  | "screen_share_start"
  | "screen_share_stop"
  | "upgrade_request"
  | "upgrade_accept"
  | "upgrade_decline"
  | "upgrade_ready"
  | "upgrade_cancel"
  | "downgrade";

/** What an opened envelope carries: always the inner kind, never the relay's outer type; an empty inner kind is `envelope_invalid`. The payload-free verbs come out as themselves when the frame passed every check and carries no session description or candidate (the upgrade verbs only with `call_upgrade`). "ice_restart_request": the phone's callee asks the caller to restart ICE; only a client that placed the call answers it, with one ICE-restart offer (never two at once, never more often than every 2 s); the laptop never seals it. "ignored": a kind the laptop does not act on, a verb with a body, or a stale drop; the call goes on, and `ignored_kind` names it for the log only. These are the only frames that may drive the peer state a client shows. */
export type CallSignalKind =
  | "offer"
  | "answer"
  | "ice"
  | "renegotiate"
  | "ice-restart"
  | "mic_muted"
  | "mic_unmuted"
  | "camera_paused"
  | "camera_resumed"
  | "screen_share_start"
  | "screen_share_stop"
  | "upgrade_request"
  | "upgrade_accept"
  | "upgrade_decline"
  | "upgrade_ready"
  | "upgrade_cancel"
  | "downgrade"
  | "ice_restart_request"
  | "ignored";

/** Why a call ended. "busy", "calls_disabled", "forbidden": the cloud refused the invite; "glare_lost": the invite lost the tie (the lower account id wins); "seal_failed", "verify_failed": fail-closed ends; "key_out_of_sync": the friend's phone sealed with a key that is neither the pin nor the directory's; "hangup", "declined", "missed", "cancelled", "failed", "accepted_elsewhere", "timeout": the cloud's ends; "moved_to_other_device": the user's phone joined the call (no verb is sent); "group_key_failed": a group key check or rekey failed; "group_rekey_timeout": a rotation was owed and no new epoch came within 11 s of confirming a leave; "away": nobody answered "still here". */
export type CallEndReason =
  | "hangup"
  | "declined"
  | "missed"
  | "cancelled"
  | "failed"
  | "accepted_elsewhere"
  | "pin_changed"
  | "key_locked"
  | "timeout"
  | "busy"
  | "calls_disabled"
  | "forbidden"
  | "glare_lost"
  | "seal_failed"
  | "verify_failed"
  | "key_out_of_sync"
  | "moved_to_other_device"
  | "group_key_failed"
  | "group_rekey_timeout"
  | "away";

/** An opaque sealed signalling envelope (a public-key box from this laptop's key to the friend's pinned key, binding the session description's fingerprint), in unpadded base64url. Clients carry it and can neither read nor forge it. */
export type CallEnvelope = string;

/** A past call; a group call names its space and `peer` is the person who rang. */
export interface CallRecord {
  call_id: UUID;
  peer: Peer;
  direction: CallRecordDirection;
  media: CallMedia;
  started_at: Timestamp;
  duration_s?: number;
  outcome: CallRecordOutcome;
  /** absent means "direct" */
  kind?: CallKind;
  /** present exactly when `kind` is "group" */
  channel?: CallChannel;
}

export type CallRecordDirection = "in" | "out";

export type CallRecordOutcome =
  | "answered"
  | "missed"
  | "declined"
  | "cancelled"
  | "failed"
  | "accepted_elsewhere"
  | "busy";

/** A first-use key pin, kept in the daemon's own store, never in the directory cache. */
export interface CallPin {
  peer_id: AtomID;
  name?: string;
  /** the pinned public-key fingerprint, hex */
  fingerprint: string;
  first_seen: Timestamp;
  /** "changed": the key differs from the pin; media is blocked until the user looks at the key-change sheet */
  state: CallPinState;
}

export type CallPinState = "trusted" | "changed";

/** One sender's frame key for the call's current epoch, derived by HKDF-SHA256 from the call's media key with the call id as salt and a fixed label followed by the sender's account id as info (subsystem 9 fixes the label). It travels only in the answer to `call.group.keys`. */
export interface GroupFrameKey {
  identity: AtomID;
  /** 32 bytes in padded standard base64 */
  key: string;
}

export interface CallSealParams {
  /** the cloud's call id, lower case; the seal binds it */
  call_id: UUID;
  peer_id: AtomID;
  /** the sender's role: the caller seals as the offer role, the callee as the answer role */
  role: CallRole;
  kind: CallEnvelopeKind;
  sdp?: string;
  candidate?: string;
  sdp_mid?: string;
  sdp_mline_index?: number;
  /** the session description's fingerprint value that the seal binds */
  sdp_fingerprint?: string;
}

export interface CallSealResult {
  envelope: CallEnvelope;
  /** the seal's ordered sequence number */
  seq: number;
}

export interface CallOpenParams {
  call_id: UUID;
  peer_id: AtomID;
  envelope: CallEnvelope;
}

export interface CallOpenResult {
  kind: CallSignalKind;
  role: CallRole;
  seq: number;
  sdp?: string;
  candidate?: string;
  sdp_mid?: string;
  sdp_mline_index?: number;
  sdp_fingerprint?: string;
  /** only when `kind` is "ignored": the inner kind the frame carried, a label for the log */
  ignored_kind?: string;
}

export interface CallPlaceParams {
  peer_id: AtomID;
  media: CallMedia;
}

export interface CallPlaceResult {
  /** "ringing": the invite was acknowledged; "glare_lost": the other side called at the same time and has the lower account id, so answer `existing_call_id` instead; "ended": the cloud refused and `reason` says why */
  outcome: CallPlaceResultOutcome;
  call_id?: UUID;
  state: CallStateName;
  existing_call_id?: UUID;
  reason?: CallEndReason;
}

export type CallPlaceResultOutcome = "ringing" | "glare_lost" | "ended";

export interface CallAcceptParams {
  call_id: UUID;
}

export interface CallAcceptResult {
  call_id: UUID;
  state: CallStateName;
}

export interface CallDeclineParams {
  call_id: UUID;
}

export interface CallDeclineResult {
  [key: string]: never;
}

export interface CallEndParams {
  call_id: UUID;
}

export interface CallEndResult {
  [key: string]: never;
}

export interface CallCardShownParams {
  call_id: UUID;
}

export interface CallCardShownResult {
  [key: string]: never;
}

export interface CallSendParams {
  call_id: UUID;
  envelope: CallEnvelope;
}

export interface CallSendResult {
  [key: string]: never;
}

export interface CallHistoryParams {
  limit?: number;
  before?: Timestamp;
}

export interface CallHistoryResult {
  calls: CallRecord[];
  more: boolean;
}

export interface CallPinsListParams {
  [key: string]: never;
}

export interface CallPinsListResult {
  pins: CallPin[];
}

export interface CallPinsAcceptParams {
  peer_id: AtomID;
  fingerprint: string;
  gesture: Gesture;
}

export interface CallPinsAcceptResult {
  pin: CallPin;
}

export interface CallNoteParams {
  call_id?: UUID;
  /** what happened, one word */
  word: string;
  /** a few short plain fields */
  fields?: Record<string, string | number | boolean>;
}

export interface CallNoteResult {
  [key: string]: never;
}

export interface CallGroupKeysParams {
  call_id: UUID;
  /** true once per join attempt (the answer carries url and token); false once per announced rekey */
  join: boolean;
}

export interface CallGroupKeysResult {
  call_id: UUID;
  epoch: number;
  /** the user's account id */
  self: AtomID;
  keys: GroupFrameKey[];
  /** only with `join` true: the media server address, TLS only except a loopback test server */
  url?: string;
  /** only with `join` true: lets the user join the room for two hours */
  token?: string;
}

export interface CallGroupRosterParams {
  call_id: UUID;
  /** the window is connected to the room */
  connected: boolean;
  /** how many it sees in the room */
  count: number;
  /** "moved": another device of the user joined; "dropped": the connection fell and the window may rejoin */
  left?: CallGroupRosterParamsLeft;
}

export type CallGroupRosterParamsLeft = "moved" | "dropped";

export interface CallGroupRosterResult {
  [key: string]: never;
}

/** Data of the call.incoming event. A friend is calling; no session description or envelope yet (the offer arrives, sealed, only after this device answers). Sent only while the laptop has an unlocked key and is not in do-not-disturb; otherwise the laptop stays silent. A group ring reaches the laptop on the same terms and carries the space. The client shows the ring card and then calls `call.card_shown`. */
export interface EventDataCallIncoming {
  call_id: UUID;
  from: Peer;
  media: CallMedia;
  rung_at: Timestamp;
  /** the cloud owns the ring timer; clients arm none */
  ring_timeout_s?: number;
  /** show, but make no sound */
  silenced?: boolean;
  /** a second call may be shown while one is active */
  waiting_allowed?: boolean;
  /** absent means "direct"; for a group ring `from` is who rang */
  kind?: CallKind;
  /** present exactly when `kind` is "group" */
  channel?: CallChannel;
}

/** Data of the call.state event. A call moved; "ended" carries the reason. */
export interface EventDataCallState {
  call_id: UUID;
  state: CallStateName;
  role: CallRole;
  peer: Peer;
  media: CallMedia;
  since: Timestamp;
  reason?: CallEndReason;
  answered_by?: EventDataCallStateAnsweredBy;
  /** absent means "direct" */
  kind?: CallKind;
  /** present exactly when `kind` is "group" */
  channel?: CallChannel;
  /** only on the first "connecting" or "active" of a group call this laptop joined while the user's phone was already in the room */
  moved_here?: true;
}

export type EventDataCallStateAnsweredBy = "this_device" | "other_device";

/** Data of the call.pin_changed event. A friend's key differs from its pin; media is blocked until the user decides (`call.pins.accept`). */
export interface EventDataCallPinChanged {
  peer: Peer;
  old_fingerprint: string;
  new_fingerprint: string;
  call_id?: UUID;
}

/** Data of the call.signal event. A sealed offer, answer or ICE candidate from the peer; the client passes it to `call.open` and acts on the inner kind. Batched frames are already split. */
export interface EventDataCallSignal {
  call_id: UUID;
  from_id: AtomID;
  envelope: CallEnvelope;
}

/** Data of the call.group.rekey event. A group call's key moved on; carries no key: the call window asks `call.group.keys` with `join` false once. */
export interface EventDataCallGroupRekey {
  call_id: UUID;
  epoch: number;
  /** "rotated": a new epoch; "member": a member joined inside the epoch and the key was wrapped for them */
  why: EventDataCallGroupRekeyWhy;
}

export type EventDataCallGroupRekeyWhy = "rotated" | "member";

/** Data of the call.group.idle event. A live group call has had no keyboard or mouse input for 10 minutes; with `leave_at` the window asks whether the user is still there and the call ends with "away" at that time unless input returns; without it, input came back. */
export interface EventDataCallGroupIdle {
  call_id: UUID;
  leave_at?: Timestamp;
}

export interface ChatSendParams {
  text: string;
  /** how the user gave the text */
  via: ChatSendParamsVia;
  /** the voice turn the text came from */
  talk_id?: ID;
  /** attachments from `media.upload.end` */
  media_ids?: ID[];
  /** the chosen model lane */
  lane?: string;
}

export type ChatSendParamsVia = "typed" | "voice";

export interface ChatSendResult {
  turn_id: UUID;
  /** "queued" while the droplet is away */
  state: ChatSendResultState;
}

export type ChatSendResultState = "sent" | "queued";

export interface ChatAbortParams {
  turn_id: TurnID;
}

export interface ChatAbortResult {
  [key: string]: never;
}

export interface ChatNewParams {
  [key: string]: never;
}

export interface ChatNewResult {
  [key: string]: never;
}

export interface ChatHistoryParams {
  limit?: number;
  /** page backwards from this turn */
  before?: TurnID;
}

export interface ChatHistoryResult {
  turns: Turn[];
  /** older turns exist */
  more: boolean;
}

export interface CardOpenParams {
  turn_id: TurnID;
  /** the card's id within its turn */
  card_id: string;
  /** the row */
  item: number;
  click: Click;
}

export interface CardOpenResult {
  opened: true;
}

export interface ChatCardAnswerParams {
  turn_id: TurnID;
  /** the card's id within its turn */
  card_id: string;
  /** one option id */
  choice?: string;
  /** option ids (multiple choice) */
  selected?: string[];
  /** only where the card allows it */
  free_text?: string;
  dismiss?: boolean;
  click: Click;
}

export interface ChatCardAnswerResult {
  sent: true;
}

/** Data of the stream.progress event. Progress of a turn; progress without a turn id is attached to the single active turn, else dropped. */
export interface EventDataStreamProgress {
  turn_id: TurnID;
  /** the gateway's stage name */
  stage: string;
  reasoning?: string;
  tool_name?: string;
}

/** Data of the stream.chunk event. More text of the answer. */
export interface EventDataStreamChunk {
  turn_id: TurnID;
  text: string;
}

/** Data of the stream.tool event. A tool started, finished or failed. */
export interface EventDataStreamTool {
  turn_id: TurnID;
  name: string;
  status: EventDataStreamToolStatus;
  /** a summary the daemon builds from the tool's arguments and result */
  summary?: string;
  error?: string;
}

export type EventDataStreamToolStatus = "executing" | "done" | "error";

/** Data of the stream.complete event. The answer is complete; this is authoritative, and a second one for a closed turn is dropped. */
export interface EventDataStreamComplete {
  turn_id: TurnID;
  /** the final text; on abort the daemon fills in the part it streamed */
  text: string;
  aborted: boolean;
  served_model?: string;
  served_provider?: string;
  tokens_used?: number;
  duration_ms?: number;
  model_notice?: string;
  /** the answer's cards (each an `AnswerCard`); absent: none */
  cards?: AnswerCard[];
  /** the reasoning, cut to 12 lines and 1,200 characters */
  thinking?: string;
  /** only for a turn another device started: tools used and failed, no duplicates */
  tools?: ToolCall[];
}

/** Data of the stream.error event. The turn failed. */
export interface EventDataStreamError {
  turn_id: TurnID;
  problem: Problem;
}

/** Data of the stream.kept event. The fate of a Stream post: "kept" (the droplet acknowledged it), "refused" (the droplet turned the shape away, or there is no Stream), "dropped" (older than 24 hours in the outbox). Also reports the direct-message mirror rows. */
export interface EventDataStreamKept {
  /** the post this is about */
  post_id: string;
  state: EventDataStreamKeptState;
  kind: EventDataStreamKeptKind;
  problem?: Problem;
}

export type EventDataStreamKeptState = "kept" | "refused" | "dropped";

export type EventDataStreamKeptKind = "reflect" | "dm_mirror";

/** Data of the stream.appended event. The Companion added rows to the Stream. It carries only the newest row's time and how many frames were folded in, never ids, sources or text; clients re-read from their cursor, also when `newest_at` is older than rows they hold. At most one event per 250 ms; the first after a quiet spell leaves at once. */
export interface EventDataStreamAppended {
  newest_at: Timestamp;
  count: number;
}

/** Data of the stream.card event. A live question card, pending and then settled, for this laptop's turn and (read-only, `answerable` false) for another device's turn; upserted by `card_id`. */
export interface EventDataStreamCard {
  turn_id: TurnID;
  card: AnswerCardQuestion;
}

/** Data of the whisper event. A short message of the Companion for this laptop, only when the laptop is where the user is (the phone then stays quiet). Off by default. */
export interface EventDataWhisper {
  whisper_id: ID;
  /** how prominent it is */
  lane: EventDataWhisperLane;
  /** the Companion's own words, the one sentence carried by the daemon that clients show */
  text: string;
  source?: string;
  room?: RoomID;
  /** an in-app link opened through `room.deeplink` */
  deep_link?: string;
}

export type EventDataWhisperLane = "moment" | "soft";

/** The local speech-to-text model. */
export interface ModelStatus {
  model_id: string;
  state: ModelStatusState;
  size_bytes: number;
  /** while downloading */
  downloaded_bytes?: number;
  problem?: Problem;
}

export type ModelStatusState = "absent" | "downloading" | "ready" | "damaged";

/** The voice mode with the local model's state. */
export interface TalkMode {
  mode: VoiceMode;
  local_model: ModelStatus;
}

export interface TalkStartParams {
  /** what started it */
  trigger: TalkStartParamsTrigger;
  /** the voice mode wanted for this turn; absent: the chosen mode */
  mode?: VoiceMode;
}

export type TalkStartParamsTrigger = "summon" | "hotkey" | "button" | "cli";

export interface TalkStartResult {
  talk_id: ID;
  mode: VoiceMode;
  /** the longest recording allowed */
  max_ms: number;
}

export interface TalkStopParams {
  talk_id: ID;
  /** absent means true; false drops the words */
  send?: boolean;
}

export interface TalkStopResult {
  [key: string]: never;
}

export interface TalkCancelParams {
  talk_id: ID;
}

export interface TalkCancelResult {
  [key: string]: never;
}

export interface TalkModeGetParams {
  [key: string]: never;
}

export interface TalkModeSetParams {
  mode: VoiceMode;
}

export interface TalkModelStatusParams {
  [key: string]: never;
}

export interface TalkModelDownloadParams {
  model_id: string;
  consent: TalkModelDownloadParamsConsent;
}

export interface TalkModelDownloadParamsConsent {
  granted: true;
  /** must equal `ModelStatus.size_bytes`, proof that the size shown was the real one */
  size_bytes: number;
}

export interface TalkModelCancelParams {
  [key: string]: never;
}

export interface TalkModelDeleteParams {
  [key: string]: never;
}

export interface TalkCaptureStatusParams {
  talk_id: ID;
  /** starting: the request was heard; started: frames follow; denied: the system refused; unavailable: no input device or it would not open; stopped: the app ended the capture */
  state: TalkCaptureStatusParamsState;
  /** the system's microphone permission for the app, read just now */
  authorization: TalkCaptureStatusParamsAuthorization;
}

export type TalkCaptureStatusParamsState =
  | "starting"
  | "started"
  | "denied"
  | "unavailable"
  | "stopped";

export type TalkCaptureStatusParamsAuthorization =
  | "not_determined"
  | "restricted"
  | "denied"
  | "authorized"
  | "unknown";

export interface TalkCaptureStatusResult {
  [key: string]: never;
}

export interface TalkCaptureChunkParams {
  talk_id: ID;
  /** 0, 1, 2 … per capture; a repeat is dropped, a gap is kept and logged */
  seq: number;
  /** 16 kHz mono signed 16-bit little-endian samples, standard base64 */
  pcm: string;
}

export interface TalkCaptureChunkResult {
  [key: string]: never;
}

/** Data of the talk.state event. A voice turn changed state. */
export interface EventDataTalkState {
  talk_id: ID;
  state: EventDataTalkStateState;
  mode: VoiceMode;
  turn_id?: TurnID;
  problem?: Problem;
}

export type EventDataTalkStateState =
  | "listening"
  | "transcribing"
  | "sending"
  | "sent"
  | "empty"
  | "cancelled"
  | "failed";

/** Data of the talk.level event. Microphone level, at most 20 per second. */
export interface EventDataTalkLevel {
  talk_id: ID;
  rms: number;
  peak: number;
}

/** Data of the talk.transcript event. Words recognised so far. */
export interface EventDataTalkTranscript {
  talk_id: ID;
  text: string;
  /** the recognised segment's number */
  segment: number;
  /** the segment will not change */
  final: boolean;
}

/** Data of the talk.capture event. Asks the menu-bar app to start or stop the microphone for a talk; only the app acts on it. */
export interface EventDataTalkCapture {
  talk_id: ID;
  op: EventDataTalkCaptureOp;
}

export type EventDataTalkCaptureOp = "start" | "stop";

export interface SpeakSetParams {
  enabled: boolean;
}

export interface SpeakSetResult {
  enabled: boolean;
}

export interface SpeakStopParams {
  [key: string]: never;
}

export interface SpeakStopResult {
  [key: string]: never;
}

export interface SpeakPreviewParams {
  voice: SpeechVoice;
}

export interface SpeakPreviewResult {
  [key: string]: never;
}

export interface SpeakReadParams {
  /** a final reply the daemon holds (it keeps the last few); the words are the daemon's own */
  turn_id?: string;
  /** words to read instead; the daemon cuts them into requests */
  text?: string;
  /** a short label for the log; the words are never logged */
  source?: string;
}

export interface SpeakReadResult {
  [key: string]: never;
}

/** Data of the speak.state event. Reading aloud started or stopped. */
export interface EventDataSpeakState {
  state: EventDataSpeakStateState;
  turn_id?: TurnID;
  problem?: Problem;
}

export type EventDataSpeakStateState = "speaking" | "idle";

/** Data of the speak.level event. Output level while reading, at most 20 per second. */
export interface EventDataSpeakLevel {
  rms: number;
}

/** off: the user has not turned it on (default); listening: the app feeds the on-device spotter; paused: on but not listening now, `reason` says why. */
export type WakeStateName = "off" | "listening" | "paused";

/** call: a call holds the microphone; locked: the screen is locked; sleep: asleep or lid closed; low_power: low-power mode; user: paused from the tray; esc: the stop-everything shortcut; engine: the listener is restarting; model_missing: no wake model in this build; no_mic: microphone not allowed or absent; mic_in_use: another app captures from the microphone; no_input: allowed but no input device would open. */
export type WakePauseReason =
  | "call"
  | "locked"
  | "sleep"
  | "low_power"
  | "user"
  | "esc"
  | "engine"
  | "model_missing"
  | "no_mic"
  | "mic_in_use"
  | "no_input";

/** What the user says: English letters, apostrophes and spaces, at least 4 characters (shorter words wake on ordinary talk). Default "Alpha". */
export type WakePhrase = string;

/** The wake phrase as clients see it. Nothing here is audio. */
export interface WakeState {
  /** the user's switch; off by default; survives restarts */
  enabled: boolean;
  phrase: WakePhrase;
  state: WakeStateName;
  /** only while `state` is "paused" */
  reason?: WakePauseReason;
  /** false when this build carries no wake model or listener: the switch cannot be turned on */
  available: boolean;
}

export interface WakeGetParams {
  [key: string]: never;
}

export interface WakeSetParams {
  enabled?: boolean;
  phrase?: WakePhrase;
}

export interface WakeReportParams {
  /** "off" is never reported: that is the user's switch */
  state: WakeReportParamsState;
  /** required when `state` is "paused" */
  reason?: WakePauseReason;
}

export type WakeReportParamsState = "listening" | "paused";

export interface WakeReportResult {
  [key: string]: never;
}

export interface WakeDetectedParams {
  phrase: WakePhrase;
  /** where the phrase was heard, in milliseconds of audio fed to the listener since it started; not a clock time */
  at_ms: number;
}

export interface WakeDetectedResult {
  [key: string]: never;
}

export interface WakeSpeechEndParams {
  /** silence: the listener heard the user stop; max: the 30 s limit; no_speech: nothing within 5 s of the phrase */
  reason: WakeSpeechEndParamsReason;
}

export type WakeSpeechEndParamsReason = "silence" | "max" | "no_speech";

export interface WakeSpeechEndResult {
  [key: string]: never;
}

export interface WakePhraseRejectedParams {
  phrase: WakePhrase;
}

export interface WakePhraseRejectedResult {
  [key: string]: never;
}

/** Data of the wake.heard event. The phrase was heard: the panel opens listening. */
export interface EventDataWakeHeard {
  phrase: WakePhrase;
  /** when it was heard */
  at: Timestamp;
}

export interface DraftsListParams {
  [key: string]: never;
}

export interface DraftsListResult {
  drafts: Draft[];
}

export interface DraftsEditParams {
  draft_id: ID;
  body: string;
}

export interface DraftsEditResult {
  draft: Draft;
}

export interface DraftsRephraseParams {
  draft_id: ID;
  /** the rewrite asked for; the daemon sends it with the current body */
  instruction: string;
}

export interface DraftsRephraseResult {
  [key: string]: never;
}

export interface DraftsBlessParams {
  draft_id: ID;
  /** the text to send (edited or not) */
  body: string;
  gesture: Gesture;
  /** email only: one of the draft's `from_accounts` ids; any other is invalid params */
  from_account_id?: string;
  /** email only: one of the draft's `to_alternatives`, never a typed address; any other is invalid params */
  to_address?: string;
}

export interface DraftsBlessResult {
  [key: string]: never;
}

export interface DraftsDiscardParams {
  draft_id: ID;
}

export interface DraftsDiscardResult {
  [key: string]: never;
}

/** Data of the draft.new event. A new draft. */
export interface EventDataDraftNew {
  draft: Draft;
}

/** Data of the draft.rewritten event. A rephrase came back. */
export interface EventDataDraftRewritten {
  draft_id: ID;
  body: string;
  /** how the new text reads; absent: none came back */
  reads?: string[];
}

/** Data of the draft.rewrite_failed event. A rephrase failed. */
export interface EventDataDraftRewriteFailed {
  draft_id: ID;
  problem: Problem;
}

/** Data of the draft.sent event. This laptop released the draft and the cloud confirmed the send (an acknowledgement of the request alone is never success). */
export interface EventDataDraftSent {
  draft_id: ID;
}

/** Data of the draft.failed event. The send failed. */
export interface EventDataDraftFailed {
  draft_id: ID;
  problem: Problem;
}

/** Data of the draft.gone event. The draft left the list another way: discarded here, its turn ended unreleased (email), or sent from another device. */
export interface EventDataDraftGone {
  draft_id: ID;
  reason: EventDataDraftGoneReason;
}

export type EventDataDraftGoneReason = "discarded" | "turn_ended" | "sent_elsewhere";

/** What the user did with a notification. */
export type NotifyAction = "open" | "discard" | "dismiss";

export interface NotifyPrefsGetParams {
  [key: string]: never;
}

export interface NotifyActionParams {
  notify_id: ID;
  action: NotifyAction;
}

export interface NotifyActionResult {
  [key: string]: never;
}

export interface PresenceSetParams {
  panel_visible: boolean;
}

export interface PresenceSetResult {
  /** what the daemon declares to the Companion link */
  declared: PresenceSetResultDeclared;
}

export type PresenceSetResultDeclared = "active" | "inactive" | "none";

export interface NotifyReplyParams {
  thread_id: ID;
  text: string;
}

export interface NotifyViewingParams {
  /** the room window, as `room.presence` names it */
  window_id: ID;
  /** the conversation it shows; absent when none */
  thread_id?: ID;
}

export interface NotifyViewingResult {
  [key: string]: never;
}

/** Data of the notify event. A notification to show. Raised only while the preference is on and quiet-today is off, and only for turns this laptop started; "draft_ready" and "hands_card" only while the panel is hidden. "companion_reply": a turn this laptop started finished, raised whatever the panel does; the app shows it unless the user is already looking at the Companion. */
export interface EventDataNotify {
  notify_id: ID;
  kind: EventDataNotifyKind;
  actions: NotifyAction[];
  /** exactly one of the fields, naming what the notification is about */
  target: EventDataNotifyTarget;
  /** a key of the shared user-text table that clients render; never text made by the daemon */
  copy_key: string;
  /** placeholders for the text (for example a name) */
  args?: Record<string, string>;
}

export type EventDataNotifyKind =
  | "draft_ready"
  | "task_finished"
  | "dm"
  | "call_missed"
  | "whisper"
  | "hands_card"
  | "wb_needs_you"
  | "companion_reply";

export interface EventDataNotifyTarget {
  draft_id?: ID;
  turn_id?: TurnID;
  thread_id?: ID;
  call_id?: UUID;
  card_id?: ID;
  /** a workbench session */
  sid?: ID;
}

/** linked: linked and the line is up; line_down: linked, line not up now; connecting: the Companion is bringing it up; not_linked; logged_out: WhatsApp signed the Companion out; outdated: WhatsApp refuses the Companion's client; banned: WhatsApp refuses the number; not_offered: not available on this Companion; unknown. */
export type CommsWaState =
  | "linked"
  | "line_down"
  | "connecting"
  | "not_linked"
  | "logged_out"
  | "outdated"
  | "banned"
  | "not_offered"
  | "unknown";

/** WhatsApp's part of the comms state. */
export interface CommsWa {
  state: CommsWaState;
  /** when the line came to this state, when the Companion says */
  since?: Timestamp;
  /** the Companion this laptop links to holds the line itself; absent: not known */
  here?: boolean;
  /** `comms.wa.send` would be carried now; absent means false */
  can_send?: boolean;
  /** the link announces live list changes, so `comms.updated` comes; absent means false */
  live?: boolean;
}

/** linked: at least one mailbox reads; not_linked; needs_sign_in: a mailbox needs its sign-in again (on the phone); not_offered; unknown. */
export type CommsMailState =
  | "linked"
  | "not_linked"
  | "needs_sign_in"
  | "not_offered"
  | "unknown";

/** Mail's part of the comms state: counts only, never an address. */
export interface CommsMail {
  state: CommsMailState;
  /** linked mailboxes */
  mailboxes?: number;
  /** how many need their sign-in again */
  needs_sign_in?: number;
  /** when the Companion last read new mail */
  last_synced?: Timestamp;
}

/** One state of the user's WhatsApp and mail, read by every surface. Its sources, in order: the Companion's comms status route through a row the daemon owns (only while the link announces it); else the last status frames the link heard; else one status request answered within 5 s; else unknown. */
export interface CommsState {
  whatsapp: CommsWa;
  mail: CommsMail;
  /** when the daemon last changed it */
  at: Timestamp;
}

/** qr: the phone scans this laptop's screen; code: the user types their number here and then WhatsApp's code on the phone. */
export type WaPairDoor = "qr" | "code";

/** starting: the request is sent and nothing is back (also after `phone_invalid` or `rate_limited`, which keep the flow open); qr: a QR is up; code: a code is up; linked; ended: with a problem. */
export type WaPairState =
  | "starting"
  | "qr"
  | "code"
  | "linked"
  | "ended";

/** The one WhatsApp pairing this laptop shows. The number the user typed is never in it. */
export interface WaPairProgress {
  flow_id: ID;
  /** the door the flow is on; a new `comms.wa.pair` switches it and keeps the `flow_id` */
  door: WaPairDoor;
  state: WaPairState;
  /** the QR text; only in state "qr" and only in the answer to `comms.wa.pair.status` */
  qr?: string;
  /** the code to type on the phone; only in state "code" and only in that answer */
  code?: string;
  /** when the QR or code runs out: a QR 60 s after the first code and 20 s after each later one; a code as the cloud says */
  expires_at?: Timestamp;
  /** the linked number's last two digits; only in state "linked" and only in that answer */
  last_digits?: string;
  /** why it ended, or a `phone_invalid` or `rate_limited` answer that keeps the flow open */
  problem?: Problem;
}

export interface CommsGetParams {
  [key: string]: never;
}

export interface CommsWaPairParams {
  door: WaPairDoor;
  /** door "code" only: the user's WhatsApp number with country code, as typed; the daemon also requires 8 to 15 digits (else `phone_invalid`, nothing sent); never logged, never kept past the flow */
  phone?: string;
}

export interface CommsWaPairStatusParams {
  flow_id: ID;
}

export interface CommsWaPairCancelParams {
  flow_id: ID;
}

export interface CommsWaPairCancelResult {
  [key: string]: never;
}

export interface CommsWaSendParams {
  /** a chat that already has messages; never logged */
  chat_jid: string;
  text: string;
  /** minted by the client; a retry keeps it and the cloud sends once */
  client_id: UUID;
}

export interface CommsWaSendResult {
  client_id: UUID;
  state: CommsWaSendResultState;
}

export type CommsWaSendResultState = "sent" | "queued";

/** Data of the comms.updated event. A list may have changed (a new message, an edit, a read elsewhere, new mail). It carries no content and no chat; at most one a second per source. Clients read the first page again. */
export interface EventDataCommsUpdated {
  source: EventDataCommsUpdatedSource;
  at: Timestamp;
}

export type EventDataCommsUpdatedSource = "whatsapp" | "mail";

/** Data of the comms.wa.pair event. The pairing moved; never the QR, the code or digits (every client gets every event). */
export interface EventDataCommsWaPair {
  flow_id: ID;
  state: WaPairState;
  expires_at?: Timestamp;
  problem?: Problem;
}

export type WikiOpKind =
  | "append"
  | "amend"
  | "close"
  | "forget"
  | "protect";

/** queued: in the daemon's durable queue (no TLS link, or down); sent: the droplet has it; waiting: the droplet applied it to its copy and the phone has not acknowledged; landed: the phone applied it; rejected: see `reject`. */
export type WikiOpState =
  | "queued"
  | "sent"
  | "waiting"
  | "landed"
  | "rejected";

export type WikiRejectReason =
  | "target_changed"
  | "not_on_droplet"
  | "stale_base"
  | "page_gone"
  | "declined";

/** One line operation on a memory page; the laptop sends line operations only, never a page. */
export interface WikiOp {
  /** deduplication key: the same id twice applies once */
  op_id: string;
  kind: WikiOpKind;
  /** a page the droplet holds */
  page_id: string;
  /** the exact line; required for amend, close, forget and protect */
  line_id?: string;
  /** the page version the laptop saw; a stale one is rejected "stale_base" */
  base_version: number;
  /** the new line text; required for append and amend */
  text?: string;
}

/** A line as it is now. */
export interface WikiLine {
  line_id: string;
  text: string;
}

/** An operation's state. */
export interface WikiOpStatus {
  op_id: string;
  kind: WikiOpKind;
  page_id: string;
  state: WikiOpState;
  reject?: WikiRejectReason;
  current?: WikiLine;
  queued_at: Timestamp;
  updated_at?: Timestamp;
}

export interface WikiOpsSendParams {
  ops: WikiOp[];
  gesture: Gesture;
}

export interface WikiOpsSendResult {
  ops: WikiOpsSendResultOpsItem[];
}

export interface WikiOpsSendResultOpsItem {
  op_id: string;
  state: WikiOpState;
}

export interface WikiOpsStatusParams {
  op_ids?: string[];
}

export interface WikiOpsStatusResult {
  ops: WikiOpStatus[];
  /** whether the phone can acknowledge operations; "unknown" until the droplet has said */
  phone_can_apply: WikiOpsStatusResultPhoneCanApply;
  /** the droplet link runs over TLS; false means queued operations wait for it */
  secure: boolean;
}

export type WikiOpsStatusResultPhoneCanApply = "yes" | "no" | "unknown";

export interface StreamPostParams {
  text: string;
  via: StreamPostParamsVia;
  talk_id?: ID;
}

export type StreamPostParamsVia = "typed" | "voice";

export interface StreamPostResult {
  /** the deduplication key: "reflect:laptop:", the device id, ":" and the time in milliseconds */
  post_id: string;
  state: StreamPostResultState;
}

export type StreamPostResultState = "queued" | "sent";

/** Data of the wiki.op_result event. An operation moved: waiting (the droplet shows it, the phone has not applied it), landed, or rejected with the reason and the current line. */
export interface EventDataWikiOpResult {
  op_id: string;
  state: WikiOpState;
  reject?: WikiRejectReason;
  current?: WikiLine;
}

/** What changed in an update event. */
export type ChatChange =
  | "edited"
  | "deleted"
  | "reaction"
  | "poll"
  | "status"
  | "read";

/** A poll to create. */
export interface ChatPollParams {
  question: string;
  options: string[];
  /** more than one option may be chosen */
  multiple?: boolean;
}

/** A poll as shown. */
export interface ChatPoll {
  question: string;
  options: ChatPollOptionsItem[];
  multiple: boolean;
  closed: boolean;
}

export interface ChatPollOptionsItem {
  option_id: ID;
  text: string;
  votes: number;
  mine: boolean;
}

/** A call as a line in a conversation: what happened, audio or video, and the time together; one shape for the thread and the list row. */
export interface ChatMessageCall {
  /** what the caller's phone wrote for the call; the words shown follow from it and `from_me` */
  result: ChatMessageCallResult;
  media: ChatMessageCallMedia;
  /** seconds together; only with result "ended" and when the call carried time */
  duration_s?: number;
}

export type ChatMessageCallResult =
  | "ended"
  | "missed"
  | "timeout"
  | "declined"
  | "busy"
  | "canceled";

export type ChatMessageCallMedia = "audio" | "video";

/** An opened message, held in memory only. */
export interface ChatMessage {
  message_id: ID;
  thread_id: ID;
  /** one-to-one or channel */
  scope: ChatMessageScope;
  from: Peer;
  from_me: boolean;
  at: Timestamp;
  /** "unknown": a type the daemon cannot name, shown as one quiet line (no text, media, call or share) */
  kind: ChatMessageKind;
  text?: string;
  reply_to?: ChatMessageReplyTo;
  /** an album is one message with up to 32 pictures */
  media?: MediaRef[];
  poll?: ChatPoll;
  edited?: boolean;
  deleted?: boolean;
  reactions?: ChatMessageReactionsItem[];
  /** delivery state of an own message */
  status: ChatMessageStatus;
  /** "failed" or "key_missing": clients show a calm placeholder, never the sealed bytes */
  decrypt: ChatMessageDecrypt;
  /** the sender's idempotency id */
  client_id?: ID;
  /** present when `kind` is "call": a call line, not a message */
  call?: ChatMessageCall;
  /** present when `kind` is "share": a film, show or news story, titles only */
  share?: ChatMessageShare;
}

export type ChatMessageScope = "dm" | "channel";

export type ChatMessageKind =
  | "text"
  | "image"
  | "voice"
  | "gif"
  | "file"
  | "poll"
  | "shared_thought"
  | "system"
  | "video"
  | "call"
  | "share"
  | "unknown";

export interface ChatMessageReplyTo {
  message_id: ID;
  preview: string;
  from_name: string;
  /** what the quoted message is; absent for text or when unknown */
  kind?: ChatMessageReplyToKind;
  /** only when the quoted message is a share */
  share?: ChatMessageReplyToShare;
}

export type ChatMessageReplyToKind =
  | "text"
  | "image"
  | "voice"
  | "gif"
  | "file"
  | "poll"
  | "shared_thought"
  | "video"
  | "call"
  | "share"
  | "unknown";

export interface ChatMessageReplyToShare {
  kind: ChatMessageReplyToShareKind;
  n: number;
}

export type ChatMessageReplyToShareKind = "movie" | "tv" | "mixed" | "news";

export interface ChatMessageReactionsItem {
  emoji: string;
  count: number;
  mine: boolean;
}

export type ChatMessageStatus =
  | "sending"
  | "sent"
  | "delivered"
  | "read"
  | "failed";

export type ChatMessageDecrypt = "ok" | "failed" | "key_missing";

export interface ChatMessageShare {
  /** "mixed": films and shows together; news never mixes */
  kind: ChatMessageShareKind;
  items: ChatMessageShareItemsItem[];
  /** the sender's own note */
  note?: string;
}

export type ChatMessageShareKind = "movie" | "tv" | "mixed" | "news";

export interface ChatMessageShareItemsItem {
  title: string;
  year?: number;
  /** a story's lead source */
  source?: string;
  /** how many sources carry the story */
  sources?: number;
  /** on every film or show item, never on news */
  kind?: ChatMessageShareItemsItemKind;
}

export type ChatMessageShareItemsItemKind = "movie" | "tv";

/** A conversation (one-to-one or channel) as a list row. */
export interface ChatThread {
  thread_id: ID;
  scope: ChatThreadScope;
  peer?: Peer;
  channel?: ChatThreadChannel;
  /** short preview of the last message; empty when it is not text */
  preview?: string;
  /** on a channel row: who wrote the last message when it is someone else's */
  preview_from?: string;
  /** the last message is the user's own */
  preview_mine?: boolean;
  /** what the last message is when not plain text; absent for text, system lines, deleted or unreadable messages */
  preview_kind?: ChatThreadPreviewKind;
  last_at?: Timestamp;
  unread: number;
  muted: boolean;
  pinned?: boolean;
  blocked?: boolean;
  /** only with `preview_kind` "share" */
  preview_share?: ChatThreadPreviewShare;
  /** only with `preview_kind` "call" */
  preview_call?: ChatMessageCall;
  /** only with `preview_kind` "image" or "video" and two or more known; absent means not known, never one */
  preview_count?: number;
}

export type ChatThreadScope = "dm" | "channel";

export interface ChatThreadChannel {
  name: string;
  members: number;
  epoch: number;
  /** the space's portrait (`avatar.get` with who "space") */
  avatar_v?: AvatarV;
  /** up to four of its people, those with a photo first, never the Companion or the user */
  faces?: Peer[];
}

export type ChatThreadPreviewKind =
  | "image"
  | "voice"
  | "gif"
  | "file"
  | "poll"
  | "shared_thought"
  | "video"
  | "call"
  | "share"
  | "unknown";

export interface ChatThreadPreviewShare {
  kind: ChatThreadPreviewShareKind;
  n: number;
}

export type ChatThreadPreviewShareKind = "movie" | "tv" | "mixed" | "news";

export interface DmThreadsListParams {
  limit?: number;
  /** page backwards from this time */
  before?: Timestamp;
}

export interface DmThreadsListResult {
  threads: ChatThread[];
  more: boolean;
}

export interface DmThreadStartParams {
  peer_id: AtomID;
}

export interface DmThreadStartResult {
  thread: ChatThread;
}

export interface DmHistoryParams {
  thread_id: ID;
  limit?: number;
  before?: Timestamp;
}

export interface DmHistoryResult {
  messages: ChatMessage[];
  more: boolean;
}

export interface DmSendParams {
  /** an existing conversation; or `peer_id` for a first message */
  thread_id?: ID;
  peer_id?: AtomID;
  /** idempotency id; the echo carries it */
  client_id: ID;
  text?: string;
  /** the quoted message */
  reply_to?: ID;
  /** attachments from `media.upload.end` */
  media_ids?: ID[];
  poll?: ChatPollParams;
}

export interface DmSendResult {
  client_id: ID;
  message_id?: ID;
  state: DmSendResultState;
}

export type DmSendResultState = "sending" | "queued" | "sent";

export interface DmEditParams {
  message_id: ID;
  text: string;
}

export interface DmEditResult {
  message: ChatMessage;
}

export interface DmDeleteParams {
  message_id: ID;
  scope: DmDeleteParamsScope;
}

export type DmDeleteParamsScope = "me" | "everyone";

export interface DmDeleteResult {
  [key: string]: never;
}

export interface DmReactParams {
  message_id: ID;
  emoji: string;
  on: boolean;
}

export interface DmReactResult {
  [key: string]: never;
}

export interface DmReadParams {
  thread_id: ID;
  message_ids: ID[];
  /** the room window showing them */
  window_id: ID;
}

export interface DmReadResult {
  [key: string]: never;
}

export interface DmTypingParams {
  thread_id: ID;
  on: boolean;
}

export interface DmTypingResult {
  [key: string]: never;
}

export interface DmSearchParams {
  query?: string;
  /** only messages of this kind: image, video, file and voice match a message carrying such media; link matches text with an http or https address; poll matches a poll. With a query too, both must match */
  kind?: DmSearchParamsKind;
  /** limit to one conversation */
  thread_id?: ID;
  limit?: number;
}

export type DmSearchParamsKind =
  | "image"
  | "video"
  | "file"
  | "voice"
  | "link"
  | "poll";

export interface DmSearchResult {
  hits: DmSearchResultHitsItem[];
  more: boolean;
}

export interface DmSearchResultHitsItem {
  message: ChatMessage;
}

export interface DmPollVoteParams {
  message_id: ID;
  /** empty takes the vote back */
  option_ids: ID[];
}

export interface DmPollVoteResult {
  message: ChatMessage;
}

export interface DmThreadSetParams {
  thread_id: ID;
  muted?: boolean;
  pinned?: boolean;
}

export interface DmThreadSetResult {
  thread: ChatThread;
}

export interface DmShareParams {
  peer_id: AtomID;
  text: string;
  /** the thought being shared */
  thought_id?: ID;
  /** the hold that releases it */
  gesture: Gesture;
}

export interface DmShareResult {
  thread_id: ID;
  client_id: ID;
  state: DmShareResultState;
}

export type DmShareResultState = "sending" | "queued" | "sent";

export interface DmLinkOpenParams {
  thread_id: ID;
  message_id: ID;
  /** the address exactly as the page drew it */
  url: string;
  click: Click;
}

export interface DmLinkOpenResult {
  [key: string]: never;
}

export interface DmPresenceParams {
  [key: string]: never;
}

export interface DmPresenceResult {
  /** account ids */
  online: AtomID[];
}

/** Data of the dm.received event. A message arrived; opened in memory, or with `decrypt` "key_missing" and no text while the key is locked. The acknowledgement to the cloud goes only after opening. */
export interface EventDataDmReceived {
  thread_id: ID;
  message: ChatMessage;
}

/** Data of the dm.echo event. The cloud echoed an own send: this laptop's (with its `client_id`) or another device's. */
export interface EventDataDmEcho {
  client_id: ID;
  message: ChatMessage;
}

/** Data of the dm.updated event. An edit, delete, reaction, vote or receipt arrived, or the message was read on another device of the user ("read": the daemon's copy marked read when present). */
export interface EventDataDmUpdated {
  thread_id: ID;
  message_id: ID;
  change: ChatChange;
  message?: ChatMessage;
}

/** Data of the dm.typing event. A person is typing. */
export interface EventDataDmTyping {
  thread_id: ID;
  peer_id: AtomID;
  on: boolean;
}

/** Data of the dm.presence event. Who is online changed: the full list, not a difference. */
export interface EventDataDmPresence {
  online: AtomID[];
}

export interface ChannelsListParams {
  [key: string]: never;
}

export interface ChannelsListResult {
  channels: ChatThread[];
}

export interface ChannelsMembersParams {
  channel_id: ID;
}

export interface ChannelsMembersResult {
  members: Peer[];
  /** the channel's key epoch */
  epoch: number;
}

export interface ChannelsHistoryParams {
  channel_id: ID;
  limit?: number;
  before?: Timestamp;
}

export interface ChannelsHistoryResult {
  messages: ChatMessage[];
  more: boolean;
}

export interface ChannelsSendParams {
  channel_id: ID;
  client_id: ID;
  text?: string;
  reply_to?: ID;
  media_ids?: ID[];
  poll?: ChatPollParams;
}

export interface ChannelsSendResult {
  client_id: ID;
  message_id?: ID;
  state: ChannelsSendResultState;
}

export type ChannelsSendResultState = "sending" | "queued" | "sent";

export interface ChannelsEditParams {
  message_id: ID;
  text: string;
}

export interface ChannelsEditResult {
  message: ChatMessage;
}

export interface ChannelsDeleteParams {
  message_id: ID;
  scope: ChannelsDeleteParamsScope;
}

export type ChannelsDeleteParamsScope = "me" | "everyone";

export interface ChannelsDeleteResult {
  [key: string]: never;
}

export interface ChannelsReactParams {
  message_id: ID;
  emoji: string;
  on: boolean;
}

export interface ChannelsReactResult {
  [key: string]: never;
}

export interface ChannelsReadParams {
  channel_id: ID;
  message_ids: ID[];
  window_id: ID;
}

export interface ChannelsReadResult {
  [key: string]: never;
}

export interface ChannelsTypingParams {
  channel_id: ID;
  on: boolean;
}

export interface ChannelsTypingResult {
  [key: string]: never;
}

export interface ChannelsSearchParams {
  query?: string;
  /** as in `dm.search` */
  kind?: ChannelsSearchParamsKind;
  channel_id?: ID;
  limit?: number;
}

export type ChannelsSearchParamsKind =
  | "image"
  | "video"
  | "file"
  | "voice"
  | "link"
  | "poll";

export interface ChannelsSearchResult {
  hits: ChannelsSearchResultHitsItem[];
  more: boolean;
}

export interface ChannelsSearchResultHitsItem {
  message: ChatMessage;
}

export interface ChannelsPollVoteParams {
  message_id: ID;
  option_ids: ID[];
}

export interface ChannelsPollVoteResult {
  message: ChatMessage;
}

export interface ChannelsLinkOpenParams {
  channel_id: ID;
  message_id: ID;
  /** the address exactly as the page drew it */
  url: string;
  click: Click;
}

export interface ChannelsLinkOpenResult {
  [key: string]: never;
}

export interface ChannelsThreadSetParams {
  thread_id: ID;
  muted: boolean;
}

export interface ChannelsThreadSetResult {
  thread: ChatThread;
}

/** Data of the channel.received event. A channel message arrived. */
export interface EventDataChannelReceived {
  channel_id: ID;
  message: ChatMessage;
}

/** Data of the channel.updated event. As `dm.updated`, for a channel. */
export interface EventDataChannelUpdated {
  channel_id: ID;
  message_id: ID;
  change: ChatChange;
  message?: ChatMessage;
}

/** Data of the channel.typing event. Someone is typing in a channel. */
export interface EventDataChannelTyping {
  channel_id: ID;
  peer_id: AtomID;
  on: boolean;
}

/** The contract version this package speaks. */
export type ContractVersion = "0.2.3";

/** Three decimal numbers joined by dots, nothing else. */
export type SemVer = string;

/** RFC 3339 date and time; the fraction of a second is optional, the zone is "Z" or a signed offset. */
export type Timestamp = string;

/** The platform a program runs on. This build's own word is PlatformWord(). */
export type Platform = "macos" | "linux";

export type Build = "release" | "test";

/** Opaque text: flow, talk, notification, draft ids and the like. */
export type ID = string;

/** Lower-case UUID text. */
export type UUID = string;

/** The client's self-declared kind; it proves nothing. */
export type HelloParamsClientKind =
  | "face"
  | "cli"
  | "hook"
  | "shellhook"
  | "test";

export interface EventParams {
  /** one counter for the whole daemon run */
  seq: number;
  /** when the daemon emitted the event, UTC, whole seconds */
  at: Timestamp;
  /** shaped as the event's data type; `{}` when the event carries nothing */
  data: unknown;
}

export interface HelloParams {
  /** the daemon's token from the token file beside the socket */
  token: string;
  /** the contract version the client was built against */
  contract: SemVer;
  client: HelloParamsClient;
}

export interface HelloParamsClient {
  /** the client's self-declared kind */
  kind: HelloParamsClientKind;
  /** free text naming the client program, for logs and diagnostics */
  name: string;
  /** the client program's own version */
  version: SemVer;
  platform: Platform;
}

export interface HelloResult {
  /** the daemon's contract version */
  contract: SemVer;
  daemon: HelloResultDaemon;
  /** the features that work now */
  features: Feature[];
  /** the same snapshot that status.get answers */
  status: Status;
  /** never sent by this daemon; absent reads as false */
  peer_verified?: boolean;
}

export interface HelloResultDaemon {
  /** the daemon's own version */
  version: SemVer;
  /** "release" for a shipped daemon */
  build: Build;
  platform: Platform;
}

/** The daemon's own class of a hand tool; nothing the droplet or a tool hint says ever lowers it. */
export type HandsClass = "see" | "write" | "act" | "think";

/** single: one call; plan: a list with one approval, any change returns "changed"; task: a browser task's card (site allow-list and goal), the one bounded plan whose steps are not listed in advance; checkpoint: a binding browser step (pay, order, send, submit, download). */
export type HandsCardKind = "single" | "plan" | "task" | "checkpoint";

/** One row of a plan card. */
export interface HandsCardItem {
  copy_key: string;
  args: Record<string, string>;
}

/** An approval card. */
export interface HandsCard {
  card_id: ID;
  kind: HandsCardKind;
  /** a hand tool name */
  tool: string;
  class: HandsClass;
  /** a delete (a file to the Trash, a memory forget, a delete-class browser step): needs a held approval at the laptop, never a phone approval */
  delete_class: boolean;
  /** the approval must carry a witness with `held` true */
  held_required: boolean;
  /** the turn read outside text; it only ever goes up */
  tainted: boolean;
  /** why the card is tainted */
  taint_reason?: HandsCardTaintReason;
  /** a user-text key the daemon chose from the arguments, never from model prose */
  copy_key: string;
  /** placeholders for the text: a path, a byte count, a host */
  args: Record<string, string>;
  items?: HandsCardItem[];
  task?: HandsCardTask;
  /** "phone_watch_live": a browser task asked from the phone */
  origin: HandsCardOrigin;
  /** only a watched task's card and binding checkpoints, never a delete */
  phone_approvable: boolean;
  /** SHA-256 of the card's canonical content; `hands.approve` must carry it */
  digest: Sha256Hex;
  /** 60 s after the card was raised */
  expires_at: Timestamp;
}

export type HandsCardTaintReason = "outside_text";

export interface HandsCardTask {
  goal: string;
  sites: string[];
}

export type HandsCardOrigin = "laptop" | "phone_watch_live";

/** A folder the user shared, picked in the system's own dialog. */
export interface HandsGrant {
  grant_id: ID;
  path: string;
  mode: HandsGrantMode;
  /** the folder is a code repository for the workbench */
  repo: boolean;
  /** the user allowed the Companion to search it: consent to build and search its index */
  search: boolean;
  index?: HandsGrantIndex;
  created_at?: Timestamp;
}

export type HandsGrantMode = "read" | "read_write";

export interface HandsGrantIndex {
  state: HandsGrantIndexState;
  indexed_at?: Timestamp;
  files?: number;
}

export type HandsGrantIndexState = "none" | "building" | "ready" | "stale";

/** A system permission the hands need, with its live state. */
export interface HandsPermission {
  /** an open list (screen recording, accessibility, automation, input monitoring, shortcuts, browser and others); clients show those they know */
  permission: string;
  state: HandsPermissionState;
  checked_at?: Timestamp;
}

export type HandsPermissionState =
  | "granted"
  | "denied"
  | "not_determined"
  | "not_needed"
  | "unknown";

/** One audit row; never any content. */
export interface HandsAuditRow {
  at: Timestamp;
  tool: string;
  class: HandsClass;
  grant_id?: ID;
  outcome: HandsAuditRowOutcome;
  origin: HandsAuditRowOrigin;
  /** who approved it */
  approved_by: HandsAuditRowApprovedBy;
  tainted: boolean;
  bytes?: number;
  /** the action ran while the screen was locked */
  while_locked?: boolean;
}

export type HandsAuditRowOutcome =
  | "ok"
  | "failed"
  | "declined"
  | "refused"
  | "unconfirmed"
  | "changed"
  | "killed"
  | "expired";

export type HandsAuditRowOrigin = "laptop" | "phone_watch_live" | "other";

export type HandsAuditRowApprovedBy = "laptop" | "phone" | "none";

export interface HandsListParams {
  [key: string]: never;
}

export interface HandsListResult {
  state: HandsListResultState;
  grants: HandsGrant[];
  permissions: HandsPermission[];
  /** cards waiting for the user */
  cards: HandsCard[];
}

export interface HandsListResultState {
  paused: boolean;
  pause_reason?: PauseReason;
  link_secure: boolean;
  /** the droplet offers the hand tools to this laptop */
  hands_on: boolean;
}

export interface HandsGrantParams {
  path: string;
  mode: HandsGrantParamsMode;
  repo?: boolean;
  search?: boolean;
  /** a constant label for the audit row; the witness is the proof */
  via: "system_dialog";
}

export type HandsGrantParamsMode = "read" | "read_write";

export interface HandsGrantResult {
  grant: HandsGrant;
}

export interface HandsGrantUpdateParams {
  grant_id: ID;
  mode?: HandsGrantUpdateParamsMode;
  search?: boolean;
  repo?: boolean;
}

export type HandsGrantUpdateParamsMode = "read" | "read_write";

export interface HandsGrantUpdateResult {
  grant: HandsGrant;
}

export interface HandsRevokeParams {
  grant_id: ID;
}

export interface HandsRevokeResult {
  /** the folder's index was wiped */
  wiped_index: boolean;
}

export interface HandsIndexRefreshParams {
  grant_id: ID;
}

export interface HandsIndexRefreshResult {
  grant: HandsGrant;
}

export interface HandsPermissionCheckParams {
  permission: string;
}

export interface HandsPermissionCheckResult {
  permission: HandsPermission;
}

export interface HandsPauseParams {
  /** "all" also pauses the workbench */
  scope?: HandsPauseParamsScope;
  reason?: PauseReason;
}

export type HandsPauseParamsScope = "hands" | "all";

export interface HandsPauseResult {
  paused: boolean;
}

export interface HandsResumeParams {
  [key: string]: never;
}

export interface HandsResumeResult {
  paused: boolean;
}

export interface HandsApproveParams {
  card_id: ID;
  /** the card's digest as shown; the approval covers exactly that */
  digest: Sha256Hex;
}

export interface HandsApproveResult {
  card_id: ID;
  state: HandsApproveResultState;
}

export type HandsApproveResultState = "approved" | "running";

export interface HandsDeclineParams {
  card_id: ID;
  /** shown to the Companion as a request to change a checkpoint */
  note?: string;
}

export interface HandsDeclineResult {
  [key: string]: never;
}

export interface HandsAuditTailParams {
  limit?: number;
  before?: Timestamp;
}

export interface HandsAuditTailResult {
  rows: HandsAuditRow[];
  more: boolean;
}

export interface HandsBrowserOpenParams {
  /** an https page to open */
  url?: string;
}

export interface HandsBrowserOpenResult {
  opened: boolean;
}

/** Data of the hands.approval_request event. A card wants the user's approval; the panel shows it if visible, else a system notification whose action only opens the panel. The hand call waits 60 s, then returns unconfirmed. */
export interface EventDataHandsApprovalRequest {
  card: HandsCard;
}

/** Data of the hands.card_gone event. A card left the list; "answered_elsewhere": the phone answered first. */
export interface EventDataHandsCardGone {
  card_id: ID;
  reason: EventDataHandsCardGoneReason;
}

export type EventDataHandsCardGoneReason =
  | "approved"
  | "declined"
  | "expired"
  | "killed"
  | "changed"
  | "answered_elsewhere";

/** Data of the hands.done event. A hand finished (a look under a search grant has no card, so no `card_id`). */
export interface EventDataHandsDone {
  card_id?: ID;
  tool: string;
  outcome: EventDataHandsDoneOutcome;
  class: HandsClass;
}

export type EventDataHandsDoneOutcome =
  | "ok"
  | "failed"
  | "unconfirmed"
  | "changed"
  | "killed";

/** Data of the hands.paused event. The hands paused or resumed; they stay paused until resumed at the laptop, and start paused after any daemon restart. */
export interface EventDataHandsPaused {
  paused: boolean;
  reason: PauseReason;
  scope: EventDataHandsPausedScope;
}

export type EventDataHandsPausedScope = "hands" | "all";

/** Data of the hands.index event. A folder's index moved. */
export interface EventDataHandsIndex {
  grant_id: ID;
  state: EventDataHandsIndexState;
  indexed_at?: Timestamp;
  files?: number;
}

export type EventDataHandsIndexState = "none" | "building" | "ready" | "stale";

export interface MediaOpenParams {
  media_id: ID;
}

export interface MediaOpenResult {
  media: MediaRef;
  /** the chunk size to read with */
  chunk_size: number;
  state: MediaOpenResultState;
}

export type MediaOpenResultState = "ready" | "fetching";

export interface MediaReadParams {
  media_id: ID;
  offset: number;
  length: number;
}

export interface MediaReadResult {
  /** the chunk's bytes */
  data: B64Std;
  /** no bytes follow */
  eof: boolean;
}

export interface MediaCloseParams {
  media_id: ID;
}

export interface MediaCloseResult {
  [key: string]: never;
}

export interface MediaUploadBeginParams {
  kind: MediaKind;
  mime: string;
  /** bytes, at most 100 MiB */
  size: number;
  name?: string;
}

export interface MediaUploadBeginResult {
  upload_id: ID;
  chunk_size: number;
}

export interface MediaUploadChunkParams {
  upload_id: ID;
  /** must follow the previous chunk */
  offset: number;
  data: B64Std;
}

export interface MediaUploadChunkResult {
  /** bytes received so far */
  received: number;
}

export interface MediaUploadEndParams {
  upload_id: ID;
}

export interface MediaUploadEndResult {
  media: MediaRef;
}

export interface MediaSaveParams {
  media_id: ID;
  /** the folder grant */
  grant_id: ID;
  /** the file name wanted */
  name: string;
  gesture: Gesture;
}

export interface MediaSaveResult {
  saved: boolean;
  /** the name the file was saved under */
  name: string;
}

export interface MediaSavedOpenParams {
  media_id: ID;
  /** open: open in its application; reveal: show it in the file browser */
  how: MediaSavedOpenParamsHow;
  click: Click;
}

export type MediaSavedOpenParamsHow = "open" | "reveal";

export interface MediaSavedOpenResult {
  how: MediaSavedOpenResultHow;
}

export type MediaSavedOpenResultHow = "open" | "reveal";

/** Data of the media.state event. A media fetch or upload moved. */
export interface EventDataMediaState {
  media_id: ID;
  state: EventDataMediaStateState;
  bytes?: number;
  total?: number;
  problem?: Problem;
}

export type EventDataMediaStateState =
  | "fetching"
  | "ready"
  | "failed"
  | "uploading"
  | "uploaded";

export interface AvatarGetParams {
  /** "atom": a person or the user; "space": a space's portrait */
  who: AvatarGetParamsWho;
  /** the account id or the space's channel id, never a link */
  id: ID;
}

export type AvatarGetParamsWho = "atom" | "space";

export interface AvatarGetResult {
  v: AvatarV;
  mime: AvatarGetResultMime;
  data: B64Std;
  width: number;
  height: number;
}

export type AvatarGetResultMime = "image/jpeg" | "image/png";

export interface PictureGetParams {
  ref: PictureRef;
  /** "thumb": at most 160 px and 48 KiB; "card": 512 px and 256 KiB; "wide": 1280 px and 512 KiB */
  size: PictureGetParamsSize;
}

export type PictureGetParamsSize = "thumb" | "card" | "wide";

export interface PictureGetResult {
  ref: PictureRef;
  mime: PictureGetResultMime;
  data: B64Std;
  width: number;
  height: number;
}

export type PictureGetResultMime = "image/jpeg" | "image/png";

export interface RoomOpenParams {
  room: RoomID;
  /** the room's text parameters (a conversation id, a page id and so on) */
  params?: Record<string, string>;
  /** "main": the one full window (default); "new": another window (absent: "main") */
  window?: RoomOpenParamsWindow;
}

export type RoomOpenParamsWindow = "main" | "new";

export interface RoomOpenResult {
  window_id: ID;
  room: RoomID;
}

export interface RoomCloseParams {
  window_id: ID;
}

export interface RoomCloseResult {
  [key: string]: never;
}

export interface RoomDeeplinkParams {
  /** an in-app link */
  url: string;
}

export interface RoomDeeplinkResult {
  handled: boolean;
  room?: RoomID;
  /** the room's text parameters (a conversation id, a page id and so on) */
  params?: Record<string, string>;
}

export interface RoomPresenceParams {
  window_id: ID;
  room: RoomID;
  visible: boolean;
  focused: boolean;
  minimized?: boolean;
}

export interface RoomPresenceResult {
  declared: RoomPresenceResultDeclared;
}

export type RoomPresenceResultDeclared = "active" | "inactive" | "none";

/** Data of the room.navigate event. Asks the clients to show a room (from a link, a notification's open action, the tray, or the app). */
export interface EventDataRoomNavigate {
  room: RoomID;
  /** the room's text parameters (a conversation id, a page id and so on) */
  params?: Record<string, string>;
  window_id?: ID;
  /** what asked for it */
  source: EventDataRoomNavigateSource;
}

export type EventDataRoomNavigateSource = "deeplink" | "notification" | "tray" | "shell";

/** A: a route on the user's droplet (the Companion's REST), served only over the TLS link (on a plain link `api.call` answers `insecure_link`); B: a route of the account REST API over https. */
export type ApiRouteClass = "A" | "B";

export interface ApiCallParams {
  /** an id of the daemon's allow-list; a new room adds a row there, never a contract change. The session token stays in the keychain */
  route_id: string;
  /** values for the placeholders in the route's path */
  path?: Record<string, string>;
  query?: Record<string, string>;
  /** a JSON object: the request body, checked by the daemon against the route's own shape */
  body?: Record<string, unknown>;
}

export interface ApiCallResult {
  /** the HTTP status the cloud returned; a non-2xx status is still a result, only a refusal by the daemon is an error */
  status: number;
  /** the JSON body the cloud returned */
  body?: unknown;
  etag?: string;
}

export interface ApiRoutesParams {
  [key: string]: never;
}

export interface ApiRoutesResult {
  routes: ApiRoutesResultRoutesItem[];
}

export interface ApiRoutesResultRoutesItem {
  route_id: string;
  method: ApiRoutesResultRoutesItemMethod;
  class: ApiRouteClass;
  room?: RoomID;
  /** the route needs an unlocked key */
  needs_key?: boolean;
}

export type ApiRoutesResultRoutesItemMethod =
  | "GET"
  | "POST"
  | "PUT"
  | "PATCH"
  | "DELETE";

export interface ConnectorsOauthStartParams {
  provider: ConnectorsOauthStartParamsProvider;
}

export type ConnectorsOauthStartParamsProvider = "spotify";

export interface ConnectorsOauthStartResult {
  flow_id: string;
  opened_browser: boolean;
  /** without any token, only so the client can name the host */
  url?: string;
}

export type DeviceKind = "phone" | "laptop" | "web" | "other";

/** A device of the user's account. */
export interface DeviceRow {
  device_id: ID;
  label: string;
  kind: DeviceKind;
  platform?: string;
  this_device: boolean;
  created_at?: Timestamp;
  last_seen_at?: Timestamp;
  /** whether the device holds the account key */
  holds_key: DeviceRowHoldsKey;
  state: DeviceRowState;
  workbench_paired?: boolean;
  /** false for a phone known only from its push registration; absent when the cloud keeps no device list */
  can_remove?: boolean;
}

export type DeviceRowHoldsKey = "yes" | "no" | "unknown";

export type DeviceRowState = "online" | "offline" | "unknown";

export interface DevicesListParams {
  [key: string]: never;
}

export interface DevicesListResult {
  devices: DeviceRow[];
  /** false when the cloud keeps no device list: the list is then only this laptop */
  server_has_devices: boolean;
}

export interface DevicesRemoveParams {
  device_id: ID;
  gesture: Gesture;
}

export interface DevicesRemoveResult {
  [key: string]: never;
}

export interface DevicesRenameParams {
  device_id?: ID;
  label: string;
}

export interface DevicesRenameResult {
  device: DeviceRow;
}

/** One local day of the health archive, summarised inside the daemon. Every number is optional: a day never invents a reading the archive did not hold. Times are Unix milliseconds. */
export interface HealthDay {
  /** the local date the phone filed the day under */
  date: string;
  steps?: number;
  distance_km?: number;
  flights?: number;
  active_kcal?: number;
  resting_hr?: number;
  hrv_ms?: number;
  hr_min?: number;
  hr_max?: number;
  hr_count?: number;
  /** the night that ended on this date */
  sleep?: HealthDaySleep;
  /** only today's readings, ascending */
  hr_samples?: HealthDayHrSamplesItem[];
  workouts?: HealthDayWorkoutsItem[];
}

export interface HealthDaySleep {
  bed: number;
  wake: number;
  asleep_min: number;
  deep_min?: number;
  rem_min?: number;
  core_min?: number;
  awake_min?: number;
  awake_count?: number;
  /** the night's stretches, ascending and not overlapping; absent for a night without stages */
  stages?: HealthDaySleepStagesItem[];
}

export interface HealthDaySleepStagesItem {
  stage: HealthDaySleepStagesItemStage;
  start: number;
  end: number;
}

export type HealthDaySleepStagesItemStage = "deep" | "rem" | "core" | "awake";

export interface HealthDayHrSamplesItem {
  t: number;
  bpm: number;
}

export interface HealthDayWorkoutsItem {
  start: number;
  kind: string;
  minutes: number;
  km?: number;
  kcal?: number;
}

export interface HealthReadParams {
  /** local days back, today included; default 7 (absent: 7) */
  days?: number;
}

export interface HealthReadResult {
  today: string;
  days: HealthDay[];
  /** only ever true: the archive held more than one read takes (64 MiB of answers, newest first), so the oldest days are missing; absent: the whole window was read */
  partial?: boolean;
}

export interface NodeInfoParams {
  [key: string]: never;
}

export interface NodeInfoResult {
  contract: SemVer;
  daemon: NodeInfoResultDaemon;
  features: Feature[];
  status: Status;
  /** never sent by this daemon; absent reads as false */
  peer_verified?: boolean;
}

export interface NodeInfoResultDaemon {
  version: SemVer;
  build: Build;
  platform: Platform;
}

export interface StatusGetParams {
  [key: string]: never;
}

export interface DiagLogsTailParams {
  /** how many of the newest lines; default 100 (absent: 100) */
  lines?: number;
  /** lowest level to include */
  level?: DiagLogsTailParamsLevel;
}

export type DiagLogsTailParamsLevel = "debug" | "info" | "warn" | "error";

export interface DiagLogsTailResult {
  lines: LogLine[];
}

export interface DiagInfoParams {
  [key: string]: never;
}

export interface DiagInfoResult {
  build: Build;
  /** the build's tags; empty in a release build */
  build_tags: string[];
  daemon_version: SemVer;
  contract: SemVer;
  platform: Platform;
  /** never sent by the daemon as built */
  os_version?: string;
  /** the socket's path */
  socket_path: string;
  /** seconds since start */
  uptime_s: number;
  /** test builds only */
  droplet_override?: string;
  /** hex SHA-256 of the session token, never the token; never sent by the daemon as built */
  session_sha256?: string;
}

export interface DiagSimParams {
  action: DiagSimParamsAction;
  /** for "advance_clock" */
  seconds?: number;
}

export type DiagSimParamsAction =
  | "sleep"
  | "wake"
  | "end_session"
  | "offline"
  | "online"
  | "advance_clock"
  | "screen_lock"
  | "screen_unlock";

export interface DiagSimResult {
  [key: string]: never;
}

/** One log line as `diag.logs.tail` returns it. */
export interface LogLine {
  at: Timestamp;
  level: LogLineLevel;
  /** the component */
  module: string;
  msg: string;
}

export type LogLineLevel = "debug" | "info" | "warn" | "error";

export interface AuthPhoneStartParams {
  /** E.164 number */
  phone_number: string;
}

export interface AuthPhoneStartResult {
  flow_id: ID;
  /** lifetime of the code */
  expires_in_s: number;
  /** digits in the code */
  code_length: number;
}

export interface AuthPhoneVerifyParams {
  flow_id: ID;
  code: string;
}

export interface AuthPhoneVerifyResult {
  atom: Atom;
  /** true when the sign-in created a new account */
  new_sanctuary: boolean;
}

export interface AuthGoogleStartParams {
  /** true: never create an account (no match answers `no_sanctuary`); absent means false */
  signin_only?: boolean;
}

export interface AuthGoogleStartResult {
  flow_id: ID;
  /** the system browser was opened */
  opened_browser: boolean;
  /** the sign-in address */
  url?: string;
}

export interface AuthCancelParams {
  flow_id: ID;
}

export interface AuthCancelResult {
  [key: string]: never;
}

export interface AuthSignOutParams {
  [key: string]: never;
}

export interface AuthSignOutResult {
  /** the cloud session was ended */
  session_ended: boolean;
}

export interface SessionGetParams {
  [key: string]: never;
}

export interface SessionRefreshParams {
  [key: string]: never;
}

/** Which door a hand-off came through: adding this laptop, or moving the key to a laptop already signed in. */
export type HandoffDoor = "add_laptop" | "key_handoff";

/** waiting: QR shown; scanned: the phone has it; signing_in: the first consent was given; awaiting_key: signed in, the key consent pending; proving: the three proofs run; done: keyed; failed: see `problem`; expired; cancelled. */
export type HandoffState =
  | "waiting"
  | "scanned"
  | "signing_in"
  | "awaiting_key"
  | "proving"
  | "done"
  | "failed"
  | "expired"
  | "cancelled";

export type ConsentState = "pending" | "given" | "skipped" | "refused";

export type ProofState = "pending" | "ok" | "failed";

/** One hand-off in flight on either door. It never carries a deposited blob, the session or the key. */
export interface HandoffProgress {
  flow_id: ID;
  door: HandoffDoor;
  state: HandoffState;
  consents: HandoffProgressConsents;
  /** the three proofs: the handed key derives the cloud's pinned signing key; the keyring opens under it; its public key equals the cloud's active key. Nothing is written until all three are "ok" */
  proofs?: HandoffProgressProofs;
  /** seconds left (120 s for the QR) */
  expires_in_s: number;
  atom?: Atom;
  /** why it failed: `handoff_expired`, `handoff_used`, `other_sanctuary`, `proof_failed`, `keyring_unsupported`, `flow_not_found` or `offline` */
  problem?: Problem;
}

export interface HandoffProgressConsents {
  /** "skipped" on the key-only door */
  sign_in: ConsentState;
  key: ConsentState;
}

export interface HandoffProgressProofs {
  ak_sign: ProofState;
  keyring: ProofState;
  public_key: ProofState;
}

/** The match code shown on the laptop and on the phone's scan screen. */
export interface LaptopMatch {
  /** the laptop's name as the user chose it, never the host name */
  label: string;
  /** the emoji pair shown on both screens */
  emoji: string[];
}

export interface AuthAddLaptopOpenParams {
  /** the name this laptop will carry in the device list */
  label?: string;
}

export interface AuthAddLaptopOpenResult {
  flow_id: ID;
  /** the QR text: head, version 1, the mailbox id, and the one-time public key in hex */
  qr: string;
  match: LaptopMatch;
  expires_at: Timestamp;
  /** the QR's countdown (120 s) */
  expires_in_s: number;
}

export interface AuthAddLaptopStatusParams {
  flow_id: ID;
}

export interface AuthAddLaptopTakeParams {
  flow_id: ID;
}

export interface AuthLandingConfirmParams {
  flow_id: ID;
}

export interface AuthLandingConfirmResult {
  atom: Atom;
}

export interface KeyStateParams {
  [key: string]: never;
}

export interface KeyStateResult {
  key: KeyState;
}

export interface KeyHandoffOpenParams {
  label?: string;
}

export interface KeyHandoffOpenResult {
  flow_id: ID;
  /** the QR text: head, version 1, the hand-off id, and the one-time public key in hex */
  qr: string;
  match: LaptopMatch;
  expires_at: Timestamp;
  expires_in_s: number;
}

export interface KeyHandoffStatusParams {
  flow_id: ID;
}

export interface KeyHandoffCancelParams {
  flow_id: ID;
}

export interface KeyHandoffCancelResult {
  [key: string]: never;
}

export interface KeyUnlockParams {
  method: KeyUnlockMethod;
  /** the Linux fallback only; never stored or logged */
  passphrase?: string;
}

export interface KeyUnlockResult {
  key: KeyState;
  /** the passkey flow, with `awaiting` */
  flow_id?: ID;
  /** the daemon waits for the app's passkey assertion (`key.passkey.prompt`) */
  awaiting?: KeyUnlockResultAwaiting;
}

export type KeyUnlockResultAwaiting = "passkey";

export interface KeyLockParams {
  [key: string]: never;
}

export interface KeyLockResult {
  key: KeyState;
}

export interface KeyForgetParams {
  /** a hold of at least 800 ms */
  gesture: Gesture;
}

export interface KeyForgetResult {
  key: KeyState;
}

export interface KeyPasskeyUnlockParams {
  flow_id: ID;
  /** 32 bytes of the prompt's pseudo-random output in unpadded base64url; sent once and zeroed on both sides */
  prf: string;
  credential_id: B64URL;
}

export interface KeyPasskeyUnlockResult {
  key: KeyState;
}

/** A key combination in the window shell's accelerator text form, for example "option+space". */
export type Accelerator = string;

/** Global keys. Defaults: summon "option+space", push to talk "option+shift+v"; `immersive` absent means "option+shift+space". A registration conflict is reported, never silently rebound. */
export interface Hotkeys {
  summon: Accelerator;
  push_to_talk: Accelerator;
  immersive?: Accelerator;
}

/** A change to `Hotkeys`: at least one field. */
export interface HotkeysPatch {
  summon?: Accelerator;
  push_to_talk?: Accelerator;
  immersive?: Accelerator;
}

/** Push to talk by toggling or by holding. */
export type TalkStyle = "toggle" | "hold";

/** Which notifications the user wants. */
export interface NotifyPrefs {
  /** a draft is ready */
  draft_ready: boolean;
  /** a Companion task finished */
  task_finished: boolean;
  /** no notifications until the next local midnight */
  quiet_today: boolean;
  /** when the quiet period ends (the next local midnight) */
  quiet_until?: Timestamp;
  /** direct messages */
  dm?: boolean;
  /** calls */
  calls?: boolean;
  /** whispers */
  whispers?: boolean;
  /** hands cards */
  hands?: boolean;
  /** workbench sessions that need the user */
  workbench?: boolean;
}

/** A change to `NotifyPrefs`: at least one field. */
export interface NotifyPrefsPatch {
  draft_ready?: boolean;
  task_finished?: boolean;
  quiet_today?: boolean;
  dm?: boolean;
  calls?: boolean;
  whispers?: boolean;
  hands?: boolean;
  workbench?: boolean;
}

/** The user's settings as the daemon keeps them. */
export interface Settings {
  hotkeys: Hotkeys;
  talk_style: TalkStyle;
  launch_at_login: boolean;
  voice_mode: VoiceMode;
  read_aloud: boolean;
  notifications: NotifyPrefs;
  /** how this laptop appears in the user's device list (never the host name) */
  device_label?: string;
  /** calls do-not-disturb: a ring shows no card, makes no sound and sends no ring acknowledgement; the call is logged as missed. It does not lapse at midnight. Absent reads as false (absent: false) */
  call_dnd?: boolean;
  /** the chosen microphone's system device id; absent or empty: follow the system default input. A chosen device that is not connected falls back to the default */
  mic_uid?: string;
  /** the chosen microphone's name, for display only */
  mic_name?: string;
  /** absent: the default voice (provider "sarvam", no voice) */
  read_aloud_voice?: SpeechVoice;
  /** when the user last opened the Calls room; missed calls after it are counted */
  calls_seen_at?: Timestamp;
  /** on: the daemon fetches posters, backdrops, cast photos and logos for the rooms from outside services; off: no outside picture reference is minted and old ones are refused. Absent reads as true (absent: true) */
  outside_pictures?: boolean;
}

/** A change to `Settings`: at least one field; nested records are merged field by field. */
export interface SettingsPatch {
  hotkeys?: HotkeysPatch;
  talk_style?: TalkStyle;
  launch_at_login?: boolean;
  voice_mode?: VoiceMode;
  read_aloud?: boolean;
  notifications?: NotifyPrefsPatch;
  device_label?: string;
  call_dnd?: boolean;
  mic_uid?: string;
  mic_name?: string;
  read_aloud_voice?: SpeechVoice;
  calls_seen_at?: Timestamp;
  outside_pictures?: boolean;
}

export interface SettingsGetParams {
  [key: string]: never;
}

export interface SettingsSetParams {
  /** the fields to change */
  patch: SettingsPatch;
}

/** Data of the auth.changed event. Sign-in state changed; "failed" carries the `problem`, "signed_in" after a Google sign-in carries `landing` until confirmed. */
export interface EventDataAuthChanged {
  state: EventDataAuthChangedState;
  /** the sign-in flow this belongs to */
  flow_id?: ID;
  atom?: Atom;
  problem?: Problem;
  landing?: SanctuaryLanding;
}

export type EventDataAuthChangedState = "signed_in" | "signed_out" | "expired" | "failed";

/** Data of the key.changed event. The key's state changed (unlocked, locked, keyed, wiped). */
export interface EventDataKeyChanged {
  key: KeyState;
}

/** Data of the key.locked event. The key was wiped from memory; sends, calls and rooms that need it stop until `key.unlock`. */
export interface EventDataKeyLocked {
  /** what locked it */
  reason: EventDataKeyLockedReason;
}

export type EventDataKeyLockedReason =
  | "sleep"
  | "screen_lock"
  | "idle"
  | "manual"
  | "quit";

/** Data of the key.wiped event. The daemon removed this laptop's copy of the key: the cloud refused the session because the device was removed, or the account was closed, or the user forgot it. A plain network error never wipes. */
export interface EventDataKeyWiped {
  reason: KeyWipeReason;
}

/** Data of the key.passkey.prompt event. Asks the menu-bar app to run the platform passkey prompt; only the app acts on it. The daemon as built never emits it. */
export interface EventDataKeyPasskeyPrompt {
  flow_id: ID;
  /** the relying party id for the prompt */
  rp_id: string;
  /** the assertion challenge */
  challenge: B64URL;
  /** the salt of the pseudo-random function */
  prf_salt: B64URL;
  /** the credentials that may answer */
  credential_ids?: B64URL[];
}

/** Data of the power.idle event. The user has been away from keyboard and mouse for 10 minutes (`idle` true) or is back (false). The daemon reads the system idle time every 15 s, only while the full-screen canvas window is reported visible (window id "immersive" in `room.presence`), and emits when the reading crosses 600 s and when input returns. It carries nothing else. */
export interface EventDataPowerIdle {
  idle: boolean;
}

/** Data of the immersive.open event. The user said the wake phrase followed by the words that open the canvas; the words are dropped and never reach the Companion. Raised only by a build that carries the wake word. */
export interface EventDataImmersiveOpen {
  /** how the canvas was asked for: "voice", the wake phrase */
  entry: EventDataImmersiveOpenEntry;
}

export type EventDataImmersiveOpenEntry = "voice";

/** -32700 parse error, -32600 invalid request, -32601 method not found, -32602 invalid params, -32603 internal error, -32000 application error (carries a Problem). */
export type RPCErrorCode = -32700 | -32600 | -32601 | -32602 | -32603 | -32000;

export interface RPCError {
  /** the class of failure */
  code: RPCErrorCode;
  /** for -32000 the reason word itself; otherwise a short fixed text */
  message: string;
  /** required with -32000 */
  data?: Problem;
}

/** Which allowance ran out: model use, speech-to-text, text-to-speech, or the prepaid balance. */
export type QuotaKind = "ai" | "stt" | "tts" | "wallet";

export interface Quota {
  kind: QuotaKind;
  /** amount used */
  used?: number;
  /** amount allowed */
  limit?: number;
  /** the unit of used and limit as the cloud API names it */
  unit?: string;
  /** the remaining balance, in Indian rupees */
  balance_inr?: number;
  /** the balance the refused action needed, in Indian rupees */
  required_inr?: number;
  /** the model whose allowance ran out */
  model?: string;
}

export interface Problem {
  /** the reason word */
  reason: Reason;
  /** developer text for logs; never shown to the user */
  message: string;
  /** the same call may succeed later without the user changing anything */
  retryable: boolean;
  /** how long to wait before trying again */
  retry_after_ms?: number;
  /** the usage limit that was hit */
  quota?: Quota;
  /** placeholders for the reason's user text; never a key, a token or message text */
  args?: Record<string, string>;
}

/** Any turn id a client may see: one the daemon minted (a `UUID`) or the request id of another device of the account. */
export type TurnID = string;

/** An account id as decimal text (the same form as `Atom.id`). */
export type AtomID = string;

/** A SHA-256 digest in lower-case hex. */
export type Sha256Hex = string;

/** Unpadded base64url. */
export type B64URL = string;

/** Standard padded base64: raw bytes inside a JSON line. */
export type B64Std = string;

/** Names a person's photo, not a link: the first 16 hex digits of the SHA-256 of the storage object's scheme, host and path (the signed query left out), so it changes when the person wears a new photo and never when the link is signed again. Fetched with `avatar.get`. */
export type AvatarV = string;

/** Names a picture, not a link: an opaque reference the daemon mints when it replaces a picture link in an answer it passes on; the letter after "p" gives the picture class. Fetched with `picture.get`; clients never receive the link. */
export type PictureRef = string;

/** A room's id. The set of rooms is open: a new room needs no contract change. */
export type RoomID = string;

export interface Empty {
  [key: string]: never;
}

/** An account (the user or a person) as the daemon shows it. */
export interface Atom {
  /** the account id, decimal text */
  id: string;
  name: string;
  avatar_url?: string;
}

/** Another person (atom) as the daemon shows them. */
export interface Peer {
  atom_id: AtomID;
  name: string;
  /** no longer filled; read `avatar_v` and call `avatar.get` */
  avatar_url?: string;
  /** present when the daemon knows a photo for this person */
  avatar_v?: AvatarV;
  /** a short public-key fingerprint, safe to show */
  fingerprint?: string;
}

/** The signed-in session as clients may see it. It never carries the session token itself. */
export interface Session {
  atom: Atom;
  /** this laptop's device slot at the cloud services; never "default", never the phone's */
  device_id: string;
  /** when the session token expires */
  token_expires_at: Timestamp;
  /** when the session token was last renewed */
  refreshed_at?: Timestamp;
}

/** Which account (sanctuary) a Google sign-in landed in. The key stays shut until the user confirms it (`auth.landing.confirm`). */
export interface SanctuaryLanding {
  /** the account's name */
  name: string;
  /** the address with most letters masked, never in full */
  masked_email: string;
  /** false until the user confirms the account */
  confirmed: boolean;
}

/** The state of the link to the user's Companion (the droplet or the cloud fallback), in `Status.droplet.state`. */
export type DropletState =
  | "unknown"
  | "resolving"
  | "none"
  | "provisioning"
  | "no_address"
  | "connecting"
  | "connected"
  | "away"
  | "asleep"
  | "resting";

/** Whether the Companion is fully awake or still in its introduction, with the introduction's progress. */
export interface CompanionMode {
  mode: CompanionModeMode;
  /** exchanges made so far in the introduction */
  exchanges?: number;
  /** exchanges the introduction lasts */
  of?: number;
}

export type CompanionModeMode = "awake" | "intro";

/** How voice turns are transcribed: by the cloud speech service or by the local model. */
export type VoiceMode = "sarvam" | "local";

/** Why the hands are paused. */
export type PauseReason =
  | "esc"
  | "tray"
  | "quivctl"
  | "stop_button"
  | "phone"
  | "restart"
  | "kill_switch"
  | "other";

export type CallStateName =
  | "ringing"
  | "connecting"
  | "active"
  | "ending"
  | "ended";

/** The daemon's status snapshot: the result of `status.get`, the data of the `status.changed` event, and part of the `hello` and `node.info` results. The node builds it. */
export interface Status {
  /** the daemon's contract version */
  contract: SemVer;
  daemon_version: SemVer;
  build: Build;
  /** whether the daemon can reach the cloud service; the daemon as built always reports "online" */
  network: StatusNetwork;
  auth: StatusAuth;
  droplet: StatusDroplet;
  presence: StatusPresence;
  talk: StatusTalk;
  speak: StatusSpeak;
  /** drafts waiting for the user */
  drafts_pending: number;
  /** notifications decided while no menu-bar app was attached; they go out when one attaches */
  notify_pending?: number;
  /** the node's one active Companion turn, if any */
  turn?: StatusTurn;
  /** messages held while the droplet is away, at most 3, each kept 5 minutes */
  queued: number;
  /** present when the node has a key holder and the user is signed in or the key was wiped */
  key?: KeyState;
  /** the social socket link (messages, rooms, call signals); closed while no window is visible */
  dm_link?: StatusDmLink;
  /** present whenever the hands family exists */
  hands?: StatusHands;
  /** the daemon as built never fills it */
  workbench?: StatusWorkbench;
  /** the call in progress, if any */
  call?: StatusCall;
}

export type StatusNetwork = "online" | "offline";

export interface StatusAuth {
  state: StatusAuthState;
  atom?: Atom;
  /** set after a Google sign-in until the user confirms the account */
  landing?: SanctuaryLanding;
}

export type StatusAuthState = "signed_out" | "signing_in" | "signed_in" | "expired";

export interface StatusDroplet {
  state: DropletState;
  /** when the current state began */
  since?: Timestamp;
  /** time to the next dial while waiting to retry */
  retry_in_ms?: number;
  /** the Companion's address as the account service reported it; the access token that came with it is never stored or logged */
  endpoint?: string;
  /** true only while the Companion link runs over TLS; the rules that need a protected link read it */
  secure: boolean;
  /** true when the link is to the shared cloud Companion instead of the user's own droplet; workbench, hands and agents then answer `needs_companion` */
  cloud?: boolean;
  /** true only while the connected Companion announced that it accepts this laptop's Stream posts */
  stream_post?: boolean;
  companion_mode?: CompanionMode;
  /** price per model lane in Indian rupees, as the Companion announced it; shown, never hidden */
  lane_rates?: Record<string, number>;
  /** model per lane, as the Companion announced it */
  lane_models?: Record<string, string>;
}

export interface StatusPresence {
  /** the panel is on screen */
  panel_visible: boolean;
  /** the machine is asleep or about to sleep */
  asleep: boolean;
  /** some `face` client is attached; false on a machine without a window */
  face_attached?: boolean;
  /** what the daemon last declared to the Companion link */
  declared: StatusPresenceDeclared;
  /** held_for_turn: the panel is hidden and declared inactive but the link stays open until the running turn completes and 10 s more */
  link?: StatusPresenceLink;
  /** one row per open room window (the panel is not listed) */
  windows?: StatusPresenceWindowsItem[];
}

export type StatusPresenceDeclared = "active" | "inactive" | "none";

export type StatusPresenceLink = "open" | "closed" | "held_for_turn";

export interface StatusPresenceWindowsItem {
  window_id: ID;
  room: RoomID;
  visible: boolean;
  focused: boolean;
}

export interface StatusTalk {
  state: StatusTalkState;
  mode: VoiceMode;
}

export type StatusTalkState = "idle" | "listening" | "transcribing";

export interface StatusSpeak {
  state: StatusSpeakState;
  read_aloud: boolean;
  /** true while replies are read in the default voice because the chosen one could not be used; absent means false */
  voice_fallback?: boolean;
}

export type StatusSpeakState = "idle" | "speaking";

export interface StatusTurn {
  turn_id: TurnID;
  state: StatusTurnState;
}

export type StatusTurnState = "sending" | "streaming" | "awaiting_approval";

export interface StatusDmLink {
  state: StatusDmLinkState;
  device_id?: string;
  /** true while a ringing card or a live call keeps the link open though declared inactive; absent means false */
  held?: boolean;
  /** only while `state` is "connecting" after a drop: time to the next dial */
  retry_in_ms?: number;
}

export type StatusDmLinkState = "closed" | "connecting" | "open" | "resting";

export interface StatusHands {
  paused: boolean;
  pause_reason?: PauseReason;
  grants: number;
  pending_cards: number;
  /** the Companion link runs over TLS; no hand runs without it */
  link_secure: boolean;
  /** "ready" when a Chrome or Chromium the browser hand can use is installed; absent reads as "none" */
  browser?: StatusHandsBrowser;
  /** true while a hand call or a browser task is running; the menu-bar app reads it before restarting for an update */
  busy?: boolean;
}

export type StatusHandsBrowser = "ready" | "none";

export interface StatusWorkbench {
  /** phones may use the workbench (switched at the laptop) */
  enabled: boolean;
  sessions: number;
  /** sessions waiting for the user */
  needs_you: number;
  /** phone attachments now */
  remote_attached: number;
  /** the laptop is kept awake for the workbench */
  keep_awake: boolean;
  /** state of the phone relay link */
  relay: StatusWorkbenchRelay;
}

export type StatusWorkbenchRelay = "off" | "connecting" | "open";

export interface StatusCall {
  call_id: UUID;
  state: CallStateName;
}

export type WitnessKind = "hold" | "shortcut" | "dialog" | "passkey";

/** A human act in the panel as the page reports it: a hold or a keyboard shortcut. A notification action can never make one. */
export interface Gesture {
  kind: GestureKind;
  /** length of the hold */
  held_ms?: number;
}

export type GestureKind = "hold" | "shortcut";

/** A click or key press on one control of the page, as the page reports it. It opens what that control names and nothing else; it approves nothing and is no proof (compare `Gesture` and `Witness`). */
export interface Click {
  /** click: a pointer click or tap; key: Enter or Space on the focused control */
  kind: ClickKind;
}

export type ClickKind = "click" | "key";

/** none: never keyed; locked: held but not open; unlocked: open in memory; mismatch: the stored public key differs from the one the cloud holds for the account (held locked, sends refused); wiped: removed. */
export type KeyStateName =
  | "none"
  | "locked"
  | "unlocked"
  | "mismatch"
  | "wiped";

/** Where the sealed key lives: keychain_enclave (a Secure Enclave key whose wrapped form is kept in the keychain), file_0600 (a file readable only by the user beside the socket, the fallback when the login keychain stays locked; `KeyState.attention` then says so), rig_file and fake (test set-ups). */
export type KeyStore =
  | "keychain_enclave"
  | "keychain"
  | "secret_service"
  | "passphrase"
  | "fake"
  | "rig_file"
  | "file_0600";

export type KeyUnlockMethod = "device" | "passkey" | "passphrase";

export type KeyWipeReason = "device_removed" | "closed_sanctuary" | "forgotten";

/** What the daemon says about the account key it holds. No key material ever crosses the contract. */
export interface KeyState {
  state: KeyStateName;
  /** the keyring holds a context key; without one the daemon asks the phone and never makes one up */
  has_context_key: boolean;
  /** first 8 bytes of SHA-256 of the identity public key, in hex; safe to show */
  fingerprint?: string;
  atom_id?: AtomID;
  store?: KeyStore;
  unlock_methods?: KeyUnlockMethod[];
  /** when the key was installed; the daemon as built never sends it */
  keyed_at?: Timestamp;
  wiped_reason?: KeyWipeReason;
  /** the login keychain would not open in time or is locked, so the key is kept in the fallback file until the user unlocks the keychain; absent when nothing needs doing */
  attention?: KeyStateAttention;
  /** true only while the daemon is opening a locked key by itself; only with state "locked"; absent reads as false */
  opening?: boolean;
}

export type KeyStateAttention = "keychain_locked" | "keychain_timeout";

export type MediaKind =
  | "image"
  | "video"
  | "voice"
  | "file"
  | "gif";

/** An attachment as clients see it: a handle minted by the daemon, never the bytes or a link. */
export interface MediaRef {
  /** handle minted by the daemon; bytes come through `media.open` and `media.read` and never touch disk */
  media_id: ID;
  kind: MediaKind;
  mime: string;
  size: number;
  width?: number;
  height?: number;
  duration_ms?: number;
  name?: string;
  /** legacy: the older phone format; ss1: the secret-stream format with binding, used only when the cloud media policy asks for it */
  sealed?: MediaRefSealed;
  /** a video's poster still, itself an image handle; absent when the sender sent none */
  poster_id?: ID;
  /** present and true only while this laptop saved the media into a folder the user chose and still remembers where */
  saved?: true;
  /** present and true only when no size is known; `size` is then 0 and not shown */
  size_unknown?: true;
}

export type MediaRefSealed = "legacy" | "ss1";

/** The providers of the cloud speech proxy. */
export type SpeechProvider = "groq" | "sarvam" | "google";

/** A chosen reading voice. The provider "sarvam" with no voice is the default and is stored as no choice. */
export interface SpeechVoice {
  provider: SpeechProvider;
  /** the provider's own voice id; absent means the provider's default voice */
  voice?: string;
}

/** One tool the Companion used during a turn. */
export interface ToolCall {
  name: string;
  status: ToolCallStatus;
  /** a short summary the daemon builds from the tool's arguments and result */
  summary?: string;
  error?: string;
}

export type ToolCallStatus = "executing" | "done" | "error";

/** One exchange with the Companion as chat history shows it. History lives in memory only: a daemon restart starts empty. */
export interface Turn {
  turn_id: TurnID;
  /** which device started the turn */
  origin: TurnOrigin;
  /** how the user gave the turn */
  via?: TurnVia;
  /** absent for a turn another device started */
  user_text?: string;
  reply_text: string;
  state: TurnState;
  started_at: Timestamp;
  finished_at?: Timestamp;
  tools: ToolCall[];
  /** the answer's cards in the order the daemon built them (each an `AnswerCard`); absent: none */
  cards?: AnswerCard[];
  /** the Companion's reasoning for a turn this daemon saw live, cut to 12 lines and 1,200 characters; absent for past turns */
  thinking?: string;
}

export type TurnOrigin = "node" | "elsewhere";

export type TurnVia = "typed" | "voice";

export type TurnState =
  | "queued"
  | "streaming"
  | "complete"
  | "aborted"
  | "failed";

/** A card of the Companion's answer: eleven closed kinds, no field is a link. It is carried as raw JSON; a reader checks the kind and shape before drawing, and a card of an unknown kind is dropped by the daemon and by clients. */
export type AnswerCard = AnswerCardSources | AnswerCardWatch | AnswerCardVideo | AnswerCardNews | AnswerCardDrawn | AnswerCardQuestion | AnswerCardPage | AnswerCardScreenshot | AnswerCardResearch | AnswerCardImages | AnswerCardVault;

/** Where the Companion looked. A row opens through `card.open` when it is openable. */
export interface AnswerCardSources {
  kind: "sources";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  /** how many places the Companion looked at in all */
  n: number;
  items: AnswerCardSourcesItemsItem[];
}

export interface AnswerCardSourcesItemsItem {
  title: string;
  /** the host alone, in Unicode, never a path or query */
  site?: string;
  /** one letter for the row's mark */
  mark?: string;
  /** the daemon holds an address for this row and `card.open` opens it; absent or false: the row is no button */
  openable?: boolean;
}

/** Films and shows. A row opens the entertainment room (`room.open` with the row's id), never a browser. */
export interface AnswerCardWatch {
  kind: "watch";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  of: AnswerCardWatchOf;
  n: number;
  items: AnswerCardWatchItemsItem[];
}

export type AnswerCardWatchOf = "movies" | "tv" | "mixed";

export interface AnswerCardWatchItemsItem {
  title: string;
  year?: number;
  kind?: AnswerCardWatchItemsItemKind;
  rating?: number;
  genres?: string[];
  /** absent on a saved row */
  watched?: boolean;
  poster?: PictureRef;
  /** the title's id for the entertainment room; not a link */
  tmdb_id?: number;
}

export type AnswerCardWatchItemsItemKind = "movie" | "tv";

/** Videos. A row opens through `card.open`; the daemon builds the address from the video's id. Every row field is optional: a row may have nothing but its picture. */
export interface AnswerCardVideo {
  kind: "video";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  n: number;
  items: AnswerCardVideoItemsItem[];
}

export interface AnswerCardVideoItemsItem {
  title?: string;
  channel?: string;
  duration?: string;
  thumb?: PictureRef;
  /** the daemon holds an address for this row and `card.open` opens it; absent or false: the row is no button */
  openable?: boolean;
}

/** Stories. A row with a `story_id` opens the news room; otherwise it opens through `card.open` when openable; otherwise it is no button. */
export interface AnswerCardNews {
  kind: "news";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  n: number;
  items: AnswerCardNewsItemsItem[];
}

export interface AnswerCardNewsItemsItem {
  title: string;
  source?: string;
  /** how many more sources carry the story besides the one named */
  more?: number;
  category?: string;
  at?: Timestamp;
  summary?: string;
  /** the story's id for the news room; not a link */
  story_id?: string;
  /** the daemon holds an address for this row and `card.open` opens it; absent or false: the row is no button */
  openable?: boolean;
}

/** Pictures the Companion made. Nothing in it opens. */
export interface AnswerCardDrawn {
  kind: "drawn";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  items: AnswerCardDrawnItemsItem[];
}

export interface AnswerCardDrawnItemsItem {
  picture: PictureRef;
  /** absent on a saved row */
  caption?: string;
  source?: AnswerCardDrawnItemsItemSource;
  width?: number;
  height?: number;
}

export type AnswerCardDrawnItemsItemSource = "imagined" | "my_face" | "attached";

/** The Companion's question card. A pending card gets `ends_at` from the daemon: the time it saw the card plus 15 s. */
export interface AnswerCardQuestion {
  kind: "question";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  prompt: string;
  /** as the Companion's tool gives it; clients may draw every type but "multi" as a single choice */
  type: AnswerCardQuestionType;
  options: AnswerCardQuestionOptionsItem[];
  free_text?: boolean;
  status: AnswerCardQuestionStatus;
  ends_at?: Timestamp;
  /** on a pending card: true only when this laptop started the turn and no other turn of the user is running; false: draw it read-only */
  answerable?: boolean;
  /** option ids, only on an answered card; may be empty or absent even then */
  chosen?: string[];
  label?: string;
}

export type AnswerCardQuestionType =
  | "choice"
  | "multi"
  | "confirm"
  | "value"
  | "action"
  | "rich";

export interface AnswerCardQuestionOptionsItem {
  id: string;
  label: string;
  icon?: string;
}

export type AnswerCardQuestionStatus = "pending" | "answered" | "dismissed" | "timeout";

/** Names a page the Companion made. It cannot be opened on the laptop, and no page markup ever crosses. */
export interface AnswerCardPage {
  kind: "page";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  title?: string;
}

/** A page the Companion looked at: its title and host, never the picture. Opens through `card.open` when openable. It has a `title` or a `site` or both. */
export interface AnswerCardScreenshot {
  kind: "screenshot";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  title?: string;
  /** the host alone, in Unicode, never a path or query */
  site?: string;
  /** the daemon holds an address for this row and `card.open` opens it; absent or false: the row is no button */
  openable?: boolean;
}

/** A research report's head and its sources. A source row opens through `card.open` when openable; the report's full text is never read. */
export interface AnswerCardResearch {
  kind: "research";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  topic: string;
  /** the report's short summary */
  summary?: string;
  depth?: AnswerCardResearchDepth;
  /** how many sources the report counted */
  n: number;
  items?: AnswerCardResearchItemsItem[];
}

export type AnswerCardResearchDepth = "quick" | "standard" | "deep";

export interface AnswerCardResearchItemsItem {
  title: string;
  /** the host alone, in Unicode, never a path or query */
  site?: string;
  /** the daemon holds an address for this row and `card.open` opens it; absent or false: the row is no button */
  openable?: boolean;
}

/** The pictures a web search returned, each a `PictureRef` the daemon minted. Nothing in it opens. */
export interface AnswerCardImages {
  kind: "images";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  items: AnswerCardImagesItemsItem[];
}

export interface AnswerCardImagesItemsItem {
  picture: PictureRef;
}

/** What the Companion looked at in the user's own records: counts and sources only, never a record's words, sender or date. Nothing in it opens. */
export interface AnswerCardVault {
  kind: "vault";
  /** the card's id within its turn: "c1", "c2" and so on for cards the daemon builds; the cloud's own id for the question card */
  card_id: string;
  /** how many records matched in all */
  found: number;
  /** how many of them the Companion read */
  n: number;
  /** which of the user's record kinds they came from, as the Companion names them */
  sources: string[];
}

/** The channel of a draft: "email", "whatsapp", or "thought" (an in-app direct-message draft that the daemon seals and sends itself). */
export type Channel = "email" | "whatsapp" | "thought";

/** Who a draft goes to. */
export interface Recipient {
  /** the contact's verified or saved name (WhatsApp), or the recipient name (email) */
  name: string;
  /** the displayed number (WhatsApp) or address (email); empty for a group */
  identity: string;
  /** present only when a WhatsApp draft goes to a group */
  group?: RecipientGroup;
}

/** A messaging-app group a draft goes to. Every field is optional: an empty object still means "a group". */
export interface RecipientGroup {
  /** the group's name as the messaging app keeps it; absent when none was sent */
  name?: string;
  /** number of members, only when the app reported it */
  size?: number;
}

/** A rewrite the Companion wrote for this draft; shown until tapped, never sent itself. */
export interface DraftSuggestion {
  /** the cloud's id for the chip */
  id: string;
  /** one emoji */
  emoji: string;
  /** an imperative label */
  label: string;
  /** the rewrite it asks for, sent as `drafts.rephrase`'s instruction when tapped */
  instruction: string;
}

/** One of the user's own connected mail accounts an email draft can leave from. */
export interface DraftFromAccount {
  /** what `drafts.bless` names as `from_account_id` */
  id: string;
  /** the user's own address */
  address: string;
  /** the domain, or the mail provider's name */
  label: string;
  provider: string;
  /** present only when it states a fact the cloud holds */
  reason?: string;
}

/** An address the cloud verified for the recipient from mail it already holds; never typed. */
export interface DraftToAddress {
  address: string;
  /** the domain, or the mail provider's name */
  label: string;
  /** present only when it states a fact the cloud holds */
  reason?: string;
}

/** A message the Companion drafted for the user to release. An email draft ends when its turn completes; a WhatsApp draft lives until the cloud reports it sent or failed. The addresses the cloud echoes back (contact and recipient address) stay in the daemon and are added when the draft is released, so a client cannot redirect a send. */
export interface Draft {
  draft_id: ID;
  channel: Channel;
  state: DraftState;
  recipient: Recipient;
  subject?: string;
  is_reply: boolean;
  body: string;
  /** the cloud's text; a rephrase never changes it, so a WhatsApp release sends the edited `body` whenever it differs */
  original_body: string;
  /** true when `body` differs from `original_body` */
  edited: boolean;
  /** rephrase chips, when the cloud sends them */
  vibes?: string[];
  received_at: Timestamp;
  title_truncated?: boolean;
  /** email only; released with the draft */
  cc?: string[];
  /** email only; released with the draft */
  bcc?: string[];
  /** email only: the account it sends from */
  from_account?: string;
  /** how the draft reads: at most 3 tags of an emoji and a word; absent: no such line */
  reads?: string[];
  /** rewrites written for this draft; absent: the channel's defaults */
  suggestions?: DraftSuggestion[];
  /** email only: the accounts this draft can leave from (a reply offers only the account holding the thread); a picker is drawn only with two or more */
  from_accounts?: DraftFromAccount[];
  /** email only: the default the cloud picked, one of `from_accounts`; a client that draws the sender line releases with it */
  from_account_id?: string;
  /** email only, reserved: the first entry is the drafted address, the rest addresses the cloud verified; not sent by the cloud in this release */
  to_alternatives?: DraftToAddress[];
}

export type DraftState =
  | "pending"
  | "rephrasing"
  | "sending"
  | "sent"
  | "failed";

/** A lower-case host name without scheme or path. */
export type WatchHost = string;

/** card: the plan approval is waiting; running: the hand works inside the allow-list; checkpoint: a binding step or a delete waits; handover: the last step is the user's (a masked field); taken_over: the phone drives the tab; ended: `ended_reason` says how. */
export type WatchTaskState =
  | "card"
  | "running"
  | "checkpoint"
  | "handover"
  | "taken_over"
  | "ended";

/** "esc" and "stop_everything" end the task and close the browser profile; "refused": a step was refused (a host off the list, a delete nobody held for) and the task stopped there; "locked": the laptop locked and driving while locked is off. */
export type WatchEndReason =
  | "done"
  | "declined"
  | "stopped_phone"
  | "stopped_laptop"
  | "esc"
  | "stop_everything"
  | "refused"
  | "timeout"
  | "locked"
  | "error";

/** granted: the hand is paused and the phone drives; ended: handed back; expired: the take-over timed out and the hand resumed. */
export type WatchTakeoverState = "granted" | "ended" | "expired";

/** A masked field's rectangle as fractions of the frame. The daemon paints it out before sealing the frame: a masked field's pixels, keystrokes and value are never in a frame, a log, the audit or a checkpoint snapshot. The rectangle only tells the phone where to draw its own masked input. */
export interface WatchMask {
  mask_id: ID;
  kind: WatchMaskKind;
  x: number;
  y: number;
  w: number;
  h: number;
  label?: string;
}

export type WatchMaskKind = "otp" | "password" | "card" | "other";

/** A browser task the Companion drives in its own profile on this laptop. A task is born only from the Companion's browser-task tool call (the daemon builds its hands card from the tool's arguments); nothing on the socket creates one, and page text can never add a step or widen `allow`. `card_digest`, `card_id` and `expires_at` are present while the state is "card" or "checkpoint". */
export interface WatchTask {
  task_id: ID;
  state: WatchTaskState;
  goal: string;
  /** the site allow-list the plan approval covers */
  allow: WatchHost[];
  /** who started the task, as the daemon recorded it; no caller can set it */
  origin: WatchTaskOrigin;
  /** the hands card waiting while the state is "card" or "checkpoint" */
  card_id?: ID;
  since: Timestamp;
  /** paired phones watching now */
  viewers: number;
  card_digest?: Sha256Hex;
  expires_at?: Timestamp;
  ended_reason?: WatchEndReason;
}

export type WatchTaskOrigin = "laptop" | "phone_watch_live";

export interface WatchTaskListParams {
  [key: string]: never;
}

export interface WatchTaskListResult {
  tasks: WatchTask[];
  /** the hands cards still waiting (the task card and any checkpoint); answered by `hands.approve`, never by a watch call */
  cards: HandsCard[];
}

export interface WatchStartParams {
  task_id: ID;
  /** the paired phone that watches; frames are sealed to its pinned key */
  device_id: ID;
}

export interface WatchStartResult {
  task: WatchTask;
}

export interface WatchStopParams {
  task_id: ID;
  /** who ended it; absent: the laptop */
  reason?: WatchStopParamsReason;
}

export type WatchStopParamsReason = "phone" | "laptop" | "esc" | "stop_everything";

export interface WatchStopResult {
  task: WatchTask;
}

export interface WatchFrameAckParams {
  task_id: ID;
  seq: number;
}

export interface WatchFrameAckResult {
  [key: string]: never;
}

export interface WatchTakeoverStartParams {
  task_id: ID;
  device_id: ID;
}

export interface WatchTakeoverStartResult {
  takeover_id: ID;
  state: WatchTakeoverState;
}

export interface WatchTakeoverEndParams {
  task_id: ID;
  takeover_id?: ID;
}

export interface WatchTakeoverEndResult {
  task: WatchTask;
}

export interface WatchInputParams {
  task_id: ID;
  /** required for every input except text into a masked field */
  takeover_id?: ID;
  /** the masked field this text is for; the text goes straight into the page and is never logged, audited, stored or echoed, and the Companion never sees it */
  mask_id?: ID;
  kind: WatchInputParamsKind;
  x?: number;
  y?: number;
  dx?: number;
  dy?: number;
  key?: string;
  /** with `mask_id` a one-time code or a password: never logged */
  text?: string;
}

export type WatchInputParamsKind = "tap" | "scroll" | "key" | "text";

export interface WatchInputResult {
  [key: string]: never;
}

/** Data of the watch.task event. A task appeared, changed state, gained or lost a viewer, or ended; goes to every client. A checkpoint is a hands card: it arrives as `hands.approval_request` and leaves as `hands.card_gone`, while the task shows state "checkpoint" and the card id. */
export interface EventDataWatchTask {
  task: WatchTask;
}

/** Data of the watch.frame event. One screencast frame, sealed to the watching phone; `seq` rises by one and a gap is a dropped frame, never replayed. Sent only to the in-process relay serving the viewer that called `watch.start`, never to a socket client. */
export interface EventDataWatchFrame {
  task_id: ID;
  seq: number;
  ts: Timestamp;
  /** the frame (JPEG pixels), sealed in the daemon to the watching phone's pinned key; opaque to every other party */
  sealed: B64URL;
  w: number;
  h: number;
  /** the fields painted out of this frame; always present, empty when none */
  masks: WatchMask[];
}

/** Data of the watch.captions event. The Companion's caption for its step, written by the hand from what it did, never copied from page text. */
export interface EventDataWatchCaptions {
  task_id: ID;
  seq: number;
  ts?: Timestamp;
  text: string;
  step?: number;
}

/** Data of the watch.handover event. The hand filled everything up to the last step and hands it to the user: a masked field (a one-time code, a password) that the user types in the phone view through `watch.input` with `mask_id`. */
export interface EventDataWatchHandover {
  task_id: ID;
  mask: WatchMask;
  prompt?: string;
  state: EventDataWatchHandoverState;
}

export type EventDataWatchHandoverState = "open" | "closed";

/** Data of the watch.takeover event. A take-over was granted, handed back or timed out. */
export interface EventDataWatchTakeover {
  task_id: ID;
  takeover_id: ID;
  state: WatchTakeoverState;
}

/** The agent's own permission prompt, held by its permission hook while the user is away. */
export interface WbApproval {
  pending_id: ID;
  sid: ID;
  needs: WbNeeds;
  tool_name?: string;
  /** plain text made by the daemon, marked as coming from the terminal; control, bidirectional and zero-width characters are made visible */
  preview: string;
  /** length of the whole text */
  preview_len: number;
  /** bytes not shown */
  more?: number;
  /** SHA-256 over the tool name and the canonical tool input; an answer binds to it */
  digest: Sha256Hex;
  since: Timestamp;
  expires_at: Timestamp;
  /** the repository opted out of the sandbox */
  sandbox_off?: boolean;
  /** the question as the dialog shows it, cleaned, at most 300 characters; only with `choices` */
  title?: string;
  /** what the phone may choose for a single-select question or a plan approval, each checked against the dialog on screen; absent when the laptop could not read the dialog with confidence (then it is answered at the laptop) */
  choices?: WbApprovalChoicesItem[];
  /** the laptop's own SHA-256 (hex) over a fixed version label, `needs`, `title` and each choice's number, label and detail, each ended by a line feed (subsystem 12 fixes the label); a choice answer names it and the laptop types the digit only while the dialog still hashes to it */
  choices_digest?: Sha256Hex;
}

export interface WbApprovalChoicesItem {
  n: number;
  label: string;
  detail?: string;
}

/** A paired phone. */
export interface WbDevice {
  device_id: ID;
  label: string;
  platform: WbDevicePlatform;
  paired_at: Timestamp;
  /** a pairing expires after 30 days without a re-confirmation at the laptop */
  expires_at: Timestamp;
  last_attach_at?: Timestamp;
  /** the phone may type and answer (set at the laptop); otherwise watch only */
  drive: boolean;
}

export type WbDevicePlatform = "ios" | "android";

/** What the phone's laptop header shows; it never counts as presence for the droplet. */
export interface WbPresence {
  awake: boolean;
  locked: boolean;
  active_recently: boolean;
  version: SemVer;
  link: WbPresenceLink;
}

export type WbPresenceLink = "open" | "closed" | "off";

/** One workbench audit row, without content. */
export interface WbAuditRow {
  at: Timestamp;
  event: WbAuditRowEvent;
  actor: WbAuditRowActor;
  /** a hash of the session id, never the id */
  sid_hash?: string;
  device_label?: string;
  bytes?: number;
  while_locked?: boolean;
  /** a held prompt ran without its answer */
  approved_elsewhere?: boolean;
}

export type WbAuditRowEvent =
  | "session_start"
  | "session_end"
  | "typed"
  | "answered"
  | "card"
  | "kill"
  | "pair"
  | "revoke"
  | "enable"
  | "seat"
  | "watch"
  | "lock_policy"
  | "sandbox"
  | "attach"
  | "detach";

export type WbAuditRowActor =
  | "laptop"
  | "phone"
  | "companion_release"
  | "hook"
  | "system"
  | "terminal";

/** One live read grant: the Companion may read the sessions in this code folder at this level until it expires or the user ends it. L1: a redacted digest, a change summary and a short summary; L2 adds a capped raw tail and a search that runs on the laptop. */
export interface WbRepoWatchGrant {
  repo_grant_id: ID;
  level: WbRepoWatchGrantLevel;
  expires_at: Timestamp;
}

export type WbRepoWatchGrantLevel = "L1" | "L2";

/** The Companion asked to read this folder at this level; it grants nothing and lasts ten minutes at most. */
export interface WbRepoWatchAsk {
  repo_grant_id: ID;
  level: WbRepoWatchAskLevel;
}

export type WbRepoWatchAskLevel = "L1" | "L2";

export interface WbPairOpenParams {
  [key: string]: never;
}

export interface WbPairOpenResult {
  pair_id: ID;
  /** the QR text: head, version 1, the laptop's device key and a one-time pre-shared key; single use */
  qr: string;
  /** 120 s */
  expires_in_s: number;
}

export interface WbPairStatusParams {
  pair_id: ID;
}

export interface WbPairStatusResult {
  pair_id: ID;
  state: WbPairStatusResultState;
  /** the four emoji */
  sas?: string[];
  device_label?: string;
  problem?: Problem;
}

export type WbPairStatusResultState =
  | "waiting"
  | "scanned"
  | "sas"
  | "confirmed"
  | "failed"
  | "expired"
  | "cancelled";

export interface WbPairConfirmParams {
  pair_id: ID;
}

export interface WbPairConfirmResult {
  device: WbDevice;
}

export interface WbPairCancelParams {
  pair_id: ID;
}

export interface WbPairCancelResult {
  [key: string]: never;
}

export interface WbDevicesListParams {
  [key: string]: never;
}

export interface WbDevicesListResult {
  devices: WbDevice[];
}

export interface WbDevicesRevokeParams {
  device_id: ID;
}

export interface WbDevicesRevokeResult {
  [key: string]: never;
}

export interface WbDevicesReconfirmParams {
  device_id: ID;
}

export interface WbDevicesReconfirmResult {
  device: WbDevice;
}

export interface WbSeatOpenParams {
  sid: ID;
  /** at most two hours */
  ttl_s: number;
}

export interface WbSeatOpenResult {
  seat_id: ID;
  expires_at: Timestamp;
}

export interface WbSeatCloseParams {
  seat_id: ID;
}

export interface WbSeatCloseResult {
  [key: string]: never;
}

export interface WbWatchSetParams {
  sid: ID;
  /** L0: state only; L1: redacted digests; L2: a raw capped tail when asked */
  level: WbWatchSetParamsLevel;
  ttl_s: number;
}

export type WbWatchSetParamsLevel = "off" | "L0" | "L1" | "L2";

export interface WbWatchSetResult {
  sid: ID;
  level: WbWatchSetResultLevel;
  expires_at?: Timestamp;
}

export type WbWatchSetResultLevel = "off" | "L0" | "L1" | "L2";

export interface WbLockpolicySetParams {
  drive_while_locked: boolean;
}

export interface WbLockpolicySetResult {
  drive_while_locked: boolean;
}

export interface WbSandboxOptoutParams {
  repo_grant_id: ID;
  optout: boolean;
}

export interface WbSandboxOptoutResult {
  repo_grant_id: ID;
  sandbox: WbSandboxOptoutResultSandbox;
}

export type WbSandboxOptoutResultSandbox = "on" | "off";

export interface WbApproveParams {
  pending_id: ID;
  /** the prompt's digest as held; the answer binds to it */
  digest: Sha256Hex;
}

export interface WbApproveResult {
  [key: string]: never;
}

export interface WbDenyParams {
  pending_id: ID;
  /** returned to the agent with the denial */
  note?: string;
}

export interface WbDenyResult {
  [key: string]: never;
}

export interface WbAuditTailParams {
  limit?: number;
  before?: Timestamp;
}

export interface WbAuditTailResult {
  rows: WbAuditRow[];
  more: boolean;
}

export interface WbUnlocksheetGetParams {
  [key: string]: never;
}

export interface WbUnlocksheetGetResult {
  items: WbAuditRow[];
  since?: Timestamp;
}

export interface WbUnlocksheetDismissParams {
  [key: string]: never;
}

export interface WbUnlocksheetDismissResult {
  [key: string]: never;
}

export interface WbPresenceGetParams {
  [key: string]: never;
}

export interface WbRepoWatchSetParams {
  repo_grant_id: ID;
  level: WbRepoWatchSetParamsLevel;
  ttl_s: number;
}

export type WbRepoWatchSetParamsLevel = "off" | "L1" | "L2";

export interface WbRepoWatchSetResult {
  repo_grant_id: ID;
  level: WbRepoWatchSetResultLevel;
  expires_at?: Timestamp;
}

export type WbRepoWatchSetResultLevel = "off" | "L1" | "L2";

export interface WbRepoWatchListParams {
  [key: string]: never;
}

export interface WbRepoWatchListResult {
  grants: WbRepoWatchGrant[];
  asks: WbRepoWatchAsk[];
}

export interface WbAwayhintSetParams {
  away_hint: boolean;
}

export interface WbAwayhintSetResult {
  away_hint: boolean;
}

export interface WbAutomodeSetParams {
  auto_mode: boolean;
}

export interface WbAutomodeSetResult {
  auto_mode: boolean;
}

/** Data of the wb.needs_you event. The agent's prompt is held for the user; the card always shows, and the first gesture on either device wins. */
export interface EventDataWbNeedsYou {
  approval: WbApproval;
}

/** Data of the wb.needs_you.gone event. A held prompt left the list; "approved_elsewhere" also raises a "needs_you" alarm. */
export interface EventDataWbNeedsYouGone {
  pending_id: ID;
  sid: ID;
  reason: EventDataWbNeedsYouGoneReason;
}

export type EventDataWbNeedsYouGoneReason =
  | "answered_laptop"
  | "answered_phone"
  | "timed_out"
  | "approved_elsewhere"
  | "session_ended"
  | "killed";

/** Data of the wb.remote.attached event. A phone attached; clients show a banner that cannot be dismissed. */
export interface EventDataWbRemoteAttached {
  device: WbDevice;
  since: Timestamp;
  bytes_in?: number;
  last_input_at?: Timestamp;
}

/** Data of the wb.remote.detached event. A phone detached. */
export interface EventDataWbRemoteDetached {
  device_id: ID;
  reason: EventDataWbRemoteDetachedReason;
}

export type EventDataWbRemoteDetachedReason =
  | "disconnect"
  | "revoked"
  | "expired"
  | "paused"
  | "lock"
  | "sleep"
  | "escape"
  | "disabled";

/** Data of the wb.pair.request event. A phone scanned the pairing QR. */
export interface EventDataWbPairRequest {
  pair_id: ID;
  device_label: string;
  platform: EventDataWbPairRequestPlatform;
}

export type EventDataWbPairRequestPlatform = "ios" | "android";

/** Data of the wb.pair.sas event. The four-emoji check, derived from the handshake hash; a swapped key changes it. */
export interface EventDataWbPairSas {
  pair_id: ID;
  sas: string[];
}

/** Data of the wb.unlocksheet event. The screen unlocked with things done while locked: show the sheet. */
export interface EventDataWbUnlocksheet {
  count: number;
  since: Timestamp;
}

/** Data of the wb.repo.watch event. A read grant changed: granted or lowered, ended (level "off" with the reason), or the Companion asked for more (reason "asked"; the level is what is granted now). Clients re-read `wb.repo.watch.list`. */
export interface EventDataWbRepoWatch {
  repo_grant_id: ID;
  level: EventDataWbRepoWatchLevel;
  expires_at?: Timestamp;
  reason?: EventDataWbRepoWatchReason;
}

export type EventDataWbRepoWatchLevel = "off" | "L1" | "L2";

export type EventDataWbRepoWatchReason =
  | "off"
  | "expired"
  | "paused"
  | "disabled"
  | "folder_unshared"
  | "asked";

export type WbSessionKind = "claude" | "shell";

/** Derived only from hooks and exit codes, never from printed text. "lost" is made only on the droplet and never shown as failed. */
export type WbStateName =
  | "needs_you"
  | "working"
  | "review"
  | "tests_red"
  | "build_red"
  | "done"
  | "stalled"
  | "unwatched"
  | "ended"
  | "crashed"
  | "lost";

/** What a waiting session needs; "alarm": a call the hook was holding showed up as run ("approved elsewhere"); "trust" is answered at the laptop only. */
export type WbNeeds =
  | "permission"
  | "plan"
  | "question"
  | "trust"
  | "alarm";

/** The coding agent's hook events. */
export type WbHookName =
  | "SessionStart"
  | "UserPromptSubmit"
  | "PreToolUse"
  | "PostToolUse"
  | "PostToolUseFailure"
  | "PermissionRequest"
  | "PermissionDenied"
  | "Notification"
  | "Stop"
  | "SubagentStart"
  | "SubagentStop"
  | "TaskCreated"
  | "TaskCompleted"
  | "PreCompact"
  | "SessionEnd";

/** Named keys a client may send. */
export type WbKey =
  | "enter"
  | "esc"
  | "tab"
  | "shift_tab"
  | "up"
  | "down"
  | "left"
  | "right"
  | "backspace"
  | "ctrl_c"
  | "ctrl_d"
  | "1"
  | "y"
  | "n";

/** A session on this laptop. The record lives in memory plus one entry in the workbench's own session file (subsystem 11), so that names survive a restart; no transcript or output touches disk. */
export interface WbSession {
  sid: ID;
  name: string;
  kind: WbSessionKind;
  repo_grant_id?: ID;
  cwd?: string;
  worktree?: string;
  branch?: string;
  /** who started it */
  created_by: WbSessionCreatedBy;
  claude_session_id?: string;
  /** what the coding agent's own status command reports about its sign-in */
  auth: WbSessionAuth;
  /** false: raw terminal only, no cards (no session-start hook within 10 s) */
  watched: boolean;
  sandbox: WbSessionSandbox;
  tmux_version?: string;
  state: WbStateName;
  needs?: WbNeeds;
  pending_id?: ID;
  since: Timestamp;
  /** what the last state change came from */
  source?: WbSessionSource;
  /** a seat session (fixed at launch) */
  seat?: boolean;
  /** present while the session holds a live seat */
  seat_open?: WbSessionSeatOpen;
  /** prompts released from the phone waiting to be typed, oldest first, one each time the agent next waits with a quiet line, never after their draft's own 10 minutes */
  releases_waiting?: number;
  /** present while the Companion may read this session: level and end; `from_phone` when the user allowed it from the paired phone (at most two hours) */
  read_open?: WbSessionReadOpen;
}

export type WbSessionCreatedBy = "laptop" | "phone" | "quivctl";

export type WbSessionAuth = "subscription" | "api_key" | "unknown";

export type WbSessionSandbox = "on" | "off";

export type WbSessionSource = "hook" | "tmux" | "shellhook";

export interface WbSessionSeatOpen {
  seat_id: ID;
  expires_at: Timestamp;
}

export interface WbSessionReadOpen {
  level: WbSessionReadOpenLevel;
  expires_at: Timestamp;
  from_phone?: true;
}

export type WbSessionReadOpenLevel = "L1" | "L2";

/** A screen snapshot. */
export interface WbSnapshot {
  sid: ID;
  cols: number;
  rows: number;
  seq: number;
  /** the screen with colour escapes, lines joined, capped */
  ansi: string;
}

/** One readable item of a session, cleaned and redacted by the daemon exactly as the paired phone gets it. */
export interface WbTranscriptItem {
  seq: number;
  id: string;
  /** the item's revision; a higher one replaces it */
  rev: number;
  /** the item kind: turn_start, turn_end, message, thinking, tool_use, tool_result, image, note or subagent; a word a client does not know is shown as a note */
  k: string;
  at?: Timestamp;
  role?: WbTranscriptItemRole;
  text?: string;
  name?: string;
  status?: string;
  error?: boolean;
  /** a tool result names the tool use it answers */
  for?: string;
  mime?: string;
  bytes?: number;
  input?: WbTranscriptItemInput;
  partial?: boolean;
  queued?: boolean;
  ok?: boolean;
}

export type WbTranscriptItemRole = "user" | "assistant";

export interface WbTranscriptItemInput {
  summary?: string;
}

export interface WbStateParams {
  [key: string]: never;
}

export interface WbStateResult {
  /** phones may use the workbench (switched at the laptop) */
  enabled: boolean;
  /** whether the terminal multiplexer is usable */
  tmux: WbStateResultTmux;
  tmux_version?: string;
  sessions: number;
  needs_you: number;
  paired: number;
  remote_attached: number;
  drive_while_locked: boolean;
  keep_awake: boolean;
  relay: WbStateResultRelay;
  /** remote access is paused: true from every daemon start until resumed at the laptop or switched on again */
  paused?: boolean;
  /** the first reason since the last resume; only while paused */
  pause_reason?: PauseReason;
  /** the away-hint switch (`wb.awayhint.set`); absent reads as off */
  away_hint?: boolean;
  /** auto mode for Companion sessions (`wb.automode.set`); absent reads as off */
  auto_mode?: boolean;
}

export type WbStateResultTmux = "ok" | "missing" | "unsupported";

export type WbStateResultRelay = "off" | "connecting" | "open";

export interface WbEnableParams {
  [key: string]: never;
}

export interface WbEnableResult {
  enabled: boolean;
}

export interface WbDisableParams {
  [key: string]: never;
}

export interface WbDisableResult {
  enabled: boolean;
}

export interface WbSessionsListParams {
  [key: string]: never;
}

export interface WbSessionsListResult {
  sessions: WbSession[];
}

export interface WbSessionNewParams {
  kind: WbSessionKind;
  /** a repository grant; for kind "claude" this or `cwd` is required */
  repo_grant_id?: ID;
  /** an absolute folder; the daemon resolves links and starts there only inside a granted code folder (the deepest grant wins), inside `repo_grant_id` when both are given. A `cli` client must send this and no grant id */
  cwd?: string;
  name?: string;
  /** one agent worktree per session */
  worktree?: string;
  cols?: number;
  rows?: number;
  /** start as a seat session (permission asks forced, auto and bypass modes off): the only kind the Companion's drafts go to; fixed at launch */
  seat?: boolean;
}

export interface WbSessionNewResult {
  session: WbSession;
}

export interface WbSessionStopParams {
  sid: ID;
}

export interface WbSessionStopResult {
  [key: string]: never;
}

export interface WbSessionRenameParams {
  sid: ID;
  name: string;
}

export interface WbSessionRenameResult {
  session: WbSession;
}

export interface WbSessionResumeParams {
  repo_grant_id: ID;
  claude_session_id: string;
}

export interface WbSessionResumeResult {
  session: WbSession;
}

export interface WbSessionTerminalParams {
  sid: ID;
}

export interface WbSessionTerminalResult {
  argv: string[];
}

export interface WbAttachParams {
  sid: ID;
  cols: number;
  rows: number;
}

export interface WbAttachResult {
  attach_id: ID;
  snapshot: WbSnapshot;
}

export interface WbDetachParams {
  attach_id: ID;
}

export interface WbDetachResult {
  [key: string]: never;
}

export interface WbInputParams {
  attach_id: ID;
  /** typed into the terminal as is: it may be a password */
  text?: string;
  keys?: WbKey[];
  /** send Enter as a separate write after min(120 + length/4, 600) ms */
  submit?: boolean;
}

export interface WbInputResult {
  sent: boolean;
  /** "enter_dropped": a prompt appeared in the gap, so the trailing Enter was dropped and the text stays in the box */
  held_reason?: WbInputResultHeldReason;
}

export type WbInputResultHeldReason = "prompt_pending" | "enter_dropped";

export interface WbSnapshotParams {
  sid: ID;
  /** how many lines of history */
  lines?: number;
}

export interface WbResumeListParams {
  repo_grant_id: ID;
}

export interface WbResumeListResult {
  sessions: WbResumeListResultSessionsItem[];
}

export interface WbResumeListResultSessionsItem {
  claude_session_id: string;
  title?: string;
  updated_at: Timestamp;
  branch?: string;
}

export interface WbCompleteParams {
  sid: ID;
  kind: WbCompleteParamsKind;
  prefix: string;
  limit?: number;
}

export type WbCompleteParamsKind = "slash" | "file";

export interface WbCompleteResult {
  items: WbCompleteResultItemsItem[];
}

export interface WbCompleteResultItemsItem {
  text: string;
  detail?: string;
}

export interface WbHookParams {
  /** the hook event */
  hook: WbHookName;
  /** the agent's session id */
  session_id: string;
  /** the hook JSON from the agent, with the tool response trimmed to 4 KB and the tool input to 16 KB */
  payload: Record<string, unknown>;
  /** digest of the tool input before trimming */
  input_sha256?: Sha256Hex;
  /** digest of the tool response before trimming */
  response_sha256?: Sha256Hex;
  /** something was trimmed */
  trimmed?: boolean;
}

export interface WbHookResult {
  /** "allow" or "deny" answer a PermissionRequest; "block" answers the prompt-submit check (the released text is not delivered and `message` says why); observers return nothing */
  decision?: WbHookResultDecision;
  /** with "deny": the user's note */
  message?: string;
  /** only for a question answered on the user's behalf */
  updated_input?: Record<string, unknown>;
}

export type WbHookResultDecision = "allow" | "deny" | "block";

export interface WbShellhookParams {
  sid: ID;
  /** "preexec" before a command runs, "precmd" when the prompt returns */
  event: WbShellhookParamsEvent;
  /** with "precmd" */
  exit_code?: number;
  /** with "precmd" */
  duration_ms?: number;
  /** digest of the command, never its text */
  command_sha256?: Sha256Hex;
}

export type WbShellhookParamsEvent = "preexec" | "precmd";

export interface WbShellhookResult {
  [key: string]: never;
}

export interface WbResumeParams {
  [key: string]: never;
}

export interface WbResumeResult {
  paused: boolean;
}

export interface WbTranscriptGetParams {
  sid: ID;
  from_seq?: number;
}

export interface WbTranscriptGetResult {
  items: WbTranscriptItem[];
  has_more: boolean;
  /** "unknown": the agent's transcript file was not recognised; the hook-built items are still sent */
  schema: WbTranscriptGetResultSchema;
}

export type WbTranscriptGetResultSchema = "ok" | "unknown";

export interface WbChangesGetParams {
  sid: ID;
}

export interface WbChangesGetResult {
  files: WbChangesGetResultFilesItem[];
  added: number;
  removed: number;
  /** files past the list's cap */
  more?: number;
  branch?: string;
}

export interface WbChangesGetResultFilesItem {
  path: string;
  status: string;
  added: number;
  removed: number;
  binary?: boolean;
}

export interface WbDiffGetParams {
  sid: ID;
  path: string;
}

export interface WbDiffGetResult {
  path: string;
  patch: string;
  binary?: boolean;
  truncated?: boolean;
}

export interface WbReleaseCancelParams {
  sid: ID;
}

export interface WbReleaseCancelResult {
  dropped: number;
}

/** Data of the wb.session.state event. A session's record or state changed. */
export interface EventDataWbSessionState {
  session: WbSession;
}

/** Data of the wb.session.output event. Raw terminal bytes, to the attached local client only, never to others; coalesced into frames of 16 to 33 ms. */
export interface EventDataWbSessionOutput {
  sid: ID;
  attach_id: ID;
  seq: number;
  data: B64Std;
}

/** Data of the wb.paused event. Workbench remote access paused (the stop shortcut, stop everything); the multiplexer and processes survive. It stays paused until resumed at the laptop; after a restart it starts paused. */
export interface EventDataWbPaused {
  paused: boolean;
  reason: PauseReason;
  scope: EventDataWbPausedScope;
}

export type EventDataWbPausedScope = "workbench" | "all";

/** The result of comms.wa.pair: WaPairProgress without qr, code, last_digits. */
export type CommsWaPairResult = Omit<WaPairProgress, "qr" | "code" | "last_digits">;

/** Every method a face may call: its params (never a `witness`) and its result. */
export interface Methods {
  "hello": { params: HelloParams; result: HelloResult };
  "node.info": { params: NodeInfoParams; result: NodeInfoResult };
  "status.get": { params: StatusGetParams; result: Status };
  "settings.get": { params: SettingsGetParams; result: Settings };
  "settings.set": { params: SettingsSetParams; result: Settings };
  "diag.logs.tail": { params: DiagLogsTailParams; result: DiagLogsTailResult };
  "diag.info": { params: DiagInfoParams; result: DiagInfoResult };
  "diag.sim": { params: DiagSimParams; result: DiagSimResult };
  "auth.phone.start": { params: AuthPhoneStartParams; result: AuthPhoneStartResult };
  "auth.phone.verify": { params: AuthPhoneVerifyParams; result: AuthPhoneVerifyResult };
  "auth.google.start": { params: AuthGoogleStartParams; result: AuthGoogleStartResult };
  "auth.cancel": { params: AuthCancelParams; result: AuthCancelResult };
  "auth.sign_out": { params: AuthSignOutParams; result: AuthSignOutResult };
  "session.get": { params: SessionGetParams; result: Session };
  "session.refresh": { params: SessionRefreshParams; result: Session };
  "auth.add_laptop.open": { params: AuthAddLaptopOpenParams; result: AuthAddLaptopOpenResult };
  "auth.add_laptop.status": { params: AuthAddLaptopStatusParams; result: HandoffProgress };
  "auth.add_laptop.take": { params: AuthAddLaptopTakeParams; result: HandoffProgress };
  "auth.landing.confirm": { params: AuthLandingConfirmParams; result: AuthLandingConfirmResult };
  "key.state": { params: KeyStateParams; result: KeyStateResult };
  "key.handoff.open": { params: KeyHandoffOpenParams; result: KeyHandoffOpenResult };
  "key.handoff.status": { params: KeyHandoffStatusParams; result: HandoffProgress };
  "key.handoff.cancel": { params: KeyHandoffCancelParams; result: KeyHandoffCancelResult };
  "key.unlock": { params: KeyUnlockParams; result: KeyUnlockResult };
  "key.lock": { params: KeyLockParams; result: KeyLockResult };
  "key.forget": { params: KeyForgetParams; result: KeyForgetResult };
  "chat.send": { params: ChatSendParams; result: ChatSendResult };
  "chat.abort": { params: ChatAbortParams; result: ChatAbortResult };
  "chat.new": { params: ChatNewParams; result: ChatNewResult };
  "chat.history": { params: ChatHistoryParams; result: ChatHistoryResult };
  "speak.set": { params: SpeakSetParams; result: SpeakSetResult };
  "speak.stop": { params: SpeakStopParams; result: SpeakStopResult };
  "speak.preview": { params: SpeakPreviewParams; result: SpeakPreviewResult };
  "card.open": { params: CardOpenParams; result: CardOpenResult };
  "chat.card.answer": { params: ChatCardAnswerParams; result: ChatCardAnswerResult };
  "speak.read": { params: SpeakReadParams; result: SpeakReadResult };
  "talk.start": { params: TalkStartParams; result: TalkStartResult };
  "talk.stop": { params: TalkStopParams; result: TalkStopResult };
  "talk.cancel": { params: TalkCancelParams; result: TalkCancelResult };
  "talk.mode.get": { params: TalkModeGetParams; result: TalkMode };
  "talk.mode.set": { params: TalkModeSetParams; result: TalkMode };
  "talk.model.status": { params: TalkModelStatusParams; result: ModelStatus };
  "talk.model.download": { params: TalkModelDownloadParams; result: ModelStatus };
  "talk.model.cancel": { params: TalkModelCancelParams; result: ModelStatus };
  "talk.model.delete": { params: TalkModelDeleteParams; result: ModelStatus };
  "wake.get": { params: WakeGetParams; result: WakeState };
  "wake.set": { params: WakeSetParams; result: WakeState };
  "drafts.list": { params: DraftsListParams; result: DraftsListResult };
  "drafts.edit": { params: DraftsEditParams; result: DraftsEditResult };
  "drafts.rephrase": { params: DraftsRephraseParams; result: DraftsRephraseResult };
  "drafts.bless": { params: DraftsBlessParams; result: DraftsBlessResult };
  "drafts.discard": { params: DraftsDiscardParams; result: DraftsDiscardResult };
  "notify.prefs.get": { params: NotifyPrefsGetParams; result: NotifyPrefs };
  "notify.prefs.set": { params: NotifyPrefsPatch; result: NotifyPrefs };
  "notify.action": { params: NotifyActionParams; result: NotifyActionResult };
  "presence.set": { params: PresenceSetParams; result: PresenceSetResult };
  "notify.reply": { params: NotifyReplyParams; result: DmSendResult };
  "notify.viewing": { params: NotifyViewingParams; result: NotifyViewingResult };
  "comms.get": { params: CommsGetParams; result: CommsState };
  "comms.wa.pair": { params: CommsWaPairParams; result: CommsWaPairResult };
  "comms.wa.pair.status": { params: CommsWaPairStatusParams; result: WaPairProgress };
  "comms.wa.pair.cancel": { params: CommsWaPairCancelParams; result: CommsWaPairCancelResult };
  "comms.wa.send": { params: CommsWaSendParams; result: CommsWaSendResult };
  "dm.threads.list": { params: DmThreadsListParams; result: DmThreadsListResult };
  "dm.thread.start": { params: DmThreadStartParams; result: DmThreadStartResult };
  "dm.history": { params: DmHistoryParams; result: DmHistoryResult };
  "dm.send": { params: DmSendParams; result: DmSendResult };
  "dm.edit": { params: DmEditParams; result: DmEditResult };
  "dm.delete": { params: DmDeleteParams; result: DmDeleteResult };
  "dm.react": { params: DmReactParams; result: DmReactResult };
  "dm.read": { params: DmReadParams; result: DmReadResult };
  "dm.typing": { params: DmTypingParams; result: DmTypingResult };
  "dm.search": { params: DmSearchParams; result: DmSearchResult };
  "dm.poll.vote": { params: DmPollVoteParams; result: DmPollVoteResult };
  "dm.thread.set": { params: DmThreadSetParams; result: DmThreadSetResult };
  "dm.share": { params: DmShareParams; result: DmShareResult };
  "dm.link.open": { params: DmLinkOpenParams; result: DmLinkOpenResult };
  "dm.presence": { params: DmPresenceParams; result: DmPresenceResult };
  "channels.list": { params: ChannelsListParams; result: ChannelsListResult };
  "channels.members": { params: ChannelsMembersParams; result: ChannelsMembersResult };
  "channels.history": { params: ChannelsHistoryParams; result: ChannelsHistoryResult };
  "channels.send": { params: ChannelsSendParams; result: ChannelsSendResult };
  "channels.edit": { params: ChannelsEditParams; result: ChannelsEditResult };
  "channels.delete": { params: ChannelsDeleteParams; result: ChannelsDeleteResult };
  "channels.react": { params: ChannelsReactParams; result: ChannelsReactResult };
  "channels.read": { params: ChannelsReadParams; result: ChannelsReadResult };
  "channels.typing": { params: ChannelsTypingParams; result: ChannelsTypingResult };
  "channels.search": { params: ChannelsSearchParams; result: ChannelsSearchResult };
  "channels.poll.vote": { params: ChannelsPollVoteParams; result: ChannelsPollVoteResult };
  "channels.link.open": { params: ChannelsLinkOpenParams; result: ChannelsLinkOpenResult };
  "channels.thread.set": { params: ChannelsThreadSetParams; result: ChannelsThreadSetResult };
  "media.open": { params: MediaOpenParams; result: MediaOpenResult };
  "media.read": { params: MediaReadParams; result: MediaReadResult };
  "media.close": { params: MediaCloseParams; result: MediaCloseResult };
  "media.upload.begin": { params: MediaUploadBeginParams; result: MediaUploadBeginResult };
  "media.upload.chunk": { params: MediaUploadChunkParams; result: MediaUploadChunkResult };
  "media.upload.end": { params: MediaUploadEndParams; result: MediaUploadEndResult };
  "media.save": { params: MediaSaveParams; result: MediaSaveResult };
  "avatar.get": { params: AvatarGetParams; result: AvatarGetResult };
  "picture.get": { params: PictureGetParams; result: PictureGetResult };
  "media.saved.open": { params: MediaSavedOpenParams; result: MediaSavedOpenResult };
  "call.seal": { params: CallSealParams; result: CallSealResult };
  "call.open": { params: CallOpenParams; result: CallOpenResult };
  "call.place": { params: CallPlaceParams; result: CallPlaceResult };
  "call.accept": { params: CallAcceptParams; result: CallAcceptResult };
  "call.decline": { params: CallDeclineParams; result: CallDeclineResult };
  "call.end": { params: CallEndParams; result: CallEndResult };
  "call.card_shown": { params: CallCardShownParams; result: CallCardShownResult };
  "call.send": { params: CallSendParams; result: CallSendResult };
  "call.history": { params: CallHistoryParams; result: CallHistoryResult };
  "call.pins.list": { params: CallPinsListParams; result: CallPinsListResult };
  "call.pins.accept": { params: CallPinsAcceptParams; result: CallPinsAcceptResult };
  "call.note": { params: CallNoteParams; result: CallNoteResult };
  "call.group.roster": { params: CallGroupRosterParams; result: CallGroupRosterResult };
  "wiki.ops.send": { params: WikiOpsSendParams; result: WikiOpsSendResult };
  "wiki.ops.status": { params: WikiOpsStatusParams; result: WikiOpsStatusResult };
  "stream.post": { params: StreamPostParams; result: StreamPostResult };
  "api.call": { params: ApiCallParams; result: ApiCallResult };
  "api.routes": { params: ApiRoutesParams; result: ApiRoutesResult };
  "devices.list": { params: DevicesListParams; result: DevicesListResult };
  "devices.remove": { params: DevicesRemoveParams; result: DevicesRemoveResult };
  "devices.rename": { params: DevicesRenameParams; result: DevicesRenameResult };
  "health.read": { params: HealthReadParams; result: HealthReadResult };
  "connectors.oauth.start": { params: ConnectorsOauthStartParams; result: ConnectorsOauthStartResult };
  "room.open": { params: RoomOpenParams; result: RoomOpenResult };
  "room.close": { params: RoomCloseParams; result: RoomCloseResult };
  "room.deeplink": { params: RoomDeeplinkParams; result: RoomDeeplinkResult };
  "room.presence": { params: RoomPresenceParams; result: RoomPresenceResult };
  "hands.list": { params: HandsListParams; result: HandsListResult };
  "hands.grant.update": { params: HandsGrantUpdateParams; result: HandsGrantUpdateResult };
  "hands.revoke": { params: HandsRevokeParams; result: HandsRevokeResult };
  "hands.index.refresh": { params: HandsIndexRefreshParams; result: HandsIndexRefreshResult };
  "hands.permission.check": { params: HandsPermissionCheckParams; result: HandsPermissionCheckResult };
  "hands.pause": { params: HandsPauseParams; result: HandsPauseResult };
  "hands.resume": { params: HandsResumeParams; result: HandsResumeResult };
  "hands.approve": { params: HandsApproveParams; result: HandsApproveResult };
  "hands.decline": { params: HandsDeclineParams; result: HandsDeclineResult };
  "hands.audit.tail": { params: HandsAuditTailParams; result: HandsAuditTailResult };
  "hands.browser.open": { params: HandsBrowserOpenParams; result: HandsBrowserOpenResult };
  "wb.state": { params: WbStateParams; result: WbStateResult };
  "wb.enable": { params: WbEnableParams; result: WbEnableResult };
  "wb.disable": { params: WbDisableParams; result: WbDisableResult };
  "wb.sessions.list": { params: WbSessionsListParams; result: WbSessionsListResult };
  "wb.session.new": { params: WbSessionNewParams; result: WbSessionNewResult };
  "wb.session.stop": { params: WbSessionStopParams; result: WbSessionStopResult };
  "wb.session.rename": { params: WbSessionRenameParams; result: WbSessionRenameResult };
  "wb.session.resume": { params: WbSessionResumeParams; result: WbSessionResumeResult };
  "wb.session.terminal": { params: WbSessionTerminalParams; result: WbSessionTerminalResult };
  "wb.attach": { params: WbAttachParams; result: WbAttachResult };
  "wb.detach": { params: WbDetachParams; result: WbDetachResult };
  "wb.input": { params: WbInputParams; result: WbInputResult };
  "wb.snapshot": { params: WbSnapshotParams; result: WbSnapshot };
  "wb.pair.open": { params: WbPairOpenParams; result: WbPairOpenResult };
  "wb.pair.status": { params: WbPairStatusParams; result: WbPairStatusResult };
  "wb.pair.confirm": { params: WbPairConfirmParams; result: WbPairConfirmResult };
  "wb.pair.cancel": { params: WbPairCancelParams; result: WbPairCancelResult };
  "wb.devices.list": { params: WbDevicesListParams; result: WbDevicesListResult };
  "wb.devices.revoke": { params: WbDevicesRevokeParams; result: WbDevicesRevokeResult };
  "wb.devices.reconfirm": { params: WbDevicesReconfirmParams; result: WbDevicesReconfirmResult };
  "wb.seat.open": { params: WbSeatOpenParams; result: WbSeatOpenResult };
  "wb.seat.close": { params: WbSeatCloseParams; result: WbSeatCloseResult };
  "wb.watch.set": { params: WbWatchSetParams; result: WbWatchSetResult };
  "wb.lockpolicy.set": { params: WbLockpolicySetParams; result: WbLockpolicySetResult };
  "wb.sandbox.optout": { params: WbSandboxOptoutParams; result: WbSandboxOptoutResult };
  "wb.approve": { params: WbApproveParams; result: WbApproveResult };
  "wb.deny": { params: WbDenyParams; result: WbDenyResult };
  "wb.audit.tail": { params: WbAuditTailParams; result: WbAuditTailResult };
  "wb.unlocksheet.get": { params: WbUnlocksheetGetParams; result: WbUnlocksheetGetResult };
  "wb.unlocksheet.dismiss": { params: WbUnlocksheetDismissParams; result: WbUnlocksheetDismissResult };
  "wb.resume.list": { params: WbResumeListParams; result: WbResumeListResult };
  "wb.complete": { params: WbCompleteParams; result: WbCompleteResult };
  "wb.presence.get": { params: WbPresenceGetParams; result: WbPresence };
  "wb.resume": { params: WbResumeParams; result: WbResumeResult };
  "wb.repo.watch.set": { params: WbRepoWatchSetParams; result: WbRepoWatchSetResult };
  "wb.repo.watch.list": { params: WbRepoWatchListParams; result: WbRepoWatchListResult };
  "wb.transcript.get": { params: WbTranscriptGetParams; result: WbTranscriptGetResult };
  "wb.changes.get": { params: WbChangesGetParams; result: WbChangesGetResult };
  "wb.diff.get": { params: WbDiffGetParams; result: WbDiffGetResult };
  "wb.release.cancel": { params: WbReleaseCancelParams; result: WbReleaseCancelResult };
  "wb.awayhint.set": { params: WbAwayhintSetParams; result: WbAwayhintSetResult };
  "wb.automode.set": { params: WbAutomodeSetParams; result: WbAutomodeSetResult };
  "watch.task.list": { params: WatchTaskListParams; result: WatchTaskListResult };
  "watch.start": { params: WatchStartParams; result: WatchStartResult };
  "watch.stop": { params: WatchStopParams; result: WatchStopResult };
  "watch.frame.ack": { params: WatchFrameAckParams; result: WatchFrameAckResult };
  "watch.takeover.start": { params: WatchTakeoverStartParams; result: WatchTakeoverStartResult };
  "watch.takeover.end": { params: WatchTakeoverEndParams; result: WatchTakeoverEndResult };
  "watch.input": { params: WatchInputParams; result: WatchInputResult };
}

export type MethodName = keyof Methods;

/** Every event sent on the socket: the `data` of its params. */
export interface Events {
  "status.changed": Status;
  "settings.changed": Settings;
  "power.idle": EventDataPowerIdle;
  "immersive.open": EventDataImmersiveOpen;
  "auth.changed": EventDataAuthChanged;
  "key.changed": EventDataKeyChanged;
  "key.locked": EventDataKeyLocked;
  "key.wiped": EventDataKeyWiped;
  "key.passkey.prompt": EventDataKeyPasskeyPrompt;
  "key.handoff.state": HandoffProgress;
  "stream.progress": EventDataStreamProgress;
  "stream.chunk": EventDataStreamChunk;
  "stream.tool": EventDataStreamTool;
  "stream.complete": EventDataStreamComplete;
  "stream.error": EventDataStreamError;
  "stream.kept": EventDataStreamKept;
  "whisper": EventDataWhisper;
  "stream.appended": EventDataStreamAppended;
  "stream.card": EventDataStreamCard;
  "talk.state": EventDataTalkState;
  "talk.level": EventDataTalkLevel;
  "talk.transcript": EventDataTalkTranscript;
  "talk.model": ModelStatus;
  "speak.state": EventDataSpeakState;
  "speak.level": EventDataSpeakLevel;
  "wake.state": WakeState;
  "wake.heard": EventDataWakeHeard;
  "talk.capture": EventDataTalkCapture;
  "draft.new": EventDataDraftNew;
  "draft.rewritten": EventDataDraftRewritten;
  "draft.rewrite_failed": EventDataDraftRewriteFailed;
  "draft.sent": EventDataDraftSent;
  "draft.failed": EventDataDraftFailed;
  "draft.gone": EventDataDraftGone;
  "notify": EventDataNotify;
  "comms.state": CommsState;
  "comms.updated": EventDataCommsUpdated;
  "comms.wa.pair": EventDataCommsWaPair;
  "wiki.op_result": EventDataWikiOpResult;
  "dm.received": EventDataDmReceived;
  "dm.echo": EventDataDmEcho;
  "dm.updated": EventDataDmUpdated;
  "dm.typing": EventDataDmTyping;
  "dm.presence": EventDataDmPresence;
  "channel.received": EventDataChannelReceived;
  "channel.updated": EventDataChannelUpdated;
  "channel.typing": EventDataChannelTyping;
  "media.state": EventDataMediaState;
  "room.navigate": EventDataRoomNavigate;
  "call.incoming": EventDataCallIncoming;
  "call.state": EventDataCallState;
  "call.pin_changed": EventDataCallPinChanged;
  "call.signal": EventDataCallSignal;
  "call.group.rekey": EventDataCallGroupRekey;
  "call.group.idle": EventDataCallGroupIdle;
  "hands.approval_request": EventDataHandsApprovalRequest;
  "hands.card_gone": EventDataHandsCardGone;
  "hands.done": EventDataHandsDone;
  "hands.paused": EventDataHandsPaused;
  "hands.index": EventDataHandsIndex;
  "wb.session.state": EventDataWbSessionState;
  "wb.session.output": EventDataWbSessionOutput;
  "wb.needs_you": EventDataWbNeedsYou;
  "wb.needs_you.gone": EventDataWbNeedsYouGone;
  "wb.remote.attached": EventDataWbRemoteAttached;
  "wb.remote.detached": EventDataWbRemoteDetached;
  "wb.pair.request": EventDataWbPairRequest;
  "wb.pair.sas": EventDataWbPairSas;
  "wb.paused": EventDataWbPaused;
  "wb.unlocksheet": EventDataWbUnlocksheet;
  "wb.presence": WbPresence;
  "wb.repo.watch": EventDataWbRepoWatch;
  "watch.task": EventDataWatchTask;
  "watch.captions": EventDataWatchCaptions;
  "watch.handover": EventDataWatchHandover;
  "watch.takeover": EventDataWatchTakeover;
}

export type EventName = keyof Events;

/** A method's feature (null: the base contract) and marks: L long, R stream, W witness,
 * G gesture, C click. */
export interface MethodInfo {
  readonly feature: Feature | null;
  readonly long: boolean;
  readonly stream: boolean;
  readonly witness: boolean;
  readonly gesture: boolean;
  readonly click: boolean;
}

export const METHOD_INFO: { readonly [M in MethodName]: MethodInfo } = {
  "hello": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "node.info": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "status.get": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "settings.get": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "settings.set": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "diag.logs.tail": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "diag.info": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "diag.sim": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.phone.start": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.phone.verify": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.google.start": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.cancel": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.sign_out": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "session.get": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "session.refresh": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.add_laptop.open": { feature: "add_laptop", long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.add_laptop.status": { feature: "add_laptop", long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.add_laptop.take": { feature: "add_laptop", long: false, stream: false, witness: false, gesture: false, click: false },
  "auth.landing.confirm": { feature: "add_laptop", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.state": { feature: "keys", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.handoff.open": { feature: "keys", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.handoff.status": { feature: "keys", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.handoff.cancel": { feature: "keys", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.unlock": { feature: "keys", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.lock": { feature: "keys", long: false, stream: false, witness: false, gesture: false, click: false },
  "key.forget": { feature: "keys", long: false, stream: false, witness: false, gesture: true, click: false },
  "chat.send": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "chat.abort": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "chat.new": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "chat.history": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "speak.set": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "speak.stop": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "speak.preview": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "card.open": { feature: "answer_cards", long: false, stream: false, witness: false, gesture: false, click: true },
  "chat.card.answer": { feature: "answer_cards", long: false, stream: false, witness: false, gesture: false, click: true },
  "speak.read": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.start": { feature: null, long: true, stream: false, witness: false, gesture: false, click: false },
  "talk.stop": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.cancel": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.mode.get": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.mode.set": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.model.status": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.model.download": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.model.cancel": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "talk.model.delete": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "wake.get": { feature: "wake", long: false, stream: false, witness: false, gesture: false, click: false },
  "wake.set": { feature: "wake", long: false, stream: false, witness: false, gesture: false, click: false },
  "drafts.list": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "drafts.edit": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "drafts.rephrase": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "drafts.bless": { feature: null, long: false, stream: false, witness: false, gesture: true, click: false },
  "drafts.discard": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "notify.prefs.get": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "notify.prefs.set": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "notify.action": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "presence.set": { feature: null, long: false, stream: false, witness: false, gesture: false, click: false },
  "notify.reply": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "notify.viewing": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "comms.get": { feature: "comms", long: false, stream: false, witness: false, gesture: false, click: false },
  "comms.wa.pair": { feature: "comms", long: false, stream: false, witness: false, gesture: false, click: false },
  "comms.wa.pair.status": { feature: "comms", long: false, stream: false, witness: false, gesture: false, click: false },
  "comms.wa.pair.cancel": { feature: "comms", long: false, stream: false, witness: false, gesture: false, click: false },
  "comms.wa.send": { feature: "comms.send", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.threads.list": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.thread.start": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.history": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.send": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.edit": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.delete": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.react": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.read": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.typing": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.search": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.poll.vote": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.thread.set": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "dm.share": { feature: "dm", long: false, stream: false, witness: false, gesture: true, click: false },
  "dm.link.open": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: true },
  "dm.presence": { feature: "dm", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.list": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.members": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.history": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.send": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.edit": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.delete": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.react": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.read": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.typing": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.search": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.poll.vote": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "channels.link.open": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: true },
  "channels.thread.set": { feature: "channels", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.open": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.read": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.close": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.upload.begin": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.upload.chunk": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.upload.end": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.save": { feature: "media", long: true, stream: false, witness: true, gesture: true, click: false },
  "avatar.get": { feature: "avatars", long: false, stream: false, witness: false, gesture: false, click: false },
  "picture.get": { feature: "pictures", long: false, stream: false, witness: false, gesture: false, click: false },
  "media.saved.open": { feature: "media", long: false, stream: false, witness: false, gesture: false, click: true },
  "call.seal": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.open": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.place": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.accept": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.decline": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.end": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.card_shown": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.send": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.history": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.pins.list": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.pins.accept": { feature: "calls", long: false, stream: false, witness: false, gesture: true, click: false },
  "call.note": { feature: "calls", long: false, stream: false, witness: false, gesture: false, click: false },
  "call.group.roster": { feature: "group_calls", long: false, stream: true, witness: false, gesture: false, click: false },
  "wiki.ops.send": { feature: "memory_edit", long: false, stream: false, witness: true, gesture: true, click: false },
  "wiki.ops.status": { feature: "memory_edit", long: false, stream: false, witness: false, gesture: false, click: false },
  "stream.post": { feature: "stream_post", long: false, stream: false, witness: false, gesture: false, click: false },
  "api.call": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "api.routes": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "devices.list": { feature: "devices", long: false, stream: false, witness: false, gesture: false, click: false },
  "devices.remove": { feature: "devices", long: false, stream: false, witness: false, gesture: true, click: false },
  "devices.rename": { feature: "devices", long: false, stream: false, witness: false, gesture: false, click: false },
  "health.read": { feature: "health", long: false, stream: false, witness: false, gesture: false, click: false },
  "connectors.oauth.start": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "room.open": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "room.close": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "room.deeplink": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "room.presence": { feature: "rooms", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.list": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.grant.update": { feature: "hands", long: false, stream: false, witness: true, gesture: false, click: false },
  "hands.revoke": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.index.refresh": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.permission.check": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.pause": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.resume": { feature: "hands", long: false, stream: false, witness: true, gesture: false, click: false },
  "hands.approve": { feature: "hands", long: false, stream: false, witness: true, gesture: false, click: false },
  "hands.decline": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.audit.tail": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "hands.browser.open": { feature: "hands", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.state": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.enable": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.disable": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.sessions.list": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.session.new": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.session.stop": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.session.rename": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.session.resume": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.session.terminal": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.attach": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.detach": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.input": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.snapshot": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.pair.open": { feature: "workbench", long: true, stream: false, witness: true, gesture: false, click: false },
  "wb.pair.status": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.pair.confirm": { feature: "workbench", long: true, stream: false, witness: true, gesture: false, click: false },
  "wb.pair.cancel": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.devices.list": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.devices.revoke": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.devices.reconfirm": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.seat.open": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.seat.close": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.watch.set": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.lockpolicy.set": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.sandbox.optout": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.approve": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.deny": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.audit.tail": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.unlocksheet.get": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.unlocksheet.dismiss": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.resume.list": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.complete": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.presence.get": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.resume": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.repo.watch.set": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.repo.watch.list": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.transcript.get": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.changes.get": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.diff.get": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.release.cancel": { feature: "workbench", long: false, stream: false, witness: false, gesture: false, click: false },
  "wb.awayhint.set": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "wb.automode.set": { feature: "workbench", long: false, stream: false, witness: true, gesture: false, click: false },
  "watch.task.list": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
  "watch.start": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
  "watch.stop": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
  "watch.frame.ack": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
  "watch.takeover.start": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
  "watch.takeover.end": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
  "watch.input": { feature: "watch_live", long: false, stream: false, witness: false, gesture: false, click: false },
};

/** The features a daemon may advertise, in the catalogue's order. */
export const FEATURES: readonly Feature[] = [
  "chat",
  "presence",
  "talk.sarvam",
  "talk.local",
  "speak",
  "drafts.email",
  "drafts.whatsapp",
  "notify",
  "diag",
  "add_laptop",
  "keys",
  "dm",
  "channels",
  "media",
  "calls",
  "rooms",
  "devices",
  "health",
  "hands",
  "memory_edit",
  "stream_post",
  "workbench",
  "whispers",
  "watch_live",
  "wake",
  "avatars",
  "pictures",
  "answer_cards",
  "group_calls",
  "call_upgrade",
  "call_screen_send",
  "comms",
  "comms.send",
];

/** Every reason a refusal may carry, in the enumeration's order. */
export const REASONS: readonly Reason[] = [
  "unauthorized",
  "version_mismatch",
  "not_signed_in",
  "session_expired",
  "otp_wrong",
  "otp_expired",
  "otp_rate_limited",
  "otp_unavailable",
  "sign_in_failed",
  "sign_in_unavailable",
  "invite_required",
  "account_conflict",
  "flow_not_found",
  "keychain_unavailable",
  "no_companion",
  "droplet_provisioning",
  "droplet_away",
  "offline",
  "companion_settling",
  "busy",
  "turn_refused",
  "llm_error",
  "tool_error",
  "not_found",
  "quota_exhausted",
  "mic_denied",
  "mic_unavailable",
  "voice_busy",
  "voice_unavailable",
  "model_missing",
  "consent_required",
  "download_failed",
  "disk_full",
  "draft_not_found",
  "draft_changed",
  "draft_destination_mismatch",
  "draft_arguments_changed",
  "draft_send_failed",
  "draft_timeout",
  "rephrase_failed",
  "gesture_required",
  "invalid_state",
  "internal",
  "not_available_yet",
  "insecure_link",
  "key_locked",
  "no_key",
  "key_mismatch",
  "proof_failed",
  "keyring_unsupported",
  "handoff_expired",
  "handoff_used",
  "unlock_failed",
  "other_sanctuary",
  "no_sanctuary",
  "ambiguous_sanctuary",
  "landing_unconfirmed",
  "device_removed",
  "closed_sanctuary",
  "rate_limited",
  "peer_not_trusted",
  "held_required",
  "card_expired",
  "card_changed",
  "hands_paused",
  "grant_required",
  "permission_missing",
  "route_not_allowed",
  "api_error",
  "pin_changed",
  "envelope_invalid",
  "call_replay",
  "call_ended",
  "phone_update_needed",
  "draft_claimed_elsewhere",
  "workbench_off",
  "not_paired",
  "relay_off",
  "too_large",
  "blocked",
  "laptop_locked",
  "needs_companion",
  "mic_silent",
  "key_out_of_sync",
  "not_saved_here",
  "file_moved",
  "not_openable",
  "link_not_allowed",
  "link_not_in_thought",
  "room_full",
  "call_not_live",
  "group_key_unavailable",
  "group_key_invalid",
  "git_runs_program",
  "git_slow",
  "git_unreadable",
  "whatsapp_outdated",
  "whatsapp_busy",
  "whatsapp_unavailable",
  "whatsapp_not_linked",
  "phone_invalid",
];

/** Where a witnessed call's subject lies: `path`, a params member ("ops.0.op_id": op_id of
 * the first of ops), or `word`, a fixed subject; `digest`, the params member bound into the
 * witness. "" = none; exactly one of path and word is set. */
export interface Witnessed {
  readonly path: string;
  readonly word: string;
  readonly digest: string;
}

export const WITNESSED: { readonly [M in MethodName]?: Witnessed } = {
  "hands.approve": { path: "card_id", word: "", digest: "digest" },
  "hands.resume": { path: "", word: "resume", digest: "" },
  "hands.grant.update": { path: "grant_id", word: "", digest: "" },
  "wb.approve": { path: "pending_id", word: "", digest: "digest" },
  "wb.enable": { path: "", word: "enable", digest: "" },
  "wb.resume": { path: "", word: "resume", digest: "" },
  "media.save": { path: "media_id", word: "", digest: "" },
  "wiki.ops.send": { path: "ops.0.op_id", word: "", digest: "" },
  "wb.pair.open": { path: "", word: "pair", digest: "" },
  "wb.pair.confirm": { path: "pair_id", word: "", digest: "" },
  "wb.devices.reconfirm": { path: "device_id", word: "", digest: "" },
  "wb.seat.open": { path: "sid", word: "", digest: "" },
  "wb.watch.set": { path: "sid", word: "", digest: "" },
  "wb.repo.watch.set": { path: "repo_grant_id", word: "", digest: "" },
  "wb.sandbox.optout": { path: "repo_grant_id", word: "", digest: "" },
  "wb.lockpolicy.set": { path: "", word: "lockpolicy", digest: "" },
  "wb.awayhint.set": { path: "", word: "awayhint", digest: "" },
  "wb.automode.set": { path: "", word: "automode", digest: "" },
};

/** The room gate: a listed room opens only where node.info lists its feature. A room not
 * listed always opens. */
export const ROOM_GATE: Readonly<Record<string, Feature | null>> = {
  "circle": "rooms",
  "constellation": "rooms",
  "exchanges": "dm",
  "spaces": "channels",
  "companion": "chat",
  "postbox": "rooms",
  "agents": "rooms",
  "connectors": "rooms",
  "workbench": "workbench",
  "hands": "hands",
  "whispers": "rooms",
  "memory": "rooms",
  "stream": "rooms",
  "news": "rooms",
  "entertainment": "rooms",
  "sky": "rooms",
  "money": "rooms",
  "health": "health",
  "devices": "devices",
  "mail": "comms",
};

/** What a gated room needs besides its feature: the encrypted Companion link (secure), an
 * open key (keyed), a connected Companion (companion), the user's own droplet (droplet). */
export type RoomNeed = "secure" | "keyed" | "companion" | "droplet";

export const ROOM_NEEDS: Readonly<Record<string, readonly RoomNeed[]>> = {
  "circle": [],
  "constellation": [],
  "exchanges": ["keyed"],
  "spaces": ["keyed"],
  "companion": ["companion"],
  "postbox": ["secure", "keyed", "companion"],
  "agents": ["secure", "companion", "droplet"],
  "connectors": ["secure", "companion"],
  "workbench": ["secure", "companion", "droplet"],
  "hands": ["secure", "companion", "droplet"],
  "whispers": ["companion"],
  "memory": ["secure", "keyed", "companion"],
  "stream": ["secure", "keyed", "companion"],
  "news": [],
  "entertainment": [],
  "sky": ["secure", "keyed", "companion"],
  "money": ["secure", "keyed", "companion"],
  "health": ["keyed"],
  "devices": [],
  "mail": ["secure", "keyed", "companion"],
};

/** The contract's limits on what a face sends: per record, a member's text length in characters
 * (`min_chars`, `max_chars`), a list's size (`min_items`, `max_items`), a map's `max_entries`,
 * a number's range (`min`, `max`); `item_` limits hold for each element of a list or value of a
 * map; a named scalar (`WakePhrase`) has its own line. */
export const LIMITS = {
  CallEnvelope: { min_chars: 1, max_chars: 262144 },
  CallSealParams: {
    sdp: { max_chars: 65536 },
    candidate: { max_chars: 4096 },
    sdp_mid: { max_chars: 64 },
    sdp_mline_index: { min: 0 },
    sdp_fingerprint: { max_chars: 200 },
  },
  CallHistoryParams: {
    limit: { min: 1, max: 100 },
  },
  CallNoteParams: {
    fields: { max_entries: 8 },
  },
  CallGroupRosterParams: {
    count: { min: 0, max: 12 },
  },
  ChatSendParams: {
    text: { min_chars: 1, max_chars: 16000 },
    media_ids: { min_items: 1, max_items: 10 },
  },
  ChatHistoryParams: {
    limit: { min: 1, max: 200 },
  },
  CardOpenParams: {
    item: { min: 0, max: 15 },
  },
  ChatCardAnswerParams: {
    choice: { min_chars: 1, max_chars: 64 },
    selected: { max_items: 8, item_min_chars: 1, item_max_chars: 64 },
    free_text: { max_chars: 500 },
  },
  TalkModelDownloadParams: {
    model_id: { min_chars: 1 },
  },
  TalkModelDownloadParamsConsent: {
    size_bytes: { min: 1 },
  },
  SpeakReadParams: {
    turn_id: { min_chars: 1, max_chars: 128 },
    text: { min_chars: 1, max_chars: 20000 },
    source: { max_chars: 32 },
  },
  WakePhrase: { min_chars: 4, max_chars: 40 },
  DraftsEditParams: {
    body: { min_chars: 1, max_chars: 20000 },
  },
  DraftsRephraseParams: {
    instruction: { min_chars: 1, max_chars: 200 },
  },
  DraftsBlessParams: {
    body: { min_chars: 1, max_chars: 20000 },
    from_account_id: { min_chars: 1, max_chars: 320 },
    to_address: { min_chars: 3, max_chars: 320 },
  },
  NotifyReplyParams: {
    text: { min_chars: 1, max_chars: 16000 },
  },
  CommsWaSendParams: {
    chat_jid: { min_chars: 1, max_chars: 128 },
    text: { min_chars: 1, max_chars: 4096 },
  },
  WikiOp: {
    page_id: { min_chars: 1, max_chars: 256 },
    line_id: { min_chars: 1, max_chars: 128 },
    base_version: { min: 0 },
    text: { max_chars: 2000 },
  },
  WikiOpsSendParams: {
    ops: { min_items: 1, max_items: 50 },
  },
  WikiOpsStatusParams: {
    op_ids: { min_items: 1, max_items: 100 },
  },
  StreamPostParams: {
    text: { min_chars: 1, max_chars: 4000 },
  },
  ChatPollParams: {
    question: { min_chars: 1, max_chars: 300 },
    options: { min_items: 2, max_items: 12, item_min_chars: 1, item_max_chars: 120 },
  },
  DmThreadsListParams: {
    limit: { min: 1, max: 100 },
  },
  DmHistoryParams: {
    limit: { min: 1, max: 100 },
  },
  DmSendParams: {
    text: { min_chars: 1, max_chars: 16000 },
    media_ids: { min_items: 1, max_items: 10 },
  },
  DmEditParams: {
    text: { min_chars: 1, max_chars: 16000 },
  },
  DmReactParams: {
    emoji: { min_chars: 1, max_chars: 16 },
  },
  DmReadParams: {
    message_ids: { min_items: 1, max_items: 200 },
  },
  DmSearchParams: {
    query: { min_chars: 1, max_chars: 200 },
    limit: { min: 1, max: 100 },
  },
  DmPollVoteParams: {
    option_ids: { max_items: 12 },
  },
  DmShareParams: {
    text: { min_chars: 1, max_chars: 16000 },
  },
  DmLinkOpenParams: {
    url: { min_chars: 1, max_chars: 2000 },
  },
  ChannelsHistoryParams: {
    limit: { min: 1, max: 100 },
  },
  ChannelsSendParams: {
    text: { min_chars: 1, max_chars: 16000 },
    media_ids: { min_items: 1, max_items: 10 },
  },
  ChannelsEditParams: {
    text: { min_chars: 1, max_chars: 16000 },
  },
  ChannelsReactParams: {
    emoji: { min_chars: 1, max_chars: 16 },
  },
  ChannelsReadParams: {
    message_ids: { min_items: 1, max_items: 200 },
  },
  ChannelsSearchParams: {
    query: { min_chars: 1, max_chars: 200 },
    limit: { min: 1, max: 100 },
  },
  ChannelsPollVoteParams: {
    option_ids: { max_items: 12 },
  },
  ChannelsLinkOpenParams: {
    url: { min_chars: 1, max_chars: 2000 },
  },
  ID: { min_chars: 1, max_chars: 128 },
  HandsDeclineParams: {
    note: { max_chars: 200 },
  },
  HandsAuditTailParams: {
    limit: { min: 1, max: 500 },
  },
  HandsBrowserOpenParams: {
    url: { max_chars: 2000 },
  },
  MediaReadParams: {
    offset: { min: 0 },
    length: { min: 1, max: 524288 },
  },
  MediaUploadBeginParams: {
    mime: { max_chars: 100 },
    size: { min: 1, max: 104857600 },
    name: { max_chars: 255 },
  },
  MediaUploadChunkParams: {
    offset: { min: 0 },
  },
  MediaSaveParams: {
    name: { min_chars: 1, max_chars: 255 },
  },
  RoomOpenParams: {
    params: { max_entries: 8, item_max_chars: 500 },
  },
  ApiCallParams: {
    path: { max_entries: 8, item_max_chars: 200 },
    query: { max_entries: 16, item_max_chars: 500 },
  },
  DevicesRenameParams: {
    label: { min_chars: 1, max_chars: 60 },
  },
  HealthReadParams: {
    days: { min: 1, max: 365 },
  },
  DiagLogsTailParams: {
    lines: { min: 1, max: 500 },
  },
  DiagSimParams: {
    seconds: { min: 1, max: 8640000 },
  },
  AuthAddLaptopOpenParams: {
    label: { min_chars: 1, max_chars: 60 },
  },
  KeyHandoffOpenParams: {
    label: { min_chars: 1, max_chars: 60 },
  },
  KeyUnlockParams: {
    passphrase: { min_chars: 1, max_chars: 256 },
  },
  Accelerator: { min_chars: 1, max_chars: 64 },
  SettingsPatch: {
    device_label: { min_chars: 1, max_chars: 60 },
    mic_uid: { max_chars: 200 },
    mic_name: { max_chars: 200 },
  },
  TurnID: { min_chars: 1, max_chars: 128 },
  AtomID: { max_chars: 20 },
  B64Std: { max_chars: 1000000 },
  Witness: {
    held_ms: { min: 0 },
  },
  Gesture: {
    held_ms: { min: 0 },
  },
  WatchFrameAckParams: {
    seq: { min: 1 },
  },
  WatchInputParams: {
    x: { min: 0, max: 1 },
    y: { min: 0, max: 1 },
    dx: { min: -1, max: 1 },
    dy: { min: -1, max: 1 },
    key: { max_chars: 20 },
    text: { min_chars: 1, max_chars: 200 },
  },
  WbSeatOpenParams: {
    ttl_s: { min: 60, max: 7200 },
  },
  WbWatchSetParams: {
    ttl_s: { min: 60, max: 86400 },
  },
  WbDenyParams: {
    note: { max_chars: 200 },
  },
  WbAuditTailParams: {
    limit: { min: 1, max: 500 },
  },
  WbRepoWatchSetParams: {
    ttl_s: { min: 60, max: 86400 },
  },
  WbSessionNewParams: {
    cwd: { min_chars: 1, max_chars: 4096 },
    name: { min_chars: 1, max_chars: 80 },
    worktree: { max_chars: 200 },
    cols: { min: 20, max: 400 },
    rows: { min: 5, max: 200 },
  },
  WbSessionRenameParams: {
    name: { min_chars: 1, max_chars: 80 },
  },
  WbSessionResumeParams: {
    claude_session_id: { min_chars: 1, max_chars: 128 },
  },
  WbAttachParams: {
    cols: { min: 20, max: 400 },
    rows: { min: 5, max: 200 },
  },
  WbInputParams: {
    text: { min_chars: 1, max_chars: 16000 },
    keys: { min_items: 1, max_items: 32 },
  },
  WbSnapshotParams: {
    lines: { min: 1, max: 5000 },
  },
  WbCompleteParams: {
    prefix: { max_chars: 200 },
    limit: { min: 1, max: 100 },
  },
  WbTranscriptGetParams: {
    from_seq: { min: 0 },
  },
  WbDiffGetParams: {
    path: { min_chars: 1, max_chars: 1024 },
  },
} as const;
