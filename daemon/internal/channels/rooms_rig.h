// The rig of the room list and history tests: an engine over a scripted multi-room REST client, a
// real key holder, real room keys boxed by a member, a manual clock and a real pool of workers (the
// list waits on its own task for side reads that run on the executor, so they need workers of their
// own; every limit is still a span of the manual clock, moved by the test or by a scripted reply).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/channels/channels_fakes.h"
#include "internal/channels/engine.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"
#include "internal/logring/ring.h"

namespace quiv::channels::testutil {

class RoomsREST : public FakeREST {
 public:
  struct Asked {
    std::string room, mode, cursor;
    int limit = 0;
  };
  using Counts = std::map<std::string, int64_t>;
  using Ids = std::vector<std::string>;

  // Set before the engine runs; read under `mu` by the replies.
  std::vector<Room> rooms;
  std::optional<base::Error> rooms_error;
  std::map<std::string, dm::HistPage> pages;  // room -> its page; absent: an empty page
  std::optional<base::Error> history_error;
  std::function<base::Result<Counts>(const base::Context&)> unread;  // none: no counts
  std::function<base::Result<Ids>(const base::Context&)> mutes;      // none: nothing muted
  std::function<void(const std::string& room)> on_history;           // runs before a page is given
  std::optional<base::Error> mute_error;
  std::map<std::string, dm::Tally> tallies;

  // What the engine asked.
  std::vector<Asked> asked;
  std::vector<std::pair<std::string, bool>> mute_calls;
  std::vector<std::string> polled;

  base::Result<std::vector<Room>> Channels(const base::Context&) override {
    Count("channels");
    std::lock_guard l(mu);
    if (rooms_error) return base::Fail(*rooms_error);
    return rooms;
  }
  base::Result<Counts> Unread(const base::Context& ctx) override { return Scripted("unread", unread, ctx); }
  base::Result<Ids> ChannelMutes(const base::Context& ctx) override { return Scripted("mutes", mutes, ctx); }
  base::Result<dm::HistPage> History(const base::Context&, const std::string& room, const std::string& mode,
                                     const std::string& cursor, int limit) override {
    Count("history");
    Count("history:" + room);
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(mu);
      asked.push_back({room, mode, cursor, limit});
      hook = on_history;
    }
    if (hook) hook(room);
    std::lock_guard l(mu);
    if (history_error) return base::Fail(*history_error);
    auto it = pages.find(room);
    return it == pages.end() ? dm::HistPage{} : it->second;
  }
  base::Status SetChannelMute(const base::Context&, const std::string& room, bool muted) override {
    std::lock_guard l(mu);
    mute_calls.emplace_back(room, muted);
    if (mute_error) return base::Fail(*mute_error);
    return {};
  }
  base::Result<dm::Tally> Poll(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    polled.push_back(id);
    auto it = tallies.find(id);
    if (it == tallies.end()) return base::Fail(dm::kErrNotFound);
    return it->second;
  }

 private:
  // The scripted answer, run outside the lock (it may call back into the engine); none: empty.
  template <class T>
  base::Result<T> Scripted(const std::string& what,
                           const std::function<base::Result<T>(const base::Context&)>& fn,
                           const base::Context& ctx) {
    Count(what);
    std::function<base::Result<T>(const base::Context&)> f;
    {
      std::lock_guard l(mu);
      f = fn;
    }
    return f ? f(ctx) : T{};
  }
};

struct RoomsRig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> pool = std::make_shared<clock::PoolExecutor>();
  dm::testutil::Pair user = dm::testutil::NewPair('u');
  std::shared_ptr<keys::MemoryHolder> holder = dm::testutil::HolderWith(user.priv, 42);
  std::shared_ptr<RoomsREST> rest = std::make_shared<RoomsREST>();
  std::shared_ptr<logring::RingLogger> log = std::make_shared<logring::RingLogger>(clk, logring::Writer{});
  KeyMember member;
  std::shared_ptr<Engine> eng;

  RoomsRig() {
    rest->own_pub = keys::EncodeB64(user.pub);
    Config c;
    c.clock = clk;
    c.executor = pool;
    c.log = log;
    c.holder = holder;
    c.rest = rest;
    c.self = [] { return std::optional<dm::SelfInfo>(dm::SelfInfo{"42", "Me"}); };
    // A picture link has a version word unless it says it has none.
    c.avatar_v = [](const std::string& link) { return link == "refused" ? "" : V(link); };
    c.jitter_random = [] { return 0.5; };
    eng = Engine::New(c);
    eng->KeyChanged();
  }
  ~RoomsRig() {
    eng->Stop();
    pool->Drain();
  }

  // The version word of a picture link, as the avatar engine writes one: 16 hex digits.
  static std::string V(const std::string& link) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(link));
    return buf;
  }
  static std::string Key(int epoch) { return std::string(32, static_cast<char>('a' + epoch)); }
  // The server hands the user the wrap of `epoch`.
  void Give(const std::string& room, int epoch) {
    rest->SetWrap(room, member.WrapOf(Key(epoch), epoch, user.pub));
  }
  // A wrap fetched and its key held.
  bool Hold(const std::string& room, int epoch) {
    Give(room, epoch);
    return eng->FetchWrap(base::Context(), room, true, Duration::zero()) && eng->HaveEpoch(room, epoch);
  }
  // A history row sealed under `epoch` (0: a plain row, not sealed).
  static dm::Row Row(const std::string& id, int epoch, const std::string& text,
                     const std::string& sender = "7", const std::string& type = "text") {
    dm::Row r;
    r.message_id = id;
    r.sender_id = sender;
    r.message_type = type;
    // Ids are numbers here: message n was written n seconds into 2026, in milliseconds.
    r.timestamp = std::to_string((1767225600 + std::stoll(id)) * 1000);
    if (epoch > 0) {
      auto [content, iv] = SealRoom(text, Key(epoch));
      r.message = content;
      r.iv = iv;
      r.enc_version = epoch;
      r.is_encrypted = true;
    } else {
      r.message = text;
    }
    return r;
  }
  void Page(const std::string& room, std::vector<dm::Row> rows, bool more = false) {
    std::lock_guard l(rest->mu);
    dm::HistPage p;
    p.rows = std::move(rows);
    p.has_more = more;
    rest->pages[room] = std::move(p);
  }
  static Room MakeRoom(const std::string& id, int64_t last_ms, std::vector<Member> members = {}) {
    Room r;
    r.id = id;
    r.name = "room " + id;
    r.last_ms = last_ms;
    r.members = std::move(members);
    return r;
  }
  void Rooms(std::vector<Room> rooms) {
    std::lock_guard l(rest->mu);
    rest->rooms = std::move(rooms);
  }
  std::vector<RoomsREST::Asked> Asked() {
    std::lock_guard l(rest->mu);
    return rest->asked;
  }
  std::vector<logring::LogLine> Warnings() { return log->Tail(500, "warn"); }
};

}  // namespace quiv::channels::testutil
