// The hands.* methods of the local API.
#include "internal/families/hands/hands_family.h"

#include <nlohmann/json.hpp>

#include "internal/families/hands/hands_emit.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {

namespace {

namespace m = nodeapi::method;
namespace ev = nodeapi::event;

// The grant store's mode for the local API's word.
std::string StoreMode(const std::string& api_mode) {
  // Any word other than "read_write" becomes "read", so an unknown mode falls to the narrower
  // access. ToGrant does the reverse translation for replies.
  return api_mode == "read_write" ? "read-write" : "read";
}

// Yields nothing when the params are not an object, lack "witness" or hold one that does not
// parse. It only extracts the gesture; judging it is left to WitnessCheck, which callers run
// first.
std::optional<nodewitness::Witness> WitnessOf(const std::string& params) {
  // The final false makes a parse failure return a discarded value instead of throwing, and
  // is_object() then rejects it. Empty params are read as an empty object for the same reason.
  auto j = nlohmann::json::parse(params.empty() ? "{}" : params, nullptr, false);
  if (!j.is_object() || !j.contains("witness")) return std::nullopt;
  auto w = nodewitness::FromJson(j["witness"]);
  if (!w) return std::nullopt;
  return *w;
}

}  // namespace

// ---- the hands.* methods ----

base::Status HandsFamily::WitnessCheck(const rpc::Call& c) {
  // Works on the raw params, not the decoded struct, because the check needs the method name
  // together with the JSON as it was sent.
  auto j = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
  return ver_->CheckParams(c.Method(), j);
}

void HandsFamily::Bind(Binder& b) {
  // Needs the family to be owned by a shared_ptr already; otherwise this pointer is empty and the
  // lock in the audit handler below always fails. Handlers hold it weakly so that the binder does
  // not keep the family alive.
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };
  auto stopping = [] { return rpc::Fail("internal", "the node is stopping"); };
  b.Bind<m::HandsList>(weak, &HandsFamily::HandsList);
  b.Bind<m::HandsGrant>(weak, &HandsFamily::HandsGrant);
  b.Bind<m::HandsGrantUpdate>(weak, &HandsFamily::HandsGrantUpdate);
  b.Bind<m::HandsRevoke>(weak, &HandsFamily::HandsRevoke);
  b.NotBuilt<m::HandsIndexRefresh>("not_available_yet");
  b.Bind<m::HandsBrowserOpen>(weak, &HandsFamily::HandsBrowserOpen);
  b.Bind<m::HandsPermissionCheck>(weak, &HandsFamily::HandsPermissionCheck);
  b.Bind<m::HandsPause>(weak, &HandsFamily::HandsPause);
  b.Bind<m::HandsResume>(weak, &HandsFamily::HandsResume);
  b.Bind<m::HandsApprove>(weak, &HandsFamily::HandsApprove);
  b.Bind<m::HandsDecline>(weak, &HandsFamily::HandsDecline);
  b.BindOwn<m::HandsAuditTail>([self, stopping](rpc::Call& c) -> Out<m::HandsAuditTail> {
    // The strong pointer lives until the handler returns, so the family cannot be destroyed
    // halfway through a read.
    auto f = self();
    if (!f) return stopping();
    // The contract's decoder reads the params, except that a "before" text that does not parse
    // means no bound (read here, apart) and a limit outside 1..500 the default; a wrong type is
    // refused as for every method.
    nlohmann::json j = nodeapi::RawJson{std::string(c.Params())}.Parse();  // depth-bounded
    std::optional<base::Time> before;
    if (j.is_object()) {
      if (auto it = j.find("before"); it != j.end() && it->is_string()) {
        if (auto t = base::ParseRFC3339(it->get<std::string>())) before = *t;
        // Erased whether or not the text parsed, so the decoder never sees a bad time string. A
        // "before" of another type, such as the number 5, stays in and is left for the decoder to
        // refuse.
        j.erase(it);
      }
    }
    nodeapi::HandsAuditTailParams p;
    // A discarded value carries no detail, so the raw text is decoded again to get an error
    // message for the reply.
    auto st = j.is_discarded() ? nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams)
                               : nodeapi::DecodeValue(j, &p, nodeapi::DecodeMode::kParams);
    if (!st) return rpc::InvalidParams(st.error().Text());
    // An out-of-range limit is replaced, not clamped: 500 stays 500, while 501, 0 and a missing
    // limit all give 50.
    int limit = p.limit && *p.limit >= 1 && *p.limit <= 500 ? static_cast<int>(*p.limit) : 50;
    auto page = f->AuditTail(limit, before);
    if (!page) return rpc::Fail("internal", "the action log could not be read", true);
    nodeapi::HandsAuditTailResult r;
    r.rows = std::move(page->rows);
    r.more = page->more;
    return r;
  });
}

Out<m::HandsList> HandsFamily::HandsList(rpc::Call&, nodeapi::HandsListParams&) { return View(); }

// Builds the whole snapshot afresh from the engine on every call. HandsList and PhoneHandsView
// both return it, so a change here reaches both.
nodeapi::HandsListResult HandsFamily::View() {
  auto st = StatusHands();
  nodeapi::HandsListResult r;
  r.state.paused = st.paused;
  r.state.pause_reason = st.pause_reason;
  r.state.link_secure = st.link_secure;
  // Independent of the pause flag: with a secure link and one registered hand this is true even
  // while paused is also true.
  r.state.hands_on = st.link_secure && eng_->Registered() > 0;
  r.permissions = Permissions();
  for (const auto& g : eng_->Grants()->List()) r.grants.push_back(ToGrant(g));
  for (const auto& c : eng_->Pending()) r.cards.push_back(ToCard(c));
  return r;
}

Out<m::HandsGrant> HandsFamily::HandsGrant(rpc::Call& c, nodeapi::HandsGrantParams& p) {
  if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  bool search = p.search.value_or(false), repo = p.repo.value_or(false);
  auto* store = eng_->Grants();
  auto g = store->Add(p.path, StoreMode(p.mode.str()), search);
  if (!g) return base::Fail(HandsFail(g.error()));
  // Add takes no repo flag, so a second store call sets it, and only when the stored value differs
  // from the requested one. The reply and the audit row then use the updated grant.
  if (g->repo != repo) {
    g = store->Update(g->id, std::nullopt, std::nullopt, repo);
    if (!g) return base::Fail(HandsFail(g.error()));
  }
  hands::Row row;
  row.ts = o_.clock->Now();
  // The "control" kind keeps this row out of AuditTail, which filters that kind. The append result
  // is discarded, so a failed log write does not turn a completed grant into an error.
  row.kind = "control";
  row.tool = "grant";
  row.outcome = "granted";
  row.approval = "dialog";
  row.grant = g->id;
  (void)eng_->AuditLog()->AppendRow(row);
  c.After([weak = weak_from_this()] {
    if (auto h = weak.lock()) h->Publish();
  });
  return nodeapi::HandsGrantResult{ToGrant(*g)};
}

Out<m::HandsGrantUpdate> HandsFamily::HandsGrantUpdate(rpc::Call& c, nodeapi::HandsGrantUpdateParams& p) {
  auto* store = eng_->Grants();
  auto g = store->Get(p.grant_id);
  if (!g) return rpc::Fail("not_found", "no such folder");
  std::optional<std::string> mode;
  if (p.mode) mode = StoreMode(p.mode->str());
  // Only widening needs a witness. Read to read-write widens, and so does turning search on for a
  // grant without it; going from read-write to read, or switching search off, passes without one.
  bool mode_widens = mode && *mode == "read-write" && g->mode != "read-write";
  bool widens = mode_widens || (!mode_widens && p.search.value_or(false) && !g->search);
  if (widens) {
    if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  }
  auto up = store->Update(p.grant_id, mode, p.search, p.repo);
  if (!up) return base::Fail(HandsFail(up.error()));
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "grant_update";
  row.outcome = "changed";
  row.grant = up->id;
  (void)eng_->AuditLog()->AppendRow(row);
  c.After([weak = weak_from_this()] {
    if (auto h = weak.lock()) h->Publish();
  });
  return nodeapi::HandsGrantUpdateResult{ToGrant(*up)};
}

Out<m::HandsRevoke> HandsFamily::HandsRevoke(rpc::Call& c, nodeapi::HandsRevokeParams& p) {
  auto* store = eng_->Grants();
  auto g = store->Get(p.grant_id);
  if (!g) return rpc::Fail("not_found", "no such folder");
  // The grant was fetched before this call because its id and last_indexed are still needed
  // afterwards for the audit row and the reply.
  if (auto st = store->Revoke(p.grant_id); !st) return base::Fail(HandsFail(st.error()));
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "revoke";
  row.outcome = "revoked";
  row.grant = g->id;
  (void)eng_->AuditLog()->AppendRow(row);
  c.After([weak = weak_from_this()] {
    if (auto h = weak.lock()) h->Publish();
  });
  return nodeapi::HandsRevokeResult{g->last_indexed.has_value()};
}

Out<m::HandsBrowserOpen> HandsFamily::HandsBrowserOpen(rpc::Call&, nodeapi::HandsBrowserOpenParams& p) {
  auto browser = Browser();
  if (!browser)
    return rpc::Fail(
        "not_available_yet",
        "The Companion's browser needs Google Chrome or Chromium on this computer, and none was found.");
  // Checked before the browser is touched. OpenLogin can still report a pause of its own, and that
  // is mapped below to the same "hands_paused" reason.
  if (eng_->Paused()) return rpc::Fail("hands_paused", "turn hands on to open the Companion's browser");
  auto st = browser->OpenLogin(p.url.value_or(""));
  if (!st) {
    const base::Error& e = st.error();
    if (e.Is(browserhand::kErrLoginURL)) return rpc::InvalidParams("url must be an http or https page");
    if (e.Is(browserhand::kErrTaskRunning))
      return rpc::Fail("not_available_yet", "The Companion's browser is in use; stop the task first.");
    if (e.Is(browserhand::kErrPaused))
      return rpc::Fail("hands_paused", "turn hands on to open the Companion's browser");
    return rpc::Fail("not_available_yet", "The Companion's browser can't open just now.", true);
  }
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "browser_login";
  row.outcome = "opened";
  (void)eng_->AuditLog()->AppendRow(row);
  return nodeapi::HandsBrowserOpenResult{true};
}

Out<m::HandsPermissionCheck> HandsFamily::HandsPermissionCheck(rpc::Call& c,
                                                               nodeapi::HandsPermissionCheckParams& p) {
  if (eng_->Paused()) return rpc::Fail("hands_paused", "turn hands on to check this");
  return nodeapi::HandsPermissionCheckResult{CheckPermission(c.Ctx(), p.permission)};
}

Out<m::HandsPause> HandsFamily::HandsPause(rpc::Call& c, nodeapi::HandsPauseParams& p) {
  // An explicit reason wins. Without one, a client of kind "cli" gives "quivctl" and any other
  // client gives "stop_button".
  std::string reason = p.reason ? p.reason->str() : c.Client().kind == "cli" ? "quivctl" : "stop_button";
  std::string scope = p.scope ? p.scope->str() : "hands";
  Pause(reason, scope, reason, &c);
  return nodeapi::HandsPauseResult{true};
}

Out<m::HandsResume> HandsFamily::HandsResume(rpc::Call& c, nodeapi::HandsResumeParams&) {
  if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  auto w = WitnessOf(c.Params());
  // Every kind but "shortcut" counts as "hold", and the duration is kept only if the witness says
  // it was held. A shortcut with held false gives "shortcut" and 0; a hold of 1200 ms gives "hold"
  // and 1200.
  std::string kind = w && w->kind == "shortcut" ? "shortcut" : "hold";
  int64_t held = w && w->held ? w->held_ms : 0;
  // The client's witness is exchanged for an engine token, which is what Resume accepts. This one
  // is issued for the word "resume", whereas HandsApprove has its token issued for the card id.
  auto token = eng_->IssueWitness("resume", kind, held);
  if (!token) return base::Fail(HandsFail(token.error()));
  if (auto st = eng_->Resume(*token); !st) return base::Fail(HandsFail(st.error()));
  // The helper is optional and is resumed only after the engine has accepted the token, so a
  // refused resume leaves it untouched.
  if (o_.helper) o_.helper->Resume();
  c.After([weak = weak_from_this()] {
    auto h = weak.lock();
    // The callback may outlive the family, in which case there is nothing left to announce.
    if (!h) return;
    nodeapi::EventDataHandsPaused d;
    d.paused = false;
    d.reason = "other";
    d.scope = "hands";
    h->Emit<ev::HandsPaused>(d);
    h->Publish();
  });
  return nodeapi::HandsResumeResult{false};
}

Out<m::HandsApprove> HandsFamily::HandsApprove(rpc::Call& c, nodeapi::HandsApproveParams& p) {
  // Link and pause are tested before the witness, so a request that cannot succeed is refused
  // before any token is issued. A missing road counts as an insecure link.
  if (!o_.road || !o_.road->Secure())
    return rpc::Fail("insecure_link", "hands run only over the encrypted link");
  if (eng_->Paused()) return rpc::Fail("hands_paused", "hands are paused");
  if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  auto w = WitnessOf(c.Params());
  std::string kind = w && w->kind == "shortcut" ? "shortcut" : "hold";
  int64_t held = w && w->held ? w->held_ms : 0;
  auto token = eng_->IssueWitness(p.card_id, kind, held);
  if (!token) return base::Fail(HandsFail(token.error()));
  // The digest comes from the client and travels with the card id, so the engine can tell which
  // contents of the card were approved.
  if (auto st = eng_->Approve(p.card_id, p.digest, "laptop", *token); !st)
    return base::Fail(HandsFail(st.error()));
  nodeapi::HandsApproveResult r;
  r.card_id = p.card_id;
  r.state = "approved";
  return r;
}

Out<m::HandsDecline> HandsFamily::HandsDecline(rpc::Call&, nodeapi::HandsDeclineParams& p) {
  // Every engine error gets this one answer, whatever its cause.
  if (auto st = eng_->Decline(p.card_id); !st) return rpc::Fail("not_found", "that is no longer waiting");
  return nodeapi::HandsDeclineResult{};
}

base::Result<HandsFamily::AuditPage> HandsFamily::AuditTail(int limit, std::optional<base::Time> before) {
  // Keep this filter in step with ToAuditRow, which drops the same two kinds. A kind dropped only
  // there would vanish after Tail had picked the page, leaving fewer rows than Tail counted while
  // "more" still came from Tail.
  auto page = eng_->AuditLog()->Tail(
      limit, before, [](const hands::Row& r) { return r.kind != "control" && r.kind != "begin"; });
  if (!page) return base::Fail(page.error());
  AuditPage out;
  for (const auto& row : page->rows)
    if (auto a = ToAuditRow(row)) out.rows.push_back(*a);
  out.more = page->more;
  return out;
}

PhoneHandsViewFn PhoneHandsView(std::weak_ptr<HandsFamily> hands) {
  // The returned function may be called long after this one returns, so it locks the family on
  // each call. The engine is tested too, because View dereferences it without a check.
  return [hands = std::move(hands)]() -> base::Result<nodeapi::HandsListResult> {
    auto h = hands.lock();
    if (!h || !h->Engine()) return base::Fail("families: hands are not wired");
    return h->View();
  };
}

PhoneHandsAuditFn PhoneHandsAudit(std::weak_ptr<HandsFamily> hands) {
  return [hands = std::move(hands)](
             int limit, std::optional<base::Time> before) -> base::Result<HandsFamily::AuditPage> {
    auto h = hands.lock();
    // Both a destroyed family and one without an engine end in an error, never in an empty page
    // that could pass for an empty log.
    if (!h || !h->Engine()) return base::Fail("families: hands are not wired");
    return h->AuditTail(limit, before);
  };
}

}  // namespace quiv::families
