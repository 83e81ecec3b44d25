// The room list, a room's mute switch and its member list. The list is the service's room list with
// the service's unread counts and mute list read beside it (each given 1.5 s), and what the engine
// holds; while the user looks at it, the newest rows of rooms the engine holds nothing readable of
// are read in the background (2.5 s in all) so previews and keys are ready when a room opens.
// Every limit is a span of the injected clock and every side read a task of the injected executor.
#include <algorithm>
#include <condition_variable>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/channels/engine.h"
#include "internal/dm/kinds.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::channels {

namespace {

constexpr Duration kSideLimit = std::chrono::milliseconds(1500);
constexpr Duration kColdLimit = std::chrono::milliseconds(2500);
constexpr size_t kColdAtOnce = 4;
constexpr int kColdRows = 5;
constexpr size_t kColdBudget = 26;
constexpr size_t kMaxFromName = 80;

// Tasks posted to an executor and waited for. A task counts as finished when its ticket goes,
// whether it ran or the executor dropped it unrun, so no wait outlives its tasks.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;

  struct Ticket {
    std::shared_ptr<Tasks> t;
    ~Ticket() {
      {
        std::lock_guard l(t->mu);
        --t->running;
      }
      t->cv.notify_all();
    }
  };
  static std::shared_ptr<Ticket> Take(const std::shared_ptr<Tasks>& t) {
    std::lock_guard l(t->mu);
    ++t->running;
    return std::shared_ptr<Ticket>(new Ticket{t});
  }
};

// Waits until `done` holds (read under the tasks' lock) or ctx ends; false once ctx has ended, even
// when `done` holds too, so nothing new starts after the end. The cancel callback keeps the tasks
// alive, since it may still run after the wait has returned.
template <class Pred>
bool WaitFor(const std::shared_ptr<Tasks>& t, const base::Context& ctx, Pred done) {
  auto reg = ctx.OnCancel([t] {
    std::lock_guard l(t->mu);
    t->cv.notify_all();
  });
  std::unique_lock l(t->mu);
  for (;;) {
    if (ctx.Done()) return false;
    if (done()) return true;
    if (auto dl = ctx.Deadline())
      t->cv.wait_until(l, *dl);
    else
      t->cv.wait(l);
  }
}

// One side read's answer, taken only while its scope lasts.
template <class T>
struct Slot : Tasks {
  std::optional<base::Result<T>> answer;
};

template <class T, class Read>
void ReadBeside(clock::Executor& ex, const std::shared_ptr<Slot<T>>& slot, const base::Context& side,
                Read read) {
  auto ticket = Tasks::Take(slot);
  ex.Post([slot, side, read = std::move(read), ticket] {
    auto r = read(side);
    {
      std::lock_guard l(slot->mu);
      if (!side.Done()) slot->answer = std::move(r);
    }
    slot->cv.notify_all();
  });
}

template <class T>
std::optional<T> Await(const std::shared_ptr<Slot<T>>& slot, const base::Context& side) {
  Slot<T>& s = *slot;
  WaitFor(slot, side, [&] { return s.answer.has_value() || s.running == 0; });
  std::lock_guard l(s.mu);
  if (!s.answer || !*s.answer) return std::nullopt;
  return std::move(**s.answer);
}

// A scope that the injected clock ends after `d`, and the timer that ends it.
struct Bounded {
  base::Context ctx;
  std::shared_ptr<clock::Timer> timer;
  ~Bounded() {
    if (timer) timer->Stop();
    ctx.Cancel();
  }
};
std::unique_ptr<Bounded> Bound(clock::Clock& clk, const base::Context& parent, Duration d) {
  auto b = std::make_unique<Bounded>();
  b->ctx = base::Context::WithCancel(parent);
  b->timer = clk.AfterFunc(d, [c = b->ctx] { c.Cancel(); });
  return b;
}

bool NotHuman(const Member& m) { return m.id.empty() || m.id == "1" || dm::Lower(m.role) == "ai"; }

}  // namespace

base::Result<std::vector<Room>> Engine::LoadRooms(const base::Context& ctx) {
  if (!cfg_.rest) return base::Fail(dm::kErrRefused);
  auto rooms = cfg_.rest->Channels(ctx);
  if (!rooms) return base::Fail(rooms.error());
  {
    std::lock_guard l(mu_);
    for (const auto& r : *rooms) rooms_[r.id] = r;
  }
  for (const auto& r : *rooms) RememberMembers(r.members);
  return rooms;
}

base::Result<nodeapi::ChannelsListResult> Engine::List(const base::Context& ctx) {
  if (auto e = KeyErr()) return base::Fail(*e);
  uint64_t wipes;
  {
    std::lock_guard l(mu_);
    wipes = wipes_;
  }
  auto side = Bound(*clock_, ctx, kSideLimit);
  auto unread = std::make_shared<Slot<std::map<std::string, int64_t>>>();
  auto mutes = std::make_shared<Slot<std::vector<std::string>>>();
  if (auto rest = cfg_.rest) {
    ReadBeside(*exec_, unread, side->ctx, [rest](const base::Context& c) { return rest->Unread(c); });
    ReadBeside(*exec_, mutes, side->ctx, [rest](const base::Context& c) { return rest->ChannelMutes(c); });
  }
  auto rooms = LoadRooms(ctx);
  if (!rooms) return base::Fail(dm::RestErr(rooms.error()));
  auto counts = Await(unread, side->ctx);
  auto muted = Await(mutes, side->ctx);
  {
    std::lock_guard l(mu_);
    if (muted && wipes_ == wipes) muted_ = std::set<std::string>(muted->begin(), muted->end());
    SyncLocked();
    if (counts && wipes_ == wipes) unread_ = std::move(*counts);
  }
  DrainDropped();
  std::stable_sort(rooms->begin(), rooms->end(),
                   [](const Room& a, const Room& b) { return a.last_ms > b.last_ms; });
  ReadColdRooms(ctx, *rooms);
  nodeapi::ChannelsListResult out;
  out.channels.reserve(rooms->size());
  for (const auto& r : *rooms) out.channels.push_back(ThreadOf(r));
  // No paging field: the newest rooms that fit the reply line are kept.
  if (size_t n = dm::FitCount(out.channels, true); n < out.channels.size()) {
    Logf("warn", "the room list was cut to fit the reply line", "kept", n, "dropped",
         out.channels.size() - n);
    out.channels.resize(n);
  }
  return out;
}

void Engine::ReadColdRooms(const base::Context& ctx, const std::vector<Room>& rooms) {
  auto self = Self();
  if (!self) return;
  const Time now = clock_->Now();
  std::vector<const Room*> picked;
  uint64_t wipes;
  {
    std::lock_guard l(mu_);
    wipes = wipes_;
    int64_t budget = static_cast<int64_t>(kColdBudget) - static_cast<int64_t>(threads_.size());
    for (const auto& r : rooms) {
      auto rec = cold_read_.find(r.id);
      auto t = threads_.find(r.id);
      if (t != threads_.end() && !t->second.msgs.empty()) {
        if (t->second.msgs.back().decrypt == "ok") continue;
        if (rec != cold_read_.end() && now - rec->second.at < timing_.refetch_min) continue;
        picked.push_back(&r);
      } else {
        if (rec != cold_read_.end() && rec->second.empty && rec->second.last_ms == r.last_ms) continue;
        if (budget <= 0) continue;
        --budget;
        picked.push_back(&r);
      }
    }
  }
  if (picked.empty() || !cfg_.rest) return;
  auto cold = Bound(*clock_, ctx, kColdLimit);
  auto tasks = std::make_shared<Tasks>();
  for (const Room* r : picked) {
    if (!WaitFor(tasks, cold->ctx, [&] { return tasks->running < kColdAtOnce; })) break;
    auto ticket = Tasks::Take(tasks);
    // The list waits below for every read it started, so the engine outlives them.
    exec_->Post([this, c = cold->ctx, room = r->id, last_ms = r->last_ms, self = *self, now, wipes, ticket] {
      auto page = cfg_.rest->History(c, room, "recent", "", kColdRows);
      if (!page || c.Done()) return;
      OpenRowsAsk(c, self.atom, self.name, room, page->rows, false, true);
      std::lock_guard l(mu_);
      if (wipes_ == wipes) cold_read_[room] = ColdRec{now, last_ms, page->rows.empty()};
    });
  }
  WaitFor(tasks, base::Context(), [&] { return tasks->running == 0; });
}

bool Engine::IsMuted(const std::string& room) {
  std::lock_guard l(mu_);
  return muted_ && muted_->count(room);
}

std::vector<nodeapi::Peer> Engine::FacesOf(const Room& room, const std::string& own) {
  std::vector<nodeapi::Peer> with, without;
  std::set<std::string> taken;
  for (const auto& m : room.members) {
    if (NotHuman(m) || m.id == own || !taken.insert(m.id).second) continue;
    nodeapi::Peer p;
    p.atom_id = m.id;
    p.name = m.name.empty() ? PersonName(m.id, "") : dm::Clean(m.name, dm::kMaxName);
    if (!m.avatar.empty() && cfg_.avatar_v)
      if (std::string v = cfg_.avatar_v(m.avatar); !v.empty()) p.avatar_v = v;
    (p.avatar_v ? with : without).push_back(std::move(p));
  }
  with.insert(with.end(), without.begin(), without.end());
  if (with.size() > 4) with.resize(4);
  return with;
}

nodeapi::ChatThread Engine::ThreadOf(const Room& room) {
  auto self = Self();
  const std::string own = self ? self->atom : "";
  nodeapi::ChatThread t;
  t.thread_id = room.id;
  t.scope = "channel";
  std::optional<nodeapi::ChatMessage> last;
  {
    std::lock_guard l(mu_);
    t.muted = muted_ && muted_->count(room.id);
    if (unread_)
      if (auto it = unread_->find(room.id); it != unread_->end()) t.unread = it->second;
    if (auto it = threads_.find(room.id); it != threads_.end() && !it->second.msgs.empty()) {
      const auto& m = it->second.msgs.back();
      if (!m.deleted.value_or(false) && !unnamed_.count(m.message_id) && m.decrypt == "ok" &&
          m.kind != "system")
        last = m;
    }
  }
  nodeapi::ChatThreadChannel ch;
  ch.name = room.name;
  std::set<std::string> humans;
  for (const auto& m : room.members)
    if (!NotHuman(m)) humans.insert(m.id);
  ch.members = std::max<int64_t>(1, static_cast<int64_t>(humans.size()));
  ch.epoch = TopEpoch(room.id);
  if (!room.portrait.empty() && cfg_.avatar_v)
    if (std::string v = cfg_.avatar_v(room.portrait); !v.empty()) ch.avatar_v = v;
  ch.faces = FacesOf(room, own);
  t.channel = std::move(ch);
  if (room.last_ms > 0) t.last_at = dm::Ts(base::FromUnixMillis(room.last_ms));
  if (!last) return t;
  const std::string kind = last->kind.str();
  std::string preview;
  if (kind == "text" && last->text) {
    preview = dm::OneLine(*last->text, 80);
  } else if (kind == "poll" && last->poll) {
    preview = dm::OneLine("📊 " + last->poll->question, 80);
  } else if (kind == "share") {
    if (auto sp = dm::SharePreview(last->share)) {
      preview = dm::Clean(sp->first, dm::kMaxPreview);
      t.preview_share = sp->second;
    }
  }
  if (!preview.empty()) t.preview = preview;
  if (last->from_me) {
    t.preview_mine = true;
  } else if (std::string from = base::CutRunes(base::TrimSpace(last->from.name), kMaxFromName);
             !from.empty()) {
    t.preview_from = from;
  }
  if (dm::PreviewKind(kind)) t.preview_kind = kind;
  if (kind == "call" && last->call) t.preview_call = *last->call;
  if ((kind == "image" || kind == "video") && last->media.size() >= 2)
    t.preview_count = static_cast<int64_t>(std::min<size_t>(last->media.size(), 32));
  return t;
}

base::Result<nodeapi::ChannelsThreadSetResult> Engine::ThreadSet(const base::Context& ctx,
                                                                 const nodeapi::ChannelsThreadSetParams& p) {
  const std::string id = p.thread_id;
  if (id.empty()) return base::Fail(rpc::MakeInvalidParams("thread_id is required").ToBase());
  std::optional<Room> room;
  {
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(id); it != rooms_.end()) room = it->second;
  }
  if (!room) {
    auto rooms = LoadRooms(ctx);
    if (!rooms) return base::Fail(dm::RestErr(rooms.error()));
    for (const auto& r : *rooms)
      if (r.id == id) room = r;
  }
  if (!room) return base::Fail(RoomErr(dm::kErrRefused));
  if (!cfg_.rest) return base::Fail(RoomErr(dm::kErrRefused));
  if (auto s = cfg_.rest->SetChannelMute(ctx, id, p.muted); !s) return base::Fail(RoomErr(s.error()));
  {
    std::lock_guard l(mu_);
    if (!muted_) muted_.emplace();
    if (p.muted)
      muted_->insert(id);
    else
      muted_->erase(id);
  }
  return nodeapi::ChannelsThreadSetResult{ThreadOf(*room)};
}

base::Result<nodeapi::ChannelsMembersResult> Engine::Members(const base::Context& ctx,
                                                             const nodeapi::ChannelsMembersParams& p) {
  const std::string room = p.channel_id;
  if (room.empty()) return base::Fail(rpc::MakeInvalidParams("channel_id is required").ToBase());
  if (!cfg_.rest) return base::Fail(RoomErr(dm::kErrRefused));
  auto members = cfg_.rest->Members(ctx, room);
  if (!members) return base::Fail(RoomErr(members.error()));
  RememberMembers(*members);
  nodeapi::ChannelsMembersResult out;
  out.epoch = TopEpoch(room);
  std::set<std::string> listed;
  for (const auto& m : *members) {
    if (NotHuman(m) || !listed.insert(m.id).second) continue;
    nodeapi::Peer peer;
    peer.atom_id = m.id;
    peer.name = m.name.empty() ? PersonName(m.id, "") : dm::Clean(m.name, dm::kMaxName);
    if (peer.name.empty()) peer.name = "Atom " + m.id;
    if (!m.avatar.empty() && cfg_.avatar_v)
      if (std::string v = cfg_.avatar_v(m.avatar); !v.empty()) peer.avatar_v = v;
    out.members.push_back(std::move(peer));
  }
  // No paging field: the first members that fit the reply line are kept.
  if (size_t n = dm::FitCount(out.members, true); n < out.members.size()) {
    Logf("warn", "a room's member list was cut to fit the reply line", "kept", n, "dropped",
         out.members.size() - n);
    out.members.resize(n);
  }
  return out;
}

}  // namespace quiv::channels
