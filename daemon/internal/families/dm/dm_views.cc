// The direct-message family's reading side: the thread list, history, actions, search, presence and
// link opening, each a decode and one engine call; the circle the engine shows online; and the
// Companion chat history installed in the Companion link.
#include <nlohmann/json.hpp>

#include "internal/answer/build.h"
#include "internal/core/node.h"
#include "internal/dm/past.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/links/linkrules.h"
#include "internal/gateway/manager.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {

// The Companion link's history interface over the direct-message history store.
class PastAdapter : public gateway::Past, public gateway::PastForgetter, public gateway::PastHeld {
 public:
  // Shares ownership of the thread with EnablePast's caller, so the history stays usable for as
  // long as the Companion link keeps this adapter.
  explicit PastAdapter(std::shared_ptr<dm::CompanionThread> t) : t_(std::move(t)) {}
  std::string AtomID() override { return t_->AtomID(); }
  bool Keyed() override { return t_->Keyed(); }
  bool Unlocked() override { return t_->Unlocked(); }
  base::Result<std::string> Save(const base::Context& ctx, const std::string& client_id,
                                 const std::string& text) override {
    return t_->Save(ctx, client_id, text);
  }
  // Rebuilds each turn field by field, since the history store and the Companion link have turn
  // types of their own. A failed page is passed on as its error and never as an empty page.
  base::Result<PageResult> Page(const base::Context& ctx, int limit, const std::string& before) override {
    auto p = t_->Page(ctx, limit, before);
    if (!p) return base::Fail(p.error());
    PageResult out;
    out.more = p->more;
    for (auto& pt : p->turns) {
      gateway::Turn t;
      t.turn_id = pt.turn_id;
      t.origin = pt.origin;
      t.user_text = pt.user_text;
      t.reply_text = pt.reply_text;
      t.state = pt.state;
      t.started_at = pt.started_at;
      t.finished_at = pt.finished_at;
      // The tool lines arrive as JSON. value() supplies "" only when a key is missing and throws
      // on a value of another type, so summary is tested for being a string first, and a null one
      // leaves the field as it was. Lines made by EnablePast's builder carry just name and status,
      // so their summary is not set and their error is "".
      for (const auto& j : pt.tools) {
        gateway::ToolLine l;
        l.name = j.value("name", "");
        l.status = j.value("status", "");
        if (auto s = j.find("summary"); s != j.end() && s->is_string()) l.summary = s->get<std::string>();
        l.error = j.value("error", "");
        t.tools.push_back(std::move(l));
      }
      t.cards = std::move(pt.cards);
      out.turns.push_back(std::move(t));
    }
    return out;
  }
  void ForgetHeld() override { t_->ForgetHeld(); }
  // The address rows the builder held for a saved turn: {"card_id", "row"} records.
  std::shared_ptr<const answer::Held> HeldFor(const std::string& turn_id) override {
    auto rows = t_->HeldFor(turn_id);
    // Null means that nothing is held for this turn. The end of the method gives the same answer
    // when no record was usable, so a caller has a single case to handle.
    if (!rows) return nullptr;
    auto held = std::make_shared<answer::Held>();
    for (const auto& r : *rows) {
      // The tests must run in this order: r is const, and operator[] on a const json object is
      // undefined for a missing key, so contains() comes first. A record of the wrong shape is
      // skipped and the others are still used.
      if (!r.is_object() || !r.contains("card_id") || !r["card_id"].is_string() || !r.contains("row") ||
          !r["row"].is_array())
        continue;
      std::vector<std::string> row;
      // An entry that is not a string becomes an empty one instead of being left out, so the
      // entries after it keep their index: ["a", null, "b"] gives "a", "", "b".
      for (const auto& a : r["row"]) row.push_back(a.is_string() ? a.get<std::string>() : std::string());
      // If two records carry the same card_id, the later row replaces the earlier one.
      held->rows[r["card_id"].get<std::string>()] = std::move(row);
    }
    if (!held->Any()) return nullptr;
    return held;
  }

 private:
  std::shared_ptr<dm::CompanionThread> t_;
};

}  // namespace

// Returns an empty function when the REST client cannot list friends, and also when rest is null,
// since dynamic_cast of a null pointer is null; a caller must test the result before calling it.
// The function holds the client weakly and so does not keep it alive.
std::function<base::Result<std::vector<std::string>>(const base::Context&)> CircleOf(
    const std::shared_ptr<dm::REST>& rest) {
  if (!dynamic_cast<dm::FriendLister*>(rest.get())) return nullptr;
  std::weak_ptr<dm::REST> weak = rest;
  return [weak](const base::Context& ctx) -> base::Result<std::vector<std::string>> {
    // r stays in scope for the whole call, which keeps the client alive while the raw friends
    // pointer is in use. If the client is already gone, the second cast gives null and the circle
    // is empty, not an error.
    auto r = weak.lock();
    auto* friends = dynamic_cast<dm::FriendLister*>(r.get());
    if (!friends) return std::vector<std::string>{};
    auto rows = friends->Friends(ctx);
    if (!rows) return base::Fail(rows.error());
    std::vector<std::string> ids;
    // The status is compared in lower case, so "ACCEPTED" and "Accepted" both count. An accepted
    // row marked ai is left out, as is one with an empty id.
    for (const auto& f : *rows)
      if (!f.ai && dm::Lower(f.status) == "accepted" && !f.id.empty()) ids.push_back(f.id);
    return ids;
  };
}

// Does nothing and returns null when the Companion link or the REST client is missing. Otherwise
// it builds the history store, hands it to the link inside a PastAdapter and returns the same
// store, so link and caller work on one object.
std::shared_ptr<dm::CompanionThread> EnablePast(const std::shared_ptr<gateway::Manager>& companion,
                                                const std::shared_ptr<dm::REST>& rest, const DMOptions& o,
                                                std::function<std::optional<dm::SelfInfo>()> self) {
  if (!companion || !rest) return nullptr;
  dm::PastConfig pc;
  pc.rest = rest;
  // The holder's shared pointer is captured by value, because o is only borrowed for this call
  // while the store asks for the holder later.
  pc.holder = [h = o.holder]() -> std::shared_ptr<keys::Holder> { return h; };
  pc.self = std::move(self);
  pc.clock = o.clock;
  pc.log = o.log;
  // Picture links become the pictures engine's refs; without that engine, empty references.
  pc.mint = o.mint ? o.mint : [](const std::string&) { return std::string(); };
  // A saved turn's cards, built as a live turn's are, stripped of what a saved row must not carry.
  answer::Hosts hosts;
  hosts.thumbs = o.video_thumbs;
  // hosts is captured by value too: the builder runs when a page of history is read, long after
  // this function's locals are gone.
  pc.build = [hosts](const std::string& metadata,
                     const std::function<std::string(const std::string&)>& mint) {
    answer::Cards c = answer::Build(metadata, mint, true, hosts);
    dm::PastBuilt b;
    b.cards = std::move(c.cards);
    for (const auto& t : c.tools) b.tools.push_back({{"name", t.name}, {"status", t.status}});
    // c.held may be null, when no card has rows to hold. The {"card_id", "row"} shape written here
    // is the one PastAdapter::HeldFor reads back, so the two must change together.
    if (c.held)
      for (const auto& [id, row] : c.held->rows) b.held.push_back({{"card_id", id}, {"row", row}});
    return b;
  };
  auto past = std::make_shared<dm::CompanionThread>(std::move(pc));
  companion->SetPast(std::make_shared<PastAdapter>(past));
  return past;
}

// Each handler gets only a weak pointer, so the handler table does not keep the family alive.
// weak_from_this needs the family to be owned by a shared_ptr already, or the pointer would be
// empty.
void DMFamily::BindViews(Binder& b) {
  std::weak_ptr<DMFamily> weak = weak_from_this();
  b.Bind<m::DmThreadsList>(weak, &DMFamily::DmThreadsList);
  b.Bind<m::DmThreadStart>(weak, &DMFamily::DmThreadStart);
  b.Bind<m::DmThreadSet>(weak, &DMFamily::DmThreadSet);
  b.Bind<m::DmHistory>(weak, &DMFamily::DmHistory);
  b.Bind<m::DmEdit>(weak, &DMFamily::DmEdit);
  b.Bind<m::DmDelete>(weak, &DMFamily::DmDelete);
  b.Bind<m::DmReact>(weak, &DMFamily::DmReact);
  b.Bind<m::DmRead>(weak, &DMFamily::DmRead);
  b.Bind<m::DmTyping>(weak, &DMFamily::DmTyping);
  b.Bind<m::DmSearch>(weak, &DMFamily::DmSearch);
  b.Bind<m::DmPollVote>(weak, &DMFamily::DmPollVote);
  b.Bind<m::DmPresence>(weak, &DMFamily::DmPresence);
  b.Bind<m::DmLinkOpen>(weak, &DMFamily::DmLinkOpen);
}

Out<m::DmThreadsList> DMFamily::DmThreadsList(rpc::Call& c, nodeapi::DmThreadsListParams& p) {
  // A missing before becomes an empty string, and the limit goes on unchecked; any range it must
  // keep is the engine's concern. DmHistory does the same.
  auto r = engine_->Threads(c.Ctx(), p.limit, p.before.value_or(""));
  if (!r) return base::Fail(r.error());
  return nodeapi::DmThreadsListResult{std::move(r->threads), r->more};
}

Out<m::DmThreadStart> DMFamily::DmThreadStart(rpc::Call& c, nodeapi::DmThreadStartParams& p) {
  auto r = engine_->ThreadStart(c.Ctx(), p.peer_id);
  if (!r) return base::Fail(r.error());
  return nodeapi::DmThreadStartResult{std::move(*r)};
}

Out<m::DmThreadSet> DMFamily::DmThreadSet(rpc::Call& c, nodeapi::DmThreadSetParams& p) {
  // muted and pinned go on just as they were decoded, with no default filled in here, since a call
  // may set only one of them.
  auto r = engine_->ThreadSet(c.Ctx(), p.thread_id, p.muted, p.pinned);
  if (!r) return base::Fail(r.error());
  return nodeapi::DmThreadSetResult{std::move(*r)};
}

Out<m::DmHistory> DMFamily::DmHistory(rpc::Call& c, nodeapi::DmHistoryParams& p) {
  auto r = engine_->History(c.Ctx(), p.thread_id, p.limit, p.before.value_or(""));
  if (!r) return base::Fail(r.error());
  return nodeapi::DmHistoryResult{std::move(r->messages), r->more};
}

Out<m::DmEdit> DMFamily::DmEdit(rpc::Call& c, nodeapi::DmEditParams& p) {
  auto r = engine_->Edit(c.Ctx(), p.message_id, p.text);
  if (!r) return base::Fail(r.error());
  return nodeapi::DmEditResult{std::move(*r)};
}

Out<m::DmDelete> DMFamily::DmDelete(rpc::Call& c, nodeapi::DmDeleteParams& p) {
  // Delete returns a status and has no value to pass on, so success is an empty result. React,
  // Read and SetTyping follow the same pattern.
  if (auto s = engine_->Delete(c.Ctx(), p.message_id, p.scope.str()); !s) return base::Fail(s.error());
  return nodeapi::DmDeleteResult{};
}

Out<m::DmReact> DMFamily::DmReact(rpc::Call& c, nodeapi::DmReactParams& p) {
  if (auto s = engine_->React(c.Ctx(), p.message_id, p.emoji, p.on); !s) return base::Fail(s.error());
  return nodeapi::DmReactResult{};
}

Out<m::DmRead> DMFamily::DmRead(rpc::Call& c, nodeapi::DmReadParams& p) {
  // window_id goes along because the engine refuses a read from a window that is not on screen and
  // focused.
  if (auto s = engine_->Read(c.Ctx(), p.thread_id, p.message_ids, p.window_id); !s)
    return base::Fail(s.error());
  return nodeapi::DmReadResult{};
}

Out<m::DmTyping> DMFamily::DmTyping(rpc::Call&, nodeapi::DmTypingParams& p) {
  if (auto s = engine_->SetTyping(p.thread_id, p.on); !s) return base::Fail(s.error());
  return nodeapi::DmTypingResult{};
}

Out<m::DmSearch> DMFamily::DmSearch(rpc::Call& c, nodeapi::DmSearchParams& p) {
  auto r = engine_->Search(c.Ctx(), p);
  if (!r) return base::Fail(r.error());
  nodeapi::DmSearchResult out;
  out.more = r->more;
  // The inner braces wrap each hit in the result's own element type; the hits are moved, since r
  // is not used again.
  for (auto& h : r->hits) out.hits.push_back({std::move(h)});
  return out;
}

Out<m::DmPollVote> DMFamily::DmPollVote(rpc::Call& c, nodeapi::DmPollVoteParams& p) {
  auto r = engine_->PollVote(c.Ctx(), p.message_id, p.option_ids);
  if (!r) return base::Fail(r.error());
  return nodeapi::DmPollVoteResult{std::move(*r)};
}

Out<m::DmPresence> DMFamily::DmPresence(rpc::Call&, nodeapi::DmPresenceParams&) {
  return nodeapi::DmPresenceResult{engine_->Presence()};
}

Out<m::DmLinkOpen> DMFamily::DmLinkOpen(rpc::Call& c, nodeapi::DmLinkOpenParams& p) {
  // The locked node is kept until the method returns, so it cannot be destroyed while the link is
  // being opened.
  auto node = node_.lock();
  if (!node) return rpc::Fail("internal", "the node is stopping");
  std::weak_ptr<dm::Engine> engine = engine_;
  // Keeps two outcomes apart. An engine that is gone, or a message it does not have, gives an
  // empty optional; a failure inside MessageText stays an error and reaches the caller unchanged,
  // for example as no_key.
  TextSource source = [engine](const base::Context&, const std::string& thread,
                               const std::string& message) -> base::Result<std::optional<std::string>> {
    auto e = engine.lock();
    if (!e) return std::optional<std::string>();
    auto t = e->MessageText(thread, message);
    if (!t) return base::Fail(t.error());
    if (!t->second) return std::optional<std::string>();
    return std::optional<std::string>(t->first);
  };
  // A call without a click passes an empty kind, which leaves it to LinkOpen to judge.
  LinkOpenRequest req{p.thread_id, p.message_id, p.url, p.click ? p.click->kind.str() : ""};
  // The local copy keeps the opener alive while LinkOpen works with the raw pointer taken from it.
  auto opener = opener_;
  if (auto s = LinkOpen(c.Ctx(), source, req, *pace_, *clock_, opener.get()); !s)
    return base::Fail(s.error());
  return nodeapi::DmLinkOpenResult{};
}

}  // namespace quiv::families
