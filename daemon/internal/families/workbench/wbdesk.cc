// The room's side of the Companion's desk: the drafts it offers the phones, the read asks and the
// release queue they feed, the frames to the drive phones, and the three local methods that grant,
// lower and list the Companion's reads.
#include "internal/consent/consent_readask.h"
#include "internal/consent/consent_release.h"
#include "internal/consent/phone.h"
#include "internal/families/workbench/wbcompanion.h"
#include "internal/families/workbench/wblink.h"
#include "internal/families/workbench/wbroom.h"

namespace quiv::families {
namespace m = nodeapi::method;

// Builds the drafts, the read asks and the release queue, in that order, because the later parts
// take the earlier ones. It does nothing unless both the consent and the Companion exist already.
void Room::BuildDrafts() {
  if (!cons_ || !co_) return;
  // The callbacks below hold the room and the consent weakly, so they do not keep either alive.
  // Each locks for the length of one call and falls back to a neutral answer when the owner is
  // gone.
  std::weak_ptr<Room> weak = weak_from_this();
  std::weak_ptr<consent::Consent> wcons = cons_;
  consent::DraftsConfig dc;
  dc.clock = o_.clock;
  dc.enabled = [wcons] {
    auto c = wcons.lock();
    return c && c->Enabled();
  };
  dc.paused = [wcons] {
    auto c = wcons.lock();
    return c && c->Paused();
  };
  // Lent as bare pointers: the manager and the machine must outlive the drafts, and the same goes
  // for the queue and release deps below.
  dc.sessions = mgr_.get();
  dc.prompts = mach_.get();
  dc.seat_for = [wcons](const std::string& sid) -> std::optional<consent::Seat> {
    auto c = wcons.lock();
    return c ? c->SeatFor(sid) : std::nullopt;
  };
  dc.auto_seat = [wcons](const std::string& sid) {
    auto c = wcons.lock();
    return c && c->AutoSeat(sid);
  };
  std::weak_ptr<Companion> wco = co_;
  dc.labels = [wco](const std::string& sid, const std::string& text) {
    auto c = wco.lock();
    return c ? c->Tap()->LabelsFor(sid, text) : std::vector<std::string>{};
  };
  dc.grants = HandsRepoGrants(o_.hands);
  // Only folder grants marked as repositories are passed on, under their resolved path if there is
  // one: path /a with real_path /b is given as /b, with an empty real_path as /a.
  dc.repo_grants = [weak] {
    std::vector<workbench::Grant> out;
    auto r = weak.lock();
    if (!r) return out;
    for (const auto& g : r->HandsGrants())
      if (g.repo)
        out.push_back(workbench::Grant{g.id, g.real_path.empty() ? g.path : g.real_path, "", false});
    return out;
  };
  dc.send = [weak](const nlohmann::json& frame, const std::string& device) {
    auto r = weak.lock();
    return r ? r->SendDrive(frame, device) : 0;
  };
  dc.paired = [weak] {
    auto r = weak.lock();
    return r ? r->Paired() : 0;
  };
  // Draft rows carry no device, hence the empty argument; the release queue's rows below do name
  // one.
  dc.audit = [wcons](const std::string& event, const std::string& actor, const std::string& sid,
                     int64_t bytes, const std::string& outcome, const std::string& reason) {
    if (auto c = wcons.lock()) c->Rec(event, actor, sid, "", bytes, outcome, reason);
  };
  drafts_ = std::make_shared<consent::Drafts>(std::move(dc));
  // The Companion gets a bare pointer, so drafts_ has to stay alive while the Companion can still
  // use it.
  co_->SetDesk(drafts_.get());

  consent::ReadAsksConfig ac;
  ac.clock = o_.clock;
  ac.consent = cons_;
  ac.sessions = mgr_.get();
  ac.send = [weak](const nlohmann::json& frame, const std::string& device) {
    auto r = weak.lock();
    return r && r->drafts_ ? r->SendDrive(frame, device) : 0;
  };
  asks_ = std::make_shared<consent::ReadAsks>(std::move(ac));
  cons_->SetReadAsks(asks_);
  // The Companion holds the asks weakly; once they are gone a request comes back as an empty id
  // and an empty refusal word.
  std::weak_ptr<consent::ReadAsks> wasks = asks_;
  co_->SetRequestRead([wasks](const std::string& sid, const std::string& level, std::chrono::seconds ttl) {
    auto a = wasks.lock();
    return a ? a->Request(sid, level, ttl) : std::pair<std::string, std::string>{"", ""};
  });
  // The three phone handlers share ownership of the asks, so they need no check before using them.
  auto asks = asks_;
  cons_->SetPhoneHandler("read.grant",
                         [asks](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string&,
                                const std::string& body) { asks->OnGrant(ph, body); });
  cons_->SetPhoneHandler("read.deny",
                         [asks](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string&,
                                const std::string& body) { asks->OnDeny(ph, body); });
  cons_->SetPhoneHandler("read.stop",
                         [asks](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string&,
                                const std::string& body) { asks->OnStop(ph, body); });

  // The release queue: a text released while its session is busy waits for a later turn end.
  consent::QueueConfig qc;
  qc.clock = o_.clock;
  qc.executor = o_.executor;
  qc.sessions = mgr_.get();
  qc.prompts = mach_.get();
  qc.quiet_for = [weak](const std::string& sid) {
    auto r = weak.lock();
    return r ? r->mgr_->QuietFor(sid) : std::pair<std::chrono::nanoseconds, bool>{{}, false};
  };
  // With the consent gone the standard window applies instead of the session's own.
  qc.quiet_window = [wcons](const std::string& sid) {
    auto c = wcons.lock();
    return c ? c->LineQuietFor(sid) : std::chrono::nanoseconds(consent::kQuietWindow);
  };
  qc.usable = [wcons] {
    auto c = wcons.lock();
    return c && c->Enabled() && !c->Paused();
  };
  // Unlike the other fallbacks this one answers true: a missing consent counts as locked out, so
  // the queue is not told that it may go on.
  qc.locked_out = [wcons] {
    auto c = wcons.lock();
    return !c || c->LockedOut();
  };
  qc.seat_for = [wcons](const std::string& sid) -> std::optional<consent::Seat> {
    auto c = wcons.lock();
    return c ? c->SeatFor(sid) : std::nullopt;
  };
  qc.auto_seat = [wcons](const std::string& sid) {
    auto c = wcons.lock();
    return c && c->AutoSeat(sid);
  };
  // A missing consent is an error here rather than a neutral value, because the queue must learn
  // that the text was not typed.
  qc.type = [wcons](const std::string& sid, uint64_t gen,
                    const std::string& text) -> base::Result<consent::Typed> {
    auto c = wcons.lock();
    if (!c) return base::Fail("workbench: the consent is closed");
    return c->TypeIntoAs(sid, gen, text, {}, true, false);
  };
  qc.audit = [wcons](const std::string& actor, const std::string& sid, const std::string& device,
                     int64_t bytes, const std::string& outcome, const std::string& reason) {
    if (auto c = wcons.lock()) c->Rec("release", actor, sid, device, bytes, outcome, reason);
  };
  qc.send = [weak](const nlohmann::json& frame, const std::string& device) {
    // SendDrive takes an empty device to mean every drive phone, so without this check a frame
    // with no addressee would go to all of them.
    if (auto r = weak.lock(); r && !device.empty()) r->SendDrive(frame, device);
  };
  qc.on_queue = [weak](const std::string& sid) {
    if (auto r = weak.lock()) r->PublishSession(sid);
  };
  // One queue is shared by the consent, the drafts and the release handler, so all three work on
  // the same waiting texts.
  queue_ = consent::ReleaseQueue::New(std::move(qc));
  cons_->SetQueue(queue_);
  drafts_->SetQueue(queue_);

  consent::ReleaseDeps rd;
  rd.consent = cons_;
  rd.drafts = drafts_.get();
  rd.sessions = mgr_.get();
  rd.prompts = mach_.get();
  rd.queue = queue_;
  // A phone-released start runs on the agent login the laptop's own sessions of that folder use,
  // so the manager can hold the start to it.
  rd.before_start = [weak](const std::string& grant) {
    if (auto r = weak.lock(); r && r->missions_) r->missions_->SetPhoneLogin(grant);
  };
  // The handler copies rd, whose drafts member is a bare pointer. Capturing the shared pointer
  // beside it keeps the drafts alive as long as the handler exists.
  auto drafts = drafts_;
  cons_->SetPhoneHandler("release",
                         [rd, drafts](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string&,
                                      const std::string& body) { consent::OnRelease(rd, ph, body); });
}

// Sends to the ready phones of drive scope, or to just one of them when a device is named. The
// result counts frames handed over, not receipts: with two ready drive phones and one of another
// scope, an empty device gives 2, and an unknown device gives 0.
int Room::SendDrive(const nlohmann::json& frame, const std::string& device) {
  int n = 0;
  for (const auto& ph : late_->Phones()) {
    if (!ph->Ready() || ph->Scope() != "drive") continue;
    if (!device.empty() && ph->DeviceID() != device) continue;
    consent::SendTo(ph, frame);
    ++n;
  }
  return n;
}

namespace {

// A refusal of the consent as the local API's error.
tl::unexpected<base::Error> ReadGrantFail(const std::string& reason) {
  // Reasons a caller can act on get their own error. Whatever is left, an empty reason included,
  // becomes invalid_state with the word kept in args under "why".
  if (reason == "bad_ttl" || reason == "bad_level") return rpc::InvalidParams("invalid params: " + reason);
  if (reason == "not_found" || reason == "unknown_session") return rpc::Fail("not_found", "that is not here");
  if (reason == "gesture_required") return rpc::Fail("gesture_required", consent::kGestureMsg);
  rpc::Problem pr;
  pr.reason = "invalid_state";
  pr.message = "no read: " + reason;
  pr.args["why"] = reason;
  return rpc::FailProblem(pr);
}

}  // namespace

// Each handler takes a strong hold on the room for the length of one call, so the room cannot go
// away halfway through it.
void Room::BindCompanion(core::Binder& b) {
  std::weak_ptr<Room> weak = weak_from_this();
  b.Bind<m::WbWatchSet>([weak](rpc::Call& c, nodeapi::WbWatchSetParams& p) -> Out<m::WbWatchSet> {
    auto r = weak.lock();
    if (!r || !r->cons_) return rpc::Fail("internal", "the workbench is stopping");
    const std::string level = p.level.str();
    // Stays empty for "off", since lowering a watch needs no hold. For other levels the hold is
    // bound to the method and the session, so one made for session a does not name session b.
    std::string tok;
    if (level != "off") {
      // Only a verified hold at the laptop widens what the Companion reads.
      auto t = r->LaptopHold(c, "wb.watch.set", p.witness, "wb.watch.set:" + p.sid);
      // Returning here leaves the watch as it was, because SetWatch has not been called yet.
      if (!t) return base::Fail(t.error());
      tok = *t;
    }
    auto until = r->cons_->SetWatch(p.sid, level, std::chrono::seconds(p.ttl_s), tok);
    if (!until) {
      // An error that is not a ConsentError has no reason word, so it ends up as invalid_state
      // with an empty "why".
      const auto* ce = until.error().As<consent::ConsentError>();
      return ReadGrantFail(ce ? ce->reason : "");
    }
    r->Publish(c);
    // The level is read back rather than echoed, so the answer shows what is in force now. If that
    // is "off" but SetWatch gave a time, that time is reported instead.
    auto [now, expires] = r->cons_->WatchLevel(p.sid);
    nodeapi::WbWatchSetResult out;
    out.sid = p.sid;
    out.level = nodeapi::WbWatchSetResultLevel(now);
    if (now != "off") {
      out.expires_at = WbTS(expires);
    } else if (*until != base::Time{}) {
      out.expires_at = WbTS(*until);
    }
    return out;
  });
  b.Bind<m::WbRepoWatchSet>([weak](rpc::Call& c, nodeapi::WbRepoWatchSetParams& p) -> Out<m::WbRepoWatchSet> {
    auto r = weak.lock();
    if (!r || !r->cons_ || !r->co_) return rpc::Fail("internal", "the workbench is stopping");
    const std::string level = p.level.str();
    std::string tok;
    // The same rule as for a session: only widening asks for a hold, here bound to the folder
    // grant.
    if (level != "off") {
      auto t = r->LaptopHold(c, "wb.repo.watch.set", p.witness, "wb.repo.watch.set:" + p.repo_grant_id);
      if (!t) return base::Fail(t.error());
      tok = *t;
    }
    auto until = r->co_->Repo()->Set(p.repo_grant_id, level, std::chrono::seconds(p.ttl_s), tok);
    // A failed change returns before ForgetAsk, so the ask stays listed and can still be answered.
    // A successful "off" clears it as well.
    if (!until) return ReadGrantFail(until.error().reason);
    // The ask for this folder is answered.
    r->co_->ForgetAsk(p.repo_grant_id);
    r->Publish(c);
    auto [now, expires] = r->co_->Repo()->Level(p.repo_grant_id);
    nodeapi::WbRepoWatchSetResult out;
    out.repo_grant_id = p.repo_grant_id;
    out.level = nodeapi::WbRepoWatchSetResultLevel(now);
    // A watch that is off has no end, so expires_at is left unset.
    if (now != "off") out.expires_at = WbTS(expires);
    return out;
  });
  b.Bind<m::WbRepoWatchList>([weak](rpc::Call&, nodeapi::WbRepoWatchListParams&) -> Out<m::WbRepoWatchList> {
    nodeapi::WbRepoWatchListResult out;
    auto r = weak.lock();
    // A room that is stopping gives an empty list here, not an error as the two setters do.
    if (!r || !r->co_) return out;
    for (const auto& row : r->co_->Repo()->List()) {
      nodeapi::WbRepoWatchGrant g;
      g.repo_grant_id = row.grant_id;
      g.level = nodeapi::WbRepoWatchGrantLevel(row.level);
      g.expires_at = WbTS(row.expires);
      out.grants.push_back(std::move(g));
    }
    // These are requests still waiting for an answer, not grants, so they carry a level but no
    // expiry.
    for (const auto& [grant, level] : r->co_->Asks()) {
      nodeapi::WbRepoWatchAsk a;
      a.repo_grant_id = grant;
      a.level = nodeapi::WbRepoWatchAskLevel(level);
      out.asks.push_back(std::move(a));
    }
    return out;
  });
}

}  // namespace quiv::families
