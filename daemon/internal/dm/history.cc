// Direct-message history: a page of sealed rows from the service, opened with the key each row
// names, kept readable when a row no longer opens, its polls' tallies and own reactions refreshed,
// stored in the engine, and cut to fit the reply line.
#include <algorithm>

#include "internal/dm/engine.h"
#include "internal/dm/rules.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

constexpr size_t kMaxTallies = 10;
constexpr size_t kMaxReactorLookups = 10;
constexpr int kWidenPages = 3;
constexpr int kWidenRows = 100;

}  // namespace

base::Result<Engine::HistoryOut> Engine::History(const base::Context& ctx, const std::string& thread,
                                                 std::optional<int64_t> limit, const std::string& before) {
  if (thread.empty()) return base::Fail(rpc::MakeInvalidParams("thread_id is required").ToBase());
  if (auto e = KeyErr()) return base::Fail(*e);
  auto self = Self();
  if (!self) return base::Fail(self.error());
  const int lim = static_cast<int>(!limit || *limit <= 0 ? 30 : std::min<int64_t>(*limit, 100));
  std::string mode = "recent", cursor;
  Time filter{};
  if (!before.empty()) {
    std::tie(cursor, filter) = CursorFor(thread, before);
    if (!cursor.empty()) mode = "before";
  }
  if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));
  auto pg = cfg_.rest->History(ctx, thread, mode, cursor, lim);
  if (!pg) return base::Fail(RestErr(pg.error()));
  HistoryOut out;
  out.messages = OpenRows(ctx, self->atom, self->name, thread, pg->rows);
  out.more = pg->has_more;
  if (size_t dropped = TrimPage(out.messages, out.more, cursor.empty() ? filter : Time{}))
    Logf("warn", "a history page was cut to fit the reply line", "kept", out.messages.size(), "dropped",
         dropped);
  edges_.NotePage(thread, out.messages);
  return out;
}

std::pair<std::string, Time> Engine::CursorFor(const std::string& thread, const std::string& before) {
  return PageCursor(edges_, thread, before, [&] {
    std::vector<Held> held;
    std::lock_guard l(mu_);
    if (auto it = threads_.find(thread); it != threads_.end())
      for (const auto& m : it->second.msgs) held.push_back({m.message_id, ParseTime(m.at, Time{})});
    return held;
  });
}

void Engine::RowKey(const base::Context& ctx, const std::string& own, const std::string& thread, const Row& r,
                    std::pair<std::string, std::string>& memo, std::string& out) {
  // A page names the same key on every row: the last one decoded (memo: its text and bytes) is kept
  // for the next, and copied into the page's one wire (whose buffer serves row after row).
  for (const std::string* cand : {&r.peer_public_key, r.sender_id != own ? &r.sender_public_key : nullptr}) {
    if (!cand || cand->empty()) continue;
    if (!memo.second.empty() && *cand == memo.first) {
      out = memo.second;
      return;
    }
    if (auto k = keys::DecodeB64(*cand); k && k->size() == 32) {
      memo = {*cand, *k};
      out = memo.second;
      return;
    }
  }
  auto k = PeerPub(ctx, thread);
  if (k)
    out = *k;
  else
    out.clear();
}

std::vector<nodeapi::ChatMessage> Engine::OpenRows(const base::Context& ctx, const std::string& own,
                                                   const std::string& own_name, const std::string& thread,
                                                   std::vector<Row>& rows) {
  std::vector<nodeapi::ChatMessage> page;
  std::vector<size_t> polls;
  std::vector<MineCandidate> candidates;
  std::pair<std::string, std::string> key_memo;
  std::optional<nodeapi::Peer> peer;
  size_t look_hint = 0;
  SealerMemo sealer_memo;
  // One wire for the page, filled anew for each row.
  Wire w;
  // The key is checked once for the page, not once a row; without it every row is "key_missing".
  const bool key_ok = !KeyErr();
  page.reserve(rows.size());
  // The rows hidden on this device are found under one hold of the lock for the page (none to look
  // for, nearly always), not one for each row.
  std::vector<bool> hidden;
  {
    std::lock_guard l(mu_);
    hidden = HiddenRows(hidden_, rows);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    if (r.message_id.empty() || r.message_id.size() > kMaxMessageID) {
      Logf("debug", "a history row without a usable id was dropped");
      continue;
    }
    if (!hidden.empty() && hidden[i]) continue;
    RowWire(std::move(r), w);
    RowKey(ctx, own, thread, r, key_memo, w.sender_key);
    OpenedWire o = OpenWire(w, &sealer_memo, key_ok);
    // A page's rows come from one or two people: the other side is made once, not once a row.
    if (w.sender_id != own && (!peer || peer->atom_id != w.sender_id))
      peer = PeerStruct(w.sender_id, w.sender_name);
    // Built in its place in the page (reserved: it does not move), not built and then moved there.
    nodeapi::ChatMessage& m = page.emplace_back();
    BuildInto(m, own, own_name, o, w, peer ? &*peer : nullptr);
    m.thread_id = thread;
    // The held copy is looked at where it is (copied only to keep a row readable that no longer
    // opens), not copied out for every row; a row that opened and has no reactions to compare has
    // nothing to learn from it, and is not looked up at all.
    const bool server_id = IsServerMessageID(m.message_id);
    const bool check_reactions = !m.reactions.empty() && server_id;
    const bool opened = std::string_view(o.state) == "ok";
    if (!opened || check_reactions) {
      std::optional<nodeapi::ChatMessage> held;
      bool differs = false;
      LookHeld(m.message_id, !opened ? &held : nullptr, check_reactions ? &m.reactions : nullptr, &differs,
               &look_hint);
      if (held) m = KeepReadable(m, *held);
      if (check_reactions && differs)
        candidates.push_back({page.size() - 1, m.message_id, w.reaction_summary});
    }
    AdoptOwn(m, w.iv);
    if (m.poll && server_id) polls.push_back(page.size() - 1);
  }
  LearnMine(ctx, own, page, candidates);
  if (polls.size() > kMaxTallies) polls.erase(polls.begin(), polls.end() - kMaxTallies);
  if (cfg_.rest)
    for (size_t i : polls)
      if (auto t = cfg_.rest->Poll(ctx, page[i].message_id)) ApplyTally(page[i], *t);
  {
    std::lock_guard l(mu_);
    PutPageLocked(page);
  }
  return page;
}

bool Engine::LookHeld(const std::string& id, std::optional<nodeapi::ChatMessage>* held,
                      const std::vector<nodeapi::ChatMessageReactionsItem>* reactions, bool* reactions_differ,
                      size_t* hint) {
  std::lock_guard l(mu_);
  SyncLocked();
  const nodeapi::ChatMessage* found = nullptr;
  if (auto b = by_msg_.find(id); b != by_msg_.end())
    if (auto t = threads_.find(b->second); t != threads_.end()) {
      auto& msgs = t->second.msgs;
      size_t pos = std::string::npos;
      if (hint && *hint < msgs.size() && msgs[*hint].message_id == id) pos = *hint;
      if (pos == std::string::npos) pos = LocateLocked(t->second, id);
      if (pos != std::string::npos) {
        found = &msgs[pos];
        if (hint) *hint = pos + 1;
      }
    }
  if (held && found) *held = *found;
  if (reactions && reactions_differ) {
    bool differs = !found || found->reactions.size() != reactions->size();
    for (size_t i = 0; !differs && i < reactions->size(); ++i) {
      const auto& hr = found->reactions;
      auto it =
          std::find_if(hr.begin(), hr.end(), [&](const auto& x) { return x.emoji == (*reactions)[i].emoji; });
      differs = it == hr.end() || it->count != (*reactions)[i].count;
    }
    *reactions_differ = differs;
  }
  return found != nullptr;
}

void Engine::LearnMine(const base::Context& ctx, const std::string& own,
                       std::vector<nodeapi::ChatMessage>& page,
                       const std::vector<MineCandidate>& candidates) {
  auto* reader = dynamic_cast<ReactionReader*>(cfg_.rest.get());
  if (!reader || own.empty() || candidates.empty()) return;
  size_t from = candidates.size() > kMaxReactorLookups ? candidates.size() - kMaxReactorLookups : 0;
  // Asked one after another on the caller's task: at most ten short calls per page.
  for (size_t i = from; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.at >= page.size()) continue;
    auto who = reader->Reactors(ctx, c.id);
    if (!who) continue;
    {
      std::lock_guard l(mu_);
      for (const auto& r : page[c.at].reactions) {
        std::string key = c.id;
        key.push_back('\0');
        key += r.emoji;
        auto it = who->find(r.emoji);
        bool mine =
            it != who->end() && std::find(it->second.begin(), it->second.end(), own) != it->second.end();
        if (mine)
          mine_.insert(key);
        else
          mine_.erase(key);
      }
    }
    page[c.at].reactions = ReactionsView(c.id, c.raw);
  }
}

void Engine::Widen(const base::Context& ctx, const std::string& thread) {
  auto self = Self();
  if (!self || !cfg_.rest) return;
  std::string cursor;
  {
    std::lock_guard l(mu_);
    if (auto it = threads_.find(thread); it != threads_.end())
      for (const auto& m : it->second.msgs)
        if (IsServerMessageID(m.message_id)) {
          cursor = m.message_id;
          break;
        }
  }
  for (int i = 0; i < kWidenPages; ++i) {
    auto pg = cfg_.rest->History(ctx, thread, cursor.empty() ? "recent" : "before", cursor, kWidenRows);
    if (!pg) return;
    auto msgs = OpenRows(ctx, self->atom, self->name, thread, pg->rows);
    if (!pg->has_more || msgs.empty()) return;
    cursor = msgs.front().message_id;
  }
}

}  // namespace quiv::dm
