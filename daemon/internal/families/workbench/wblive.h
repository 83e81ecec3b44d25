// The phone's live terminal views: one per phone device and session. A view subscribes to the
// session's output, gathers it for a short window and sends it to the phone as numbered
// "wb.live.out" frames, throttled on the phone's acknowledgements. A phone that falls behind (too much
// buffered, or too many frames unacknowledged) floods: the view drops output until the phone has
// acknowledged everything, then sends one fresh screen ("wb.live.snap") instead of the lost bytes.
// Every text that leaves here (output and screens) goes through the consent's Sanitize first.
//
// Locks: mu_ guards views_ only and is never held while a view's lock is taken or a callback runs.
// A view's mu guards its fields and is held only for field reads and writes; its send_mu keeps the
// view's frames (the open answer, output, the recovery screen) in the order they are numbered and is
// taken before mu, never the other way round. Feeding output takes only mu, so the session's output
// reader never waits on a phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/consent/consent.h"

namespace quiv::families {

using Phone = std::shared_ptr<consent::ConsentPhone>;

inline constexpr size_t kLiveChunk = 40960;      // raw bytes of one "wb.live.out"
inline constexpr size_t kLiveBuffer = 1048576;   // more buffered than this floods
inline constexpr uint64_t kLiveInFlight = 64;    // frames unacknowledged before a flood
inline constexpr size_t kLiveScreenCap = 49152;  // bytes of a screen sent to a phone
inline constexpr std::chrono::milliseconds kLiveCoalesce{25};

// The fields of a live request the views read.
struct LiveReq {
  std::string id;
  std::string sid;
  int64_t upto = 0;
  bool on = false;
  int64_t cols = 0;
  int64_t rows = 0;
};

struct LiveConfig {
  // The flush timers' clock.
  std::shared_ptr<clock::Clock> clock;
  // Whether the session exists and is neither ended nor crashed.
  std::function<bool(const std::string& sid)> open_ok;
  // The session's output; gives the function that ends the subscription.
  std::function<base::Result<std::function<void()>>(const std::string& sid,
                                                    std::function<void(std::string_view)> fn)>
      subscribe;
  std::function<base::Result<std::pair<int, int>>(const std::string& sid)> pane_size;
  // The visible screen with its colour sequences.
  std::function<base::Result<std::string>(const std::string& sid)> screen;
  std::function<base::Status(const std::string& sid, int cols, int rows)> resize;
  // The consent's read gate for a phone, without counting as the phone's activity; true admits.
  std::function<bool(const Phone& phone)> read_gate;
  // One frame to the phone; a frame that cannot go is dropped.
  std::function<void(const Phone& phone, const nlohmann::json& frame)> send;
  // The answers: a wb.reply success with the result, or a failure with the code.
  std::function<void(const Phone& phone, const std::string& id, const nlohmann::json& result)> reply;
  std::function<void(const Phone& phone, const std::string& id, const std::string& code)> fail;
  // Whether two phone values are one channel; unset: the same object.
  std::function<bool(const Phone& a, const Phone& b)> same;
  // Terminal text made safe to leave the laptop; unset: the consent's Sanitize.
  std::function<std::string(std::string_view text)> sanitize;
};

// A screen cut for a phone: at most kLiveScreenCap bytes from its end, starting after the first line
// feed of that tail (unless it is the tail's last byte), with every byte that is not valid UTF-8
// dropped. A screen within the cap is unchanged.
std::string LiveScreenCut(std::string text);

class PhoneLives : public std::enable_shared_from_this<PhoneLives> {
 public:
  explicit PhoneLives(LiveConfig cfg);

  // "wb.live.open" (resync false) and "wb.live.resync" (true); always answers.
  void Open(const Phone& phone, const LiveReq& req, bool resync);
  // "wb.live.ack"; never answers.
  void Ack(const Phone& phone, const LiveReq& req);
  // "wb.live.wheel", "wb.live.resize" and "wb.live.close"; each always answers.
  void Wheel(const Phone& phone, const LiveReq& req);
  void Resize(const Phone& phone, const LiveReq& req);
  void Close(const Phone& phone, const LiveReq& req);

  // Ends every view of the session and tells each ready phone why ("removed", "stopped", "ended",
  // "crashed").
  void EndSession(const std::string& sid, const std::string& reason);
  // Ends the views the channel opened, silently (it detached).
  void DropChannel(const Phone& phone);
  // Ends every view; for the room's shutdown.
  void EndAll();

  // For tests and figures.
  struct Figures {
    uint64_t seq = 0;
    uint64_t acked = 0;
    size_t buffered = 0;
    bool flooded = false;
    bool wheel = false;
  };
  std::optional<Figures> FiguresOf(const std::string& device, const std::string& sid);
  size_t Views();

  struct View;

 private:
  static std::string Key(const Phone& phone, const std::string& sid);
  std::shared_ptr<View> Find(const Phone& phone, const std::string& sid);
  // Removes the view when it is still the one filed under its key, then ends it.
  void Drop(const std::shared_ptr<View>& v);
  void Feed(const std::shared_ptr<View>& v, std::string_view chunk);
  void Flush(const std::shared_ptr<View>& v);
  struct Screen {
    int cols = 0;
    int rows = 0;
    std::string ansi;
  };
  base::Result<Screen> Snap(const std::string& sid);
  bool Same(const Phone& a, const Phone& b) const;
  std::string Clean(std::string_view text) const;

  LiveConfig cfg_;
  std::mutex mu_;  // views_
  std::map<std::string, std::shared_ptr<View>> views_;
};

}  // namespace quiv::families
