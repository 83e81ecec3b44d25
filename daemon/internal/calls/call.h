// The record of one live call, shared by the engine's files; every mutable field is guarded by the
// engine's lock.
#pragma once

#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/keys/secure.h"

#include "internal/calls/engine.h"
#include "internal/rpc/error.h"

namespace quiv::calls {

// A reading of the room taken while waiting for another member's epoch.
struct WaitRead {
  Time at{};
  bool readable = false;
  int gone = 0;  // awaited leavers it does not list
};

// A group call's own state; every field under the engine's lock.
struct GroupState {
  std::string channel_id;
  nodeapi::CallChannel channel;
  std::set<std::string> members;
  base::Context ctx;  // the call's own scope; ended with the call
  bool accepting = false, answering = false;
  std::optional<base::Context> accept;  // the accept under way
  keys::SecureBytes mk;
  std::int64_t epoch = 0;
  std::uint64_t gen = 0;
  std::string owner;
  RoomToken token;
  bool join_open = false;
  int rejoins = 0, rekey_owed = 0;
  bool paged = false, connected = false;
  std::set<std::string> occupants;
  bool ai_listed = false, have_room = false, moved_here = false, moved_sent = false, nudge = false;
  std::int64_t count = 0;
  int burst = 0;
  Time last_roster{}, last_poll{}, last_touch{}, last_idle{};
  // The room is read every 5 s, and sooner: at the tick after a roster report (nudge), at the 3 ticks
  // after the reported count changed (burst), about a second after a settled occupant was missed
  // (confirm_at), and at every tick while the latest key row is mislabelled (bad_label).
  Time confirm_at{};
  bool bad_label = false;
  std::shared_ptr<clock::Timer> timer;  // the one-second group tick
  // Room readings and epochs.
  std::map<std::string, int> absent;  // consecutive readings that missed an occupant
  bool polling = false, rotating = false, waiting = false;
  Time wait_since{};
  std::set<std::string> wait_for;
  bool tried_self = false, busy_wait = false;
  std::optional<WaitRead> wait_read;
  std::set<std::string> owed_for;  // leavers the rotation under way is for
  // The last epoch this laptop minted (-1: none) and whom it was sealed for; when each newcomer
  // was last re-wrapped for.
  std::int64_t self_made = -1;
  std::set<std::string> self_wrapped;
  // Presence: when each occupant was first listed, which have settled in (listed 4 s, or re-wrapped
  // for), and for those missed once the epoch and time of the miss; when the key was last taken;
  // leavers found while a rotation ran, looked at again when it ends.
  std::map<std::string, Time> listed_at;
  std::set<std::string> settled;
  std::map<std::string, std::pair<std::int64_t, Time>> missed;
  Time adopted_at{};
  std::map<std::string, std::pair<std::int64_t, Time>> late;
  std::map<std::string, Time> rewrapped;
  // Idle duty: asking "Still here?" until leave_at; failed idle readings in a row; off when the
  // idle time has no source.
  bool asking = false, idle_off = false;
  Time leave_at{};
  int idle_errs = 0;
};

// Whether the held key already keeps leaver x out (its group state's lock held): x left at epoch
// `left`, first missed at `seen`, with `leavers` leaving together; `owner`: this laptop is the
// rotation owner.
bool Covers(const GroupState& g, const std::string& self, bool owner, const std::set<std::string>& leavers,
            const std::string& x, std::int64_t left, Time seen);

struct Engine::Call {
  std::string id, peer, role, media, state;
  Time since{}, rung_at{};
  bool opened = false;
  std::string peer_dev;
  bool shown = false, ack_sent = false, accepted = false, got_answer = false, sent_ans = false;
  std::optional<Time> answer_at;
  std::shared_ptr<clock::Timer> janitor;
  std::map<std::string, std::string> dev_by_non;
  std::deque<std::string> dev_order;
  std::map<std::string, std::string> sealed_out;  // nonce -> kind sealed
  std::deque<std::string> seal_order;
  bool group = false;
  std::shared_ptr<GroupState> gs;  // set exactly when `group`
};

// A text with its ASCII letters lower-cased (the words and ids of call frames are ASCII).
inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Problems the engine answers.
inline tl::unexpected<base::Error> Refuse(std::string_view reason, std::string_view message,
                                          bool retry = false) {
  return rpc::Fail(reason, message, retry);
}

}  // namespace quiv::calls
