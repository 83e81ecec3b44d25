// Room history: a page of a room's sealed rows read from the service, opened with the room keys
// (one key step for the whole page), kept in memory and cut to fit the reply line. The row opener
// is shared with the list's cold reads and search's widening.
#include <algorithm>

#include "internal/channels/engine.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::channels {

namespace {

constexpr size_t kMaxTallies = 10;

base::Error NotYours() { return dm::Problem("not_found", "that room is not one of yours"); }

}  // namespace

// The local API error of a room REST call: a refusal means the room is not the user's.
base::Error RoomErr(const base::Error& e) { return e.Is(dm::kErrRefused) ? NotYours() : dm::RestErr(e); }

base::Result<nodeapi::ChannelsHistoryResult> Engine::History(const base::Context& ctx,
                                                             const nodeapi::ChannelsHistoryParams& p) {
  const std::string room = p.channel_id;
  if (room.empty()) return base::Fail(rpc::MakeInvalidParams("channel_id is required").ToBase());
  if (auto e = KeyErr()) return base::Fail(*e);
  auto self = Self();
  if (!self) return base::Fail(self.error());
  const int lim = static_cast<int>(!p.limit || *p.limit <= 0 ? 30 : std::min<int64_t>(*p.limit, 100));
  std::string mode = "recent", cursor;
  Time cutoff{};
  if (p.before && !p.before->empty()) {
    std::tie(cursor, cutoff) = CursorFor(room, *p.before);
    if (!cursor.empty()) mode = "before";
  }
  if (!cfg_.rest) return base::Fail(NotYours());
  auto pg = cfg_.rest->History(ctx, room, mode, cursor, lim);
  if (!pg) return base::Fail(RoomErr(pg.error()));
  nodeapi::ChannelsHistoryResult out;
  out.messages = OpenRowsAsk(ctx, self->atom, self->name, room, pg->rows, true, false);
  out.more = pg->has_more;
  if (size_t dropped = dm::TrimPage(out.messages, out.more, cutoff))
    Logf("warn", "a room history page was cut to fit the reply line", "kept", out.messages.size(), "dropped",
         dropped);
  edges_.NotePage(room, out.messages);
  return out;
}

std::pair<std::string, Time> Engine::CursorFor(const std::string& room, const std::string& before) {
  return dm::PageCursor(edges_, room, before, [&] {
    std::vector<dm::Held> held;
    std::lock_guard l(mu_);
    if (auto it = threads_.find(room); it != threads_.end())
      for (const auto& m : it->second.msgs) held.push_back({m.message_id, dm::ParseTime(m.at, Time{})});
    return held;
  });
}

void Engine::EnsureNames(const base::Context& ctx, const std::string& room, const std::vector<dm::Row>& rows,
                         const std::string& own) {
  bool unknown = false;
  {
    std::lock_guard l(mu_);
    // A run of rows of one sender is looked up once.
    const std::string* known = nullptr;
    for (const auto& r : rows) {
      if (r.sender_id.empty() || r.sender_id == own || r.sender_id == "1") continue;
      if (known && *known == r.sender_id) continue;
      known = &r.sender_id;
      auto it = people_.find(r.sender_id);
      if (it == people_.end() || it->second.name.empty()) {
        unknown = true;
        break;
      }
    }
  }
  if (!unknown || !cfg_.rest) return;
  if (auto members = cfg_.rest->Members(ctx, room)) RememberMembers(*members);
}

std::vector<nodeapi::ChatMessage> Engine::OpenRowsAsk(const base::Context& ctx, const std::string& own,
                                                      const std::string& own_name, const std::string& room,
                                                      std::vector<dm::Row>& rows, bool ask, bool cold) {
  if (!rows.empty()) {
    // One key step for the page, for the highest epoch missing, however many rows want one. The
    // room's epochs are read once for the page, not once a row.
    const std::vector<int64_t> have = RoomEpochs(room);
    int64_t missing = 0;
    for (const auto& r : rows) {
      int64_t epoch = r.enc_version.value_or(0);
      if (r.is_encrypted && epoch > missing && std::find(have.begin(), have.end(), epoch) == have.end())
        missing = epoch;
    }
    if (missing > 0)
      EnsureEpoch(ctx, room, missing, ask);
    else if (have.empty() || have.back() == 0)
      EnsureEpoch(ctx, room, 0, ask);
  }
  EnsureNames(ctx, room, rows, own);
  // The key is checked once for the page, not once a row; without it every row is "key_missing".
  const bool key_ok = !KeyErr();
  std::vector<nodeapi::ChatMessage> page;
  std::optional<nodeapi::Peer> sender;
  // One wire for the page, filled anew for each row.
  Wire w;
  page.reserve(rows.size());
  // The rows hidden on this device are found under one hold of the lock for the page (none to look
  // for, nearly always), not one for each row.
  std::vector<bool> hidden;
  {
    std::lock_guard l(mu_);
    hidden = dm::HiddenRows(hidden_, rows);
  }
  auto shown = [&](size_t i) {
    const dm::Row& r = rows[i];
    return !r.message_id.empty() && r.message_id.size() <= dm::kMaxMessageID &&
           (hidden.empty() || !hidden[i]);
  };
  // The page's sealed rows are opened together, under one hold of the key set's lock: each row's
  // answer is the one opening it alone gives.
  std::vector<base::Result<std::string>> opened;
  std::vector<int> opened_at(rows.size(), -1);
  if (envelope::Channels* rk = key_ok ? RoomKeys() : nullptr) {
    std::vector<envelope::Channels::SealedRow> sealed;
    sealed.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const dm::Row& r = rows[i];
      if (!shown(i) || !r.is_encrypted || r.message.empty() || !r.iv || r.iv->empty()) continue;
      opened_at[i] = static_cast<int>(sealed.size());
      sealed.push_back({r.message, *r.iv, r.enc_version.value_or(0)});
    }
    opened = rk->OpenRoomPage(room, sealed);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!shown(i)) continue;
    RowWire(room, std::move(rows[i]), w);
    // The last sender is made once for a run of their rows (a row names no name of its own).
    if (w.sender_id != own && (!sender || sender->atom_id != w.sender_id))
      sender = PeerStruct(w.sender_id, w.sender_name);
    OpenedWire o = OpenWire(ctx, false, w, key_ok, opened_at[i] >= 0 ? &opened[opened_at[i]] : nullptr);
    // Built in its place in the page (reserved: it does not move), not built and then moved there.
    BuildInto(page.emplace_back(), own, own_name, o, w, sender ? &*sender : nullptr);
  }
  if (!cold && cfg_.rest) {
    std::vector<size_t> polls;
    for (size_t i = 0; i < page.size(); ++i)
      if (page[i].poll && dm::IsServerMessageID(page[i].message_id)) polls.push_back(i);
    if (polls.size() > kMaxTallies) polls.erase(polls.begin(), polls.end() - kMaxTallies);
    for (size_t i : polls)
      if (auto t = cfg_.rest->Poll(ctx, page[i].message_id)) dm::ApplyTally(page[i], *t);
  }
  // The page is kept under one hold of the lock, not one per row.
  {
    std::lock_guard l(mu_);
    PutPageLocked(cold, page);
  }
  DrainDropped();
  return page;
}

}  // namespace quiv::channels
