// The link's side of the server chat history: every prompt this laptop sends is saved there (held
// while the account key is locked, retried when a save fails), and a page of chat history merges the
// server's turns with this laptop's record so that each turn shows once, as its richest copy.
#include <algorithm>
#include <set>

#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/gateway/manager.h"
#include "internal/gateway/turn_rec.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxPending = 32;
constexpr std::size_t kMaxPersisted = 256;
constexpr std::size_t kMaxAlias = 200;
constexpr Duration kSaveBound = 20s;
constexpr Duration kNear = 300s;
constexpr std::string_view kSrv = "srv_";

Time TimeOf(const std::string& s) {
  auto t = base::ParseRFC3339(s);
  return t ? *t : Time{};
}

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

bool IsSrv(const std::string& id) { return id.rfind(kSrv, 0) == 0; }

}  // namespace

void Manager::SetPast(std::shared_ptr<Past> past) {
  std::lock_guard l(mu_);
  past_ = std::move(past);
}

std::shared_ptr<Past> Manager::PastSource() {
  std::lock_guard l(mu_);
  return past_;
}

// ---- saving prompts -------------------------------------------------------------------------------

void Manager::PersistThought(const std::string& id, const std::string& text) {
  auto past = PastSource();
  if (!past || !past->Keyed() || base::TrimSpace(text).empty()) return;
  std::string atom = past->AtomID();
  if (atom.empty()) return;
  PendingThought p{id, text, atom, 0};
  {
    std::lock_guard l(mu_);
    p.epoch = persist_epoch_;
  }
  if (past->Unlocked()) {
    SaveAsync({std::move(p)});
  } else {
    HoldThought(std::move(p));
  }
}

void Manager::HoldThought(PendingThought p) {
  int dropped = 0;
  {
    std::lock_guard l(mu_);
    if (p.epoch != persist_epoch_) return;
    pending_.push_back(std::move(p));
    while (pending_.size() > kMaxPending) {
      pending_.pop_front();
      ++dropped;
    }
  }
  if (dropped > 0)
    Log("warn", "the key stayed locked; the oldest quivlets will not reach the phone's history", "dropped",
        dropped);
}

void Manager::FlushQuivlets() {
  auto past = PastSource();
  if (!past || !past->Unlocked()) return;
  std::deque<PendingThought> held;
  {
    std::lock_guard l(mu_);
    held.swap(pending_);
  }
  if (held.empty()) return;
  SaveAsync(std::vector<PendingThought>(held.begin(), held.end()));
}

// One task saves the prompts one after another, each with its own retries.
void Manager::SaveAsync(std::vector<PendingThought> ps) {
  {
    std::lock_guard l(mu_);
    ++ctx_tasks_;
  }
  auto done = [this] {
    std::lock_guard l(mu_);
    --ctx_tasks_;
    cv_.notify_all();
  };
  clock::PostOrElse(
      *cfg_.executor,
      [this, ps = std::move(ps), done]() mutable {
        for (auto& p : ps) SaveThought(std::move(p), 0);
        done();
      },
      done);
}

void Manager::SaveThought(PendingThought p, int attempt) {
  auto past = PastSource();
  {
    std::lock_guard l(mu_);
    if (p.epoch != persist_epoch_) return;
  }
  if (!past || past->AtomID() != p.atom) return;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto bound = cfg_.mono->AfterFunc(kSaveBound, [ctx] { ctx.Cancel(); });
  auto saved = past->Save(ctx, p.id, p.text);
  bound->Stop();
  if (!saved) {
    if (!past->Unlocked()) return HoldThought(std::move(p));
    Duration retry = cfg_.timing.thought_retry;
    if (retry <= Duration{0} || attempt > 2) {
      return Log("warn", "a thought did not reach the server; this laptop keeps the turn", "attempts",
                 attempt + 1);
    }
    Duration wait = retry;
    for (int i = 0; i < attempt; ++i) wait *= 5;
    std::weak_ptr<Manager> self = weak_from_this();
    cfg_.clock->AfterFunc(wait, [self, p = std::move(p), attempt]() mutable {
      if (auto m = self.lock()) m->SaveThought(std::move(p), attempt + 1);
    });
    return;
  }
  std::lock_guard l(mu_);
  if (p.epoch != persist_epoch_) return;
  if (persisted_.emplace(p.id, *saved).second) persist_fifo_.push_back(p.id);
  while (persist_fifo_.size() > kMaxPersisted) {
    persisted_.erase(persist_fifo_.front());
    persist_fifo_.pop_front();
  }
}

// ---- the merged page ------------------------------------------------------------------------------

std::pair<std::vector<Turn>, bool> Manager::HistoryCtx(const base::Context& ctx, int limit,
                                                       const std::string& before) {
  auto past = PastSource();
  if (!past || !past->Keyed()) return History(limit, before);
  if (!past->Unlocked()) return {{}, false};
  int size = limit >= 1 && limit <= 100 ? limit : 50;
  std::string cursor;
  if (IsSrv(before)) {
    cursor = before.substr(kSrv.size());
  } else if (!before.empty()) {
    bool found;
    {
      std::lock_guard l(mu_);
      auto it = persisted_.find(before);
      found = it != persisted_.end();
      if (found) cursor = it->second;
    }
    if (!found) return History(size, before);
  }
  auto page = past->Page(ctx, size, cursor);
  if (!page) {
    Log("warn", "the server's history could not be read; showing this laptop's own", "reason",
        page.error().Text());
    return History(size, before);
  }
  std::vector<Turn> local;
  std::map<std::string, std::string> inverted;
  std::optional<Time> page_from;
  std::set<std::string> live;
  {
    std::lock_guard l(mu_);
    local.assign(history_.begin(), history_.end());
    for (const auto& [lid, sid] : persisted_) inverted[sid] = lid;
    page_from = page_from_;
    if (turn_) live.insert(turn_->id);
    for (const auto& t : queue_) live.insert(t->id);
  }
  bool more = page->more;
  std::vector<Turn> server;
  for (auto& t : page->turns) {
    if (page_from && TimeOf(t.started_at) < *page_from) {
      more = false;
      continue;
    }
    server.push_back(std::move(t));
  }
  struct Entry {
    Turn turn;
    Time sort;
  };
  std::vector<Entry> out;
  std::vector<bool> used(local.size(), false);
  auto local_index = [&](const std::string& id) -> int {
    for (std::size_t i = 0; i < local.size(); ++i) {
      if (local[i].turn_id == id) return static_cast<int>(i);
    }
    return -1;
  };
  for (const auto& st : server) {
    std::string sid = IsSrv(st.turn_id) ? st.turn_id.substr(kSrv.size()) : st.turn_id;
    if (auto it = inverted.find(sid); it != inverted.end()) {
      int i = local_index(it->second);
      if (i >= 0) {
        out.push_back({local[i], TimeOf(st.started_at)});
        used[i] = true;
      } else if (live.count(it->second) == 0) {
        out.push_back({st, TimeOf(st.started_at)});
      }
      continue;
    }
    int match = -1;
    if (st.user_text && !Trimmed(st.reply_text).empty()) {
      for (std::size_t i = 0; i < local.size(); ++i) {
        const Turn& lt = local[i];
        if (!used[i] && lt.origin == "node" && lt.user_text && *lt.user_text == *st.user_text &&
            Trimmed(lt.reply_text) == Trimmed(st.reply_text)) {
          match = static_cast<int>(i);
          break;
        }
      }
    }
    if (match >= 0) {
      out.push_back({local[match], TimeOf(st.started_at)});
      used[match] = true;
    } else {
      out.push_back({st, TimeOf(st.started_at)});
    }
  }
  if (before.empty()) {
    std::set<std::string> echoes;
    for (const auto& st : server) {
      if (auto r = Trimmed(st.reply_text); !r.empty()) echoes.insert(r);
    }
    Time oldest = server.empty() ? Time{} : TimeOf(server.front().started_at);
    std::set<std::string> saved;
    {
      std::lock_guard l(mu_);
      for (const auto& [lid, _] : persisted_) saved.insert(lid);
    }
    for (std::size_t i = 0; i < local.size(); ++i) {
      const Turn& lt = local[i];
      if (used[i] || saved.count(lt.turn_id) > 0) continue;
      if (lt.origin == "elsewhere" && !Trimmed(lt.reply_text).empty() &&
          echoes.count(Trimmed(lt.reply_text)) > 0)
        continue;
      if (more && TimeOf(lt.started_at) < oldest) continue;
      out.push_back({lt, TimeOf(lt.started_at)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.sort < b.sort; });
  if (out.size() > static_cast<std::size_t>(size)) {
    out.erase(out.begin(), out.end() - size);
    more = true;
  }
  std::vector<Turn> result;
  result.reserve(out.size());
  for (auto& e : out) result.push_back(std::move(e.turn));
  CarryForeign(result, local);
  return {std::move(result), more};
}

void Manager::CarryForeign(std::vector<Turn>& result, const std::vector<Turn>& local) {
  auto near = [](const Turn& a, const Turn& b) {
    Duration d = TimeOf(a.started_at) - TimeOf(b.started_at);
    return d <= kNear && d >= -kNear;
  };
  auto matches = [&](const Turn& srv, const Turn& lt) {
    return lt.origin == "elsewhere" && !IsSrv(lt.turn_id) &&
           Trimmed(lt.reply_text) == Trimmed(srv.reply_text) && near(srv, lt);
  };
  auto is_server = [](const Turn& t) {
    return IsSrv(t.turn_id) && t.origin == "elsewhere" && !Trimmed(t.reply_text).empty();
  };
  for (auto& srv : result) {
    if (!is_server(srv)) continue;
    const Turn* pair = nullptr;
    int count = 0;
    for (const auto& lt : local) {
      if (matches(srv, lt)) {
        pair = &lt;
        ++count;
      }
    }
    if (count != 1) pair = nullptr;
    if (pair) {
      int back = 0;
      for (const auto& other : result) {
        if (is_server(other) && matches(other, *pair)) ++back;
      }
      if (back != 1) pair = nullptr;
    }
    // The server copy of a turn seen here opens the local turn's card addresses.
    const bool rows = pair && pair->cards && !pair->cards->empty();
    {
      std::lock_guard l(mu_);
      const bool keep = rows && HeldLocked(pair->turn_id);
      auto a = alias_.find(srv.turn_id);
      if (a != alias_.end() && !(keep && a->second == pair->turn_id)) {
        alias_.erase(a);
        alias_fifo_.erase(std::remove(alias_fifo_.begin(), alias_fifo_.end(), srv.turn_id),
                          alias_fifo_.end());
      }
      if (keep && alias_.emplace(srv.turn_id, pair->turn_id).second) {
        alias_fifo_.push_back(srv.turn_id);
        while (alias_fifo_.size() > kMaxAlias) {
          alias_.erase(alias_fifo_.front());
          alias_fifo_.pop_front();
        }
      }
    }
    if (!pair) continue;
    if (pair->cards) srv.cards = pair->cards;
    if (!pair->thinking.empty()) srv.thinking = pair->thinking;
    if (!pair->tools.empty()) srv.tools = pair->tools;
  }
}

}  // namespace quiv::gateway
