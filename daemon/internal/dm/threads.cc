// The direct thread list, opening a thread with a person of the circle, and thread settings. The
// service pages the list by an opaque cursor while the local API pages by time; remembered resume
// points bridge the two.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/dm/engine.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

constexpr size_t kMaxResumeKeys = 64;
constexpr int kListPage = 50;
constexpr int kStartPage = 100;
// Bounds one walk of the service's list: 6 × 50 = 300 conversations in Threads, 6 × 100 = 600 in
// ThreadStart.
constexpr int kMaxPages = 6;

// The smallest positive last-message time of the rows, in the engine's form; `before` when none.
std::string OldestLastAt(const std::vector<Conv>& rows, const std::string& before, bool leave_out_companion) {
  int64_t best = 0;
  for (const auto& c : rows) {
    if (leave_out_companion && c.peer_id == "1") continue;
    // Rows without a usable time are passed over, so they cannot turn into a resume key.
    if (!c.last || c.last->timestamp_ms <= 0) continue;
    if (best == 0 || c.last->timestamp_ms < best) best = c.last->timestamp_ms;
  }
  return best > 0 ? Ts(base::FromUnixMillis(best)) : before;
}

}  // namespace

std::optional<Engine::ListResume> Engine::ListResumeAt(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = list_resume_.find(key);
  if (it == list_resume_.end()) return std::nullopt;
  return it->second;
}

void Engine::NoteListResume(const std::string& key, const std::string& cursor,
                            const std::set<std::string>& served) {
  // An empty cursor with nobody served is the same as starting from the top, so there is nothing
  // to remember.
  if (key.empty() || (cursor.empty() && served.empty())) return;
  std::lock_guard l(mu_);
  if (!list_resume_.count(key)) {
    list_resume_order_.push_back(key);
    // The key noted first is dropped first: the 65th distinct key pushes out the oldest. Noting a
    // known key again replaces its value but does not renew its place in the queue.
    while (list_resume_order_.size() > kMaxResumeKeys) {
      list_resume_.erase(list_resume_order_.front());
      list_resume_order_.pop_front();
    }
  }
  list_resume_[key] = ListResume{cursor, served};
}

bool Engine::Pinned(const std::string& thread) {
  std::lock_guard l(mu_);
  return pinned_.count(thread) > 0;
}

nodeapi::ChatThread Engine::ThreadFromConv(const std::string& peer, const std::string& name,
                                           const std::string& avatar, int64_t unread,
                                           const std::optional<LastMsg>& last) {
  (void)avatar;  // the people table holds it already (RememberPeople)
  nodeapi::ChatThread t;
  t.thread_id = peer;
  t.scope = "dm";
  nodeapi::Peer p = PeerStruct(peer, "");
  // The name in the people table wins; the name passed in only fills a gap.
  if (p.name.empty()) p.name = Clean(name, kMaxName);
  t.peer = std::move(p);
  t.unread = std::max<int64_t>(unread, 0);
  {
    // Taken after PeerStruct has returned, and only for reading the three sets. Pinned and blocked
    // are set only when true and otherwise left unset.
    std::lock_guard l(mu_);
    t.muted = muted_.count(peer) > 0;
    if (pinned_.count(peer)) t.pinned = true;
    if (blocked_.count(peer)) t.blocked = true;
  }
  if (last && last->timestamp_ms > 0) t.last_at = Ts(base::FromUnixMillis(last->timestamp_ms));
  return t;
}

// Makes a preview from the stored copy of a message, for when the listed content cannot be opened.
// Deleted or unopened messages, and kinds other than poll and text, give none.
std::optional<Engine::Preview> Engine::HeldPreview(const std::string& message_id) {
  auto f = Find(message_id);
  if (!f) return std::nullopt;
  const auto& m = f->second;
  if (m.decrypt != "ok" || m.deleted.value_or(false)) return std::nullopt;
  Preview pv;
  pv.mine = m.from_me;
  if (m.poll) {
    pv.text = OneLine("📊 " + m.poll->question, 80);
    pv.kind = "poll";
  } else if (m.kind == "text" && m.text) {
    pv.text = OneLine(*m.text, 80);
  } else {
    return std::nullopt;
  }
  return pv;
}

// Opens the last message of a conversation and reduces it to what a list row shows. Whatever
// cannot be shown yields an empty Preview and not an error, so one bad row does not fail the list.
Engine::Preview Engine::PreviewOf(const base::Context& ctx, const std::string& peer, const LastMsg& last) {
  Preview none;
  const std::string type = Lower(last.type);
  if (!last.encrypted || last.iv.empty() || !NameableType(type)) return none;
  {
    std::lock_guard l(mu_);
    // A message in hidden_ must not reappear through the list, so this comes before any key lookup
    // or opening.
    if (hidden_.count(last.message_id)) return none;
  }
  const std::string kind = KindOf(type);
  auto key = PeerPub(ctx, peer);
  if (!key) return none;
  auto opened = SealerFor(*key)->Open(last.content, last.iv, 0);
  if (!opened) {
    auto held = HeldPreview(last.message_id);
    return held ? *held : none;
  }
  Preview pv;
  auto self = Self();
  pv.mine = self && last.sender_id == self->atom;
  const std::string text = base::ToValidUtf8(*opened);
  auto poll = DecodePollBody(text);
  if (type.empty() || type == "text" || type == "poll") {
    // The body decides the text, the type decides the kind: a poll body sent as "text" shows the
    // question but gets no "poll" kind, while a "poll" whose body does not decode shows nothing.
    if (poll) {
      pv.text = Clean(OneLine("📊 " + poll->question, 80), kMaxPreview);
      if (type == "poll") pv.kind = "poll";
    } else if (type != "poll") {
      pv.text = Clean(OneLine(text, 80), kMaxPreview);
    } else {
      return none;
    }
    return pv;
  }
  if (PreviewKind(kind)) pv.kind = kind;
  if (kind == "call" && self) {
    if (auto c = DecodeCall(text)) pv.call = *c;
  } else if (kind == "image" || kind == "video") {
    if (auto f = Find(last.message_id)) {
      size_t n = f->second.media.size();
      // The count comes from the stored message, since the row does not tell it. One item gives no
      // count, 3 give 3, and 40 are capped at 32.
      if (n >= 2) pv.count = static_cast<int64_t>(std::min<size_t>(n, 32));
    }
  } else if (kind == "share") {
    if (auto f = Find(last.message_id))
      if (auto sp = SharePreview(f->second.share)) {
        pv.text = Clean(sp->first, kMaxPreview);
        pv.share = sp->second;
      }
  }
  return pv;
}

base::Result<Engine::ThreadsOut> Engine::Threads(const base::Context& ctx, std::optional<int64_t> limit,
                                                 const std::string& before) {
  if (auto e = KeyErr()) return base::Fail(*e);
  // No limit, zero or a negative one means 30 rows; 250 becomes 100.
  const size_t lim = static_cast<size_t>(!limit || *limit <= 0 ? 30 : std::min<int64_t>(*limit, 100));
  int64_t before_ms = 0;
  if (!before.empty()) {
    int64_t ms = base::UnixMillis(ParseTime(before, Time{}));
    // A time that does not come out positive is treated as if none was given, and the list starts
    // from the top.
    if (ms > 0) before_ms = ms;
  }
  std::optional<ListResume> rp;
  // Looked up by the exact string, so a caller resumes only if it sends back a time in the form Ts
  // wrote it.
  if (before_ms > 0) rp = ListResumeAt(before);
  if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));

  std::vector<Conv> rows;
  std::string cursor = rp ? rp->cursor : "";
  ListResume next;
  bool server_more = false;
  for (int page = 0; page < kMaxPages; ++page) {
    auto pg = cfg_.rest->Conversations(ctx, kListPage, cursor);
    if (!pg) return base::Fail(RestErr(pg.error()));
    const size_t first_of_page = rows.size();
    for (auto& c : pg->conversations) {
      if (before_ms > 0 && !c.last) continue;
      // A resume cursor reopens the page where the last listing stopped, so the peers already
      // handed out from it are skipped. Later pages are new and need no such check.
      if (rp && page == 0 && rp->served.count(c.peer_id)) continue;
      // Without a resume point the walk starts from the top, and this time filter alone finds the
      // place.
      if (before_ms > 0 && !rp && c.last->timestamp_ms >= before_ms) continue;
      rows.push_back(std::move(c));
    }
    server_more = pg->has_more;
    // One row beyond the limit is needed to know that more follow. With a limit of 30, the first
    // page of 50 stops here, 30 peers are noted as served under this page's cursor, and the next
    // call fetches the same page again and goes on with the other 20.
    if (rows.size() > lim) {
      next.cursor = cursor;
      next.served.clear();
      for (size_t i = first_of_page; i < lim; ++i) next.served.insert(rows[i].peer_id);
      // The listing stopped again on the page it resumed from, so the earlier peers stay on the
      // list. With a limit of 10, the served set grows to 10, 20, then 30.
      if (page == 0 && rp) next.served.insert(rp->served.begin(), rp->served.end());
      break;
    }
    if (!pg->has_more || pg->next_cursor.empty()) {
      next = {};
      break;
    }
    cursor = pg->next_cursor;
    // This page was used up whole, so if the page budget ends here the next listing starts at the
    // following page with nobody to skip.
    next = ListResume{cursor, {}};
  }
  ThreadsOut out;
  out.more = server_more;
  if (rows.size() > lim) {
    rows.resize(lim);
    out.more = true;
  }
  if (out.more) {
    // Noted under two keys, because the oldest time differs depending on whether the row of peer
    // "1" is counted; a caller may page by either one.
    NoteListResume(OldestLastAt(rows, before, false), next.cursor, next.served);
    NoteListResume(OldestLastAt(rows, before, true), next.cursor, next.served);
  }
  // Must come before the rows are built, since ThreadFromConv takes names and avatars from the
  // people table.
  RememberPeople(rows);
  // Previews are opened one after another on the caller's task: never more than four at once, and
  // the list is whole when this returns.
  out.threads.reserve(rows.size());
  for (const auto& c : rows) {
    nodeapi::ChatThread t = ThreadFromConv(c.peer_id, c.display_name, c.avatar_url, c.unread, c.last);
    // The key is checked again for each row: if it goes away during the walk, the remaining rows
    // come without previews and the list still succeeds.
    if (c.last && !KeyErr()) {
      Preview pv = PreviewOf(ctx, c.peer_id, *c.last);
      t.preview = pv.text;
      t.preview_mine = pv.mine;
      if (pv.kind) t.preview_kind = *pv.kind;
      t.preview_share = pv.share;
      t.preview_call = pv.call;
      t.preview_count = pv.count;
    }
    out.threads.push_back(std::move(t));
  }
  return out;
}

// Starts nothing on the service: it looks the peer up among the conversations and returns that
// thread. The checks that need no network come first, and the block check uses the set in memory
// as it stands.
base::Result<nodeapi::ChatThread> Engine::ThreadStart(const base::Context& ctx, const std::string& peer) {
  if (peer.empty()) return base::Fail(rpc::InvalidParamsError("peer_id is required"));
  if (!cfg_.holder || cfg_.holder->State() == keys::State::kEmpty)
    return base::Fail(Problem("no_key", "this laptop holds no key"));
  if (auto self = Self(); self && self->atom == peer)
    return base::Fail(rpc::InvalidParamsError("a thought exchange is with someone else"));
  {
    std::lock_guard l(mu_);
    if (blocked_.count(peer)) return base::Fail(Problem("blocked", "you blocked this atom"));
  }
  if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    auto pg = cfg_.rest->Conversations(ctx, kStartPage, cursor);
    if (!pg) return base::Fail(RestErr(pg.error()));
    RememberPeople(pg->conversations);
    for (const auto& c : pg->conversations)
      if (c.peer_id == peer) return ThreadFromConv(c.peer_id, c.display_name, c.avatar_url, c.unread, c.last);
    if (!pg->has_more || pg->next_cursor.empty()) break;
    cursor = pg->next_cursor;
  }
  return base::Fail(Problem("not_found", "this atom is not in your circle"));
}

base::Result<nodeapi::ChatThread> Engine::ThreadSet(const base::Context& ctx, const std::string& thread,
                                                    std::optional<bool> muted, std::optional<bool> pinned) {
  if (thread.empty()) return base::Fail(rpc::InvalidParamsError("thread_id is required"));
  if (muted) {
    if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));
    // The service is asked first and muted_ changes only after it agrees, so a failed request
    // leaves the local set as it was. It also returns before the pin below is touched.
    if (auto s = cfg_.rest->PutMute(ctx, thread, *muted); !s) return base::Fail(RestErr(s.error()));
    std::lock_guard l(mu_);
    if (*muted)
      muted_.insert(thread);
    else
      muted_.erase(thread);
  }
  if (pinned) {
    // Pinning changes only the set in memory here; no request is made for it.
    std::lock_guard l(mu_);
    if (*pinned)
      pinned_.insert(thread);
    else
      pinned_.erase(thread);
  }
  // Built without a conversation row, so unread is 0 and last_at is unset whatever the thread
  // holds; only the peer and the flags are meaningful.
  return ThreadFromConv(thread, "", "", 0, std::nullopt);
}

}  // namespace quiv::dm
