// Room message search over what the engine holds, newest first, after widening one room by a few
// older pages; and the text lookup of the link guard. The matching rules and the order are the
// direct messages' own.
#include <algorithm>

#include "internal/base/unicode_space.h"
#include "internal/channels/engine.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::channels {

namespace {

// One search asks for at most three pages of 100 rows, so 300 older rows.
constexpr int kWidenPages = 3;
constexpr int kWidenRows = 100;

}  // namespace

base::Result<nodeapi::ChannelsSearchResult> Engine::Search(const base::Context& ctx,
                                                           const nodeapi::ChannelsSearchParams& p) {
  // Trimming comes first, so a query of blanks counts as empty and is refused unless a kind is
  // given.
  const std::string query = dm::Lower(base::TrimSpace(p.query.value_or("")));
  const std::string kind = p.kind ? p.kind->str() : "";
  if (query.empty() && kind.empty())
    return base::Fail(rpc::MakeInvalidParams("a query or a kind is required").ToBase());
  if (!kind.empty() && !dm::IsSearchKind(kind))
    return base::Fail(rpc::MakeInvalidParams("unknown kind").ToBase());
  if (auto e = KeyErr()) return base::Fail(*e);
  // A missing, zero or negative limit becomes 20 and a large one is cut to 100: 0 gives 20, 50
  // stays 50, 500 gives 100.
  const size_t lim = static_cast<size_t>(!p.limit || *p.limit <= 0 ? 20 : std::min<int64_t>(*p.limit, 100));
  const std::string room = p.channel_id.value_or("");
  // This has to happen before mu_ is taken below, since Widen locks mu_ itself and waits on
  // history requests. It reports no failure: the search then goes on over what is already held.
  if (!room.empty()) Widen(ctx, room);
  std::vector<nodeapi::ChatMessage> kept;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    for (const auto& [id, t] : threads_) {
      if (!room.empty() && id != room) continue;
      for (const auto& m : t.msgs) {
        if (m.deleted.value_or(false) || hidden_.count(m.message_id)) continue;
        if (!query.empty() && !dm::Matches(m, query)) continue;
        if (!kind.empty() && !dm::MatchesKind(m, kind)) continue;
        kept.push_back(m);
      }
    }
  }
  DrainDropped();
  dm::SortNewestFirst(kept);
  nodeapi::ChannelsSearchResult out;
  out.more = kept.size() > lim;
  if (kept.size() > lim) kept.resize(lim);
  // Even hits within the limit may be too large together for one reply, so the tail, which is the
  // oldest, is dropped and more is set to say so.
  if (size_t n = dm::FitCount(kept, true); n < kept.size()) {
    Logf("warn", "search hits were cut to fit the reply line", "kept", n, "dropped", kept.size() - n);
    kept.resize(n);
    out.more = true;
  }
  out.hits.reserve(kept.size());
  for (auto& m : kept) out.hits.push_back({std::move(m)});
  return out;
}

// Pages backwards from the first held message that has a server id. A local echo still carries its
// client id, which the history request could not use as a cursor. With nothing usable held, the
// first page is the recent one and later pages go on from its front.
void Engine::Widen(const base::Context& ctx, const std::string& room) {
  auto self = Self();
  if (!self || !cfg_.rest) return;
  std::string cursor;
  {
    std::lock_guard l(mu_);
    if (auto it = threads_.find(room); it != threads_.end())
      for (const auto& m : it->second.msgs)
        if (dm::IsServerMessageID(m.message_id)) {
          cursor = m.message_id;
          break;
        }
  }
  for (int i = 0; i < kWidenPages; ++i) {
    auto pg = cfg_.rest->History(ctx, room, cursor.empty() ? "recent" : "before", cursor, kWidenRows);
    if (!pg) return;
    auto msgs = OpenRowsAsk(ctx, self->atom, self->name, room, pg->rows, true, false);
    if (!pg->has_more || msgs.empty()) return;
    cursor = msgs.front().message_id;
  }
}

// A message that is not held, lies in another room, has no text or did not decrypt gives an empty
// string and false. Only a key problem is returned as an error.
base::Result<std::pair<std::string, bool>> Engine::MessageText(const std::string& room,
                                                               const std::string& message_id) {
  if (auto e = KeyErr()) return base::Fail(*e);
  auto f = Find(message_id);
  if (f && f->first == room && f->second.text && f->second.decrypt == "ok")
    return std::make_pair(*f->second.text, true);
  return std::make_pair(std::string(), false);
}

}  // namespace quiv::channels
