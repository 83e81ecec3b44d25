// What a phone hears of a session after it read it: a phone that read a session's transcript to its
// end is sent each new item while they follow on without a gap ("wb.transcript.items"; on a gap one
// "wb.transcript.reset" ends the subscription and the phone reads again), and a phone that read the
// session's changes is told, at most once a second per session, that they may have moved
// ("wb.changes.changed"). A subscription is the pair (phone channel, session); it ends when the
// channel detaches.
//
// Locks: mu_ guards the three tables and closed_; it is never held while a phone is sent to, asked
// about, or a timer is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/families/workbench/wblive.h"
#include "internal/workbench/item.h"

namespace quiv::families {

inline constexpr std::chrono::seconds kChangesNudge{1};

struct SubsConfig {
  // The nudge timers' clock.
  std::shared_ptr<clock::Clock> clock;
  // Whether a push may go to the phone now: its channel is ready and the read gate admits it (without
  // counting as the phone's own activity).
  std::function<bool(const Phone& phone)> admit;
  // One frame to the phone; a frame that cannot go is dropped.
  std::function<void(const Phone& phone, const nlohmann::json& frame)> send;
  // The push of one new item; unset: the phone items frame of the transcript reads.
  std::function<nlohmann::json(const std::string& sid, const workbench::Item& item)> items_frame;
  // Whether two phone values are one channel; unset: the same object.
  std::function<bool(const Phone& a, const Phone& b)> same;
};

// The phones a push goes to: the current link's channels, then the mission phones that are not among
// them (one channel is served once), each that is ready, holds the drive scope when drive_only, and is
// admitted by gate when one is given (the gate is asked last, and only of the phones that got so far).
std::vector<Phone> PushTargets(std::vector<Phone> link, const std::vector<Phone>& missions, bool drive_only,
                               const std::function<bool(const Phone& phone)>& gate,
                               const std::function<bool(const Phone& a, const Phone& b)>& same);

class ReadSubs : public std::enable_shared_from_this<ReadSubs> {
 public:
  explicit ReadSubs(SubsConfig cfg);

  // A transcript read was answered: reply_last is the seq of the answer's last item (0 for none),
  // session_last that of the session's last item (0 for none). An answer that stops short (has_more)
  // ends the phone's subscription, since the phone is paging; one that reaches the end subscribes it
  // at the last number it holds.
  void Transcript(const Phone& phone, const std::string& sid, int64_t reply_last, bool has_more,
                  int64_t session_last);
  // A changes read succeeded: the phone hears when the changes may have moved.
  void Changes(const Phone& phone, const std::string& sid);
  // A new item of the session; a tool result or a turn end also nudges the changes.
  void OnItem(const std::string& sid, const workbench::Item& item);
  // One "wb.changes.changed" for the session's subscribers, a second after the first nudge of a burst.
  void Nudge(const std::string& sid);
  // Forgets every subscription of the phone's channel.
  void Drop(const Phone& phone);
  // Stops the pending nudges; nothing is sent afterwards.
  void Close();

  // What is held (tests and figures): the transcript subscription's last number, or -1 when none.
  int64_t TranscriptAt(const Phone& phone, const std::string& sid);
  bool ChangesOf(const Phone& phone, const std::string& sid);
  size_t Held();

 private:
  struct Tx {
    Phone phone;
    std::string sid;
    int64_t last = 0;
  };
  struct Ch {
    Phone phone;
    std::string sid;
  };
  bool Same(const Phone& a, const Phone& b) const;
  void Fire(const std::string& sid);

  SubsConfig cfg_;
  std::mutex mu_;
  std::vector<Tx> tx_;
  std::vector<Ch> ch_;
  std::map<std::string, std::shared_ptr<clock::Timer>> timers_;
  bool closed_ = false;
};

}  // namespace quiv::families
