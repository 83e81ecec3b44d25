// The link's side of the chat history: the memory history, the saved prompts (every prompt this
// laptop sends is saved to the server, held while the account key is locked, retried when a save
// fails), and a page of chat history that merges the server's turns with this laptop's record so that
// each turn shows once, as its richest copy.
#include <algorithm>
#include <set>

#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/gateway/cards.h"
#include "internal/gateway/history.h"
#include "internal/gateway/manager.h"
#include "internal/gateway/prompts.h"
#include "internal/gateway/turn_rec.h"
#include "internal/gateway/turns.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

// A page of the server's history holds at most this many turns.
constexpr int kMaxServerPage = 100;
// Another device's turn and the server's copy of it start within this of each other.
constexpr Duration kNear = 300s;
// Marks a turn id as the server's. It is cut off before an id is used as a cursor or looked up
// among saved prompts.
constexpr std::string_view kSrv = "srv_";

// Unreadable times become the zero time, so such a turn sorts to the front and counts as older
// than any new chat mark.
Time TimeOf(const std::string& s) {
  auto t = base::ParseRFC3339(s);
  return t ? *t : Time{};
}

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

bool IsSrv(const std::string& id) { return id.rfind(kSrv, 0) == 0; }

}  // namespace

// ---- the memory history ---------------------------------------------------------------------------

namespace detail {

// Turns are appended, so the front is the oldest and is what goes once there are more than
// kMaxHistory.
void TurnHistory::Add(Turn t) {
  std::lock_guard l(mu_);
  turns_.push_back(std::move(t));
  while (turns_.size() > kMaxHistory) turns_.pop_front();
}

// Returns up to n turns that end just before the given one, oldest first, and whether older ones
// remain. With 10 turns and a limit of 3, end is 10 and begin 7, so turns 7 to 9 come back with
// true. An id that isn't found leaves end at the size and gives the newest page.
std::pair<std::vector<Turn>, bool> TurnHistory::Page(int limit, const std::string& before) {
  std::lock_guard l(mu_);
  // A limit out of range falls back to the standard page size; it is not clamped to the nearest
  // bound.
  std::size_t n = limit >= 1 && static_cast<std::size_t>(limit) <= kMaxHistory
                      ? static_cast<std::size_t>(limit)
                      : kPageSize;
  std::size_t end = turns_.size();
  if (!before.empty()) {
    for (std::size_t i = 0; i < turns_.size(); ++i) {
      if (turns_[i].turn_id == before) {
        end = i;
        break;
      }
    }
  }
  std::size_t begin = end > n ? end - n : 0;
  return {std::vector<Turn>(turns_.begin() + static_cast<std::ptrdiff_t>(begin),
                            turns_.begin() + static_cast<std::ptrdiff_t>(end)),
          begin > 0};
}

std::vector<Turn> TurnHistory::All() {
  std::lock_guard l(mu_);
  return {turns_.begin(), turns_.end()};
}

// Besides emptying the memory, this records when the chat began, which HistoryCtx uses to hide
// older server turns. Forget clears that mark as well.
void TurnHistory::NewChat(Time now) {
  std::lock_guard l(mu_);
  turns_.clear();
  page_from_ = now;
}

std::optional<Time> TurnHistory::PageFrom() {
  std::lock_guard l(mu_);
  return page_from_;
}

void TurnHistory::Forget() {
  std::lock_guard l(mu_);
  turns_.clear();
  page_from_.reset();
}

// ---- saving prompts -------------------------------------------------------------------------------

void Prompts::SetPast(std::shared_ptr<Past> past) {
  std::lock_guard l(mu_);
  past_ = std::move(past);
}

std::shared_ptr<Past> Prompts::Source() {
  std::lock_guard l(mu_);
  return past_;
}

std::uint64_t Prompts::Epoch() {
  std::lock_guard l(mu_);
  return epoch_;
}

// Stamps the prompt with the current account id and epoch, so that SaveOne can tell later whether
// either has changed. Nothing is kept without a keyed source, an account id and some visible text.
void Prompts::Save(const std::string& id, const std::string& text) {
  auto past = Source();
  if (!past || !past->Keyed() || base::TrimSpace(text).empty()) return;
  std::string atom = past->AtomID();
  if (atom.empty()) return;
  Pending p{id, text, atom, Epoch()};
  if (past->Unlocked()) {
    SaveAsync({std::move(p)});
  } else {
    Hold(std::move(p));
  }
}

void Prompts::Hold(Pending p) {
  int dropped = 0;
  {
    std::lock_guard l(mu_);
    // Checked under the same lock that Forget takes, so a prompt from before a Forget can't slip
    // back into the queue.
    if (p.epoch != epoch_) return;
    pending_.push_back(std::move(p));
    while (pending_.size() > kMaxPendingPrompts) {
      pending_.pop_front();
      ++dropped;
    }
  }
  if (dropped > 0)
    Log("warn", "the key stayed locked; the oldest quivlets will not reach the phone's history", "dropped",
        dropped);
}

void Prompts::Flush() {
  auto past = Source();
  if (!past || !past->Unlocked()) return;
  std::deque<Pending> held;
  {
    std::lock_guard l(mu_);
    // Taking the whole queue in one swap means that two flushes at once cannot both send the same
    // prompt.
    held.swap(pending_);
  }
  if (held.empty()) return;
  SaveAsync(std::vector<Pending>(held.begin(), held.end()));
}

// One task saves the prompts one after another, each with its own retries.
void Prompts::SaveAsync(std::vector<Pending> ps) {
  // The task uses a bare this, so the object must outlive it. Wait covers these tasks, but not the
  // retry timers SaveOne sets on the clock.
  tasks_.Post(*cfg_.executor, [this, ps = std::move(ps)]() mutable {
    for (auto& p : ps) SaveOne(std::move(p), 0);
  });
}

void Prompts::Wait() { tasks_.Wait(); }

// Makes one try; attempt counts from 0. A failure ends in one of three ways: held again if the key
// is now locked, given up with a warning, or tried again from a timer, so the next prompt in a
// batch is not kept waiting.
void Prompts::SaveOne(Pending p, int attempt) {
  auto past = Source();
  // Repeated on every try, because a Forget or a change of account may have come during the wait.
  if (Epoch() != p.epoch) return;
  if (!past || past->AtomID() != p.atom) return;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancels a save that hangs, which would otherwise block the prompts queued behind it in the
  // same task.
  auto bound = cfg_.mono->AfterFunc(kSaveBound, [ctx] { ctx.Cancel(); });
  auto saved = past->Save(ctx, p.id, p.text);
  bound->Stop();
  if (!saved) {
    if (!past->Unlocked()) return Hold(std::move(p));
    Duration retry = cfg_.retry;
    // Tries run from 0 to kSaveRetries, one more than the constant. A retry delay of zero or less
    // turns retrying off.
    if (retry <= Duration{0} || attempt >= kSaveRetries) {
      return Log("warn", "a thought did not reach the server; this laptop keeps the turn", "attempts",
                 attempt + 1);
    }
    // The delay grows by a fixed factor per failure: with a retry of 2 s and a growth of 3, the
    // waits would be 2, 6 and 18 s.
    Duration wait = retry;
    for (int i = 0; i < attempt; ++i) wait *= kSaveRetryGrowth;
    // A weak pointer lets the object go away while a retry is pending; the timer then does
    // nothing.
    std::weak_ptr<Prompts> self = weak_from_this();
    cfg_.clock->AfterFunc(wait, [self, p = std::move(p), attempt]() mutable {
      if (auto m = self.lock()) m->SaveOne(std::move(p), attempt + 1);
    });
    return;
  }
  std::lock_guard l(mu_);
  // The epoch is compared again because the lock was not held during the server call, and a Forget
  // in that time must not be followed by an old id being recorded.
  if (p.epoch != epoch_) return;
  // Queued only when newly inserted, so the queue and the map hold the same ids and eviction
  // removes exactly one entry. A second save of the same id keeps the first server id.
  if (saved_.emplace(p.id, *saved).second) saved_fifo_.push_back(p.id);
  while (saved_fifo_.size() > kMaxSavedPrompts) {
    saved_.erase(saved_fifo_.front());
    saved_fifo_.pop_front();
  }
}

std::optional<std::string> Prompts::ServerID(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = saved_.find(id);
  if (it == saved_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> Prompts::ByServerID() {
  std::lock_guard l(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [lid, sid] : saved_) out[sid] = lid;
  return out;
}

std::set<std::string> Prompts::Saved() {
  std::lock_guard l(mu_);
  std::set<std::string> out;
  for (const auto& [lid, _] : saved_) out.insert(lid);
  return out;
}

void Prompts::Forget() {
  std::lock_guard l(mu_);
  // Changing the epoch is what stops work already under way: running saves and waiting retries
  // compare their stamp and drop out.
  ++epoch_;
  saved_.clear();
  saved_fifo_.clear();
  pending_.clear();
}

}  // namespace detail

void Manager::SetPast(std::shared_ptr<Past> past) { prompts_->SetPast(std::move(past)); }

std::shared_ptr<Past> Manager::PastSource() { return prompts_->Source(); }

void Manager::PersistThought(const std::string& id, const std::string& text) { prompts_->Save(id, text); }

void Manager::FlushQuivlets() { prompts_->Flush(); }

std::pair<std::vector<Turn>, bool> Manager::History(int limit, const std::string& before) {
  return history_->Page(limit, before);
}

// ---- the merged page ------------------------------------------------------------------------------

std::pair<std::vector<Turn>, bool> Manager::HistoryCtx(const base::Context& ctx, int limit,
                                                       const std::string& before) {
  auto past = PastSource();
  if (!past || !past->Keyed()) return History(limit, before);
  // While the key is locked the page is empty; this laptop's own turns are not shown in its place.
  if (!past->Unlocked()) return {{}, false};
  int size = limit >= 1 && limit <= kMaxServerPage ? limit : detail::kPageSize;
  std::string cursor;
  // The server pages by its own ids. "srv_42" becomes "42", and a local id is translated through
  // the saved prompts. A turn never saved has no place in the server's list, so paging goes on
  // from memory.
  if (IsSrv(before)) {
    cursor = before.substr(kSrv.size());
  } else if (!before.empty()) {
    auto sid = prompts_->ServerID(before);
    if (!sid) return History(size, before);
    cursor = *sid;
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
    // The server has already answered by now, so this lock is not held across the network call.
    // The helpers take their own locks inside it, so they must not call back into the manager
    // while holding theirs.
    std::lock_guard l(mu_);
    local = history_->All();
    inverted = prompts_->ByServerID();
    page_from = history_->PageFrom();
    live = turns_->LiveIDs();
  }
  bool more = page->more;
  std::vector<Turn> server;
  for (auto& t : page->turns) {
    // Turns from before the new chat are hidden, and more is cleared so that nobody is offered
    // pages of them.
    if (page_from && TimeOf(t.started_at) < *page_from) {
      more = false;
      continue;
    }
    server.push_back(std::move(t));
  }
  // The sort time is kept apart from the turn because a local copy takes its server twin's place
  // in time, not its own.
  struct Entry {
    Turn turn;
    Time sort;
  };
  std::vector<Entry> out;
  // Marks local turns already placed, so they are neither matched to a second server turn by text
  // nor added again at the end.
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
      // The prompt was saved from here, so the local copy is preferred. If it isn't in memory but
      // its id is live, neither copy is shown; otherwise the server's is.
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
    // Without a known id, a turn made here is recognised by equal prompt and reply. An empty reply
    // is too weak a sign and is not matched. Taking the first unused turn pairs repeated identical
    // exchanges one to one.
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
  // Turns known only here are added to the newest page alone; on later pages they would show up
  // again.
  if (before.empty()) {
    std::set<std::string> echoes;
    for (const auto& st : server) {
      if (auto r = Trimmed(st.reply_text); !r.empty()) echoes.insert(r);
    }
    // Relies on the server's turns coming oldest first. With none, the zero time excludes nothing
    // by age.
    Time oldest = server.empty() ? Time{} : TimeOf(server.front().started_at);
    std::set<std::string> saved = prompts_->Saved();
    for (std::size_t i = 0; i < local.size(); ++i) {
      const Turn& lt = local[i];
      // A saved turn that was not placed above is left to its server copy, which may be on another
      // page.
      if (used[i] || saved.count(lt.turn_id) > 0) continue;
      if (lt.origin == "elsewhere" && !Trimmed(lt.reply_text).empty() &&
          echoes.count(Trimmed(lt.reply_text)) > 0)
        continue;
      // When the server has older pages, a local turn older than this page would appear ahead of
      // turns not yet loaded.
      if (more && TimeOf(lt.started_at) < oldest) continue;
      out.push_back({lt, TimeOf(lt.started_at)});
    }
  }
  // Stable, so at equal times server-placed turns stay ahead of those known only here.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.sort < b.sort; });
  if (out.size() > static_cast<std::size_t>(size)) {
    // Cuts from the old end: with a size of 30 and 33 entries, the three oldest go and more
    // becomes true.
    out.erase(out.begin(), out.end() - size);
    more = true;
  }
  std::vector<Turn> result;
  result.reserve(out.size());
  for (auto& e : out) result.push_back(std::move(e.turn));
  // Needs the local turns intact, which is why they were copied into the page and not moved.
  CarryForeign(result, local);
  return {std::move(result), more};
}

// Fills server copies of another device's turns with the cards, thinking and tools this laptop
// saw. It does so only when the pairing is unique in both directions, since a wrong guess would
// put one turn's cards under another.
void Manager::CarryForeign(std::vector<Turn>& result, const std::vector<Turn>& local) {
  auto near = [](const Turn& a, const Turn& b) {
    Duration d = TimeOf(a.started_at) - TimeOf(b.started_at);
    // Inclusive on both sides: starts 300 s apart still pair, 301 s do not.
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
    // Two local turns with the same short reply within the window are ambiguous, so neither is
    // used.
    if (count != 1) pair = nullptr;
    if (pair) {
      int back = 0;
      // The same test from the other side: the local turn must fit just one server turn on this
      // page.
      for (const auto& other : result) {
        if (is_server(other) && matches(other, *pair)) ++back;
      }
      if (back != 1) pair = nullptr;
    }
    // The server copy of a turn seen here opens the local turn's card addresses.
    const bool rows = pair && !pair->cards.empty();
    cards_->Alias(srv.turn_id, rows ? pair->turn_id : std::string());
    if (!pair) continue;
    // Only parts the local turn really has replace the server's, so an empty list here wipes
    // nothing.
    if (!pair->cards.empty()) srv.cards = pair->cards;
    if (!pair->thinking.empty()) srv.thinking = pair->thinking;
    if (!pair->tools.empty()) srv.tools = pair->tools;
  }
}

}  // namespace quiv::gateway
