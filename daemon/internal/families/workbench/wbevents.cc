// The room's events: what the engines report, turned into events for local clients and frames for
// paired phones, and the two shapes the face and the phones see.
#include "internal/base/timefmt.h"
#include "internal/consent/phone.h"
#include "internal/core/node.h"
#include "internal/families/workbench/wbcompanion.h"
#include "internal/families/workbench/wblink.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/families/workbench/wbtext.h"

namespace quiv::families {
namespace ev = nodeapi::event;
namespace {

// The longest prefix of at most max bytes that does not end inside a UTF-8 sequence.
std::string Cut(const std::string& s, size_t max) { return consent::CutUTF8(s, max); }

template <class T>
void SetIf(std::optional<T>& field, const std::string& v) {
  if (!v.empty()) field = T(v);
}

}  // namespace

nodeapi::WbSession WbSessionOf(const workbench::Record& r) {
  nodeapi::WbSession s;
  s.sid = r.sid;
  s.name = r.name;
  s.kind = nodeapi::WbSessionKind(r.kind);
  SetIf(s.repo_grant_id, r.grant_id);
  SetIf(s.cwd, r.cwd);
  SetIf(s.worktree, r.worktree);
  SetIf(s.branch, r.branch);
  s.created_by = nodeapi::WbSessionCreatedBy(r.created_by);
  SetIf(s.claude_session_id, r.claude_session_id);
  s.auth = nodeapi::WbSessionAuth(r.auth.empty() ? "unknown" : r.auth);
  s.watched = r.watched;
  s.sandbox = nodeapi::WbSessionSandbox(r.sandbox == "off" ? "off" : "on");
  SetIf(s.tmux_version, r.tmux_version);
  s.state = nodeapi::WbStateName(r.state == workbench::kStateRunning ? "working" : r.state);
  if (r.state == "needs_you" && !r.needs.empty()) {
    s.needs = nodeapi::WbNeeds(r.needs);
    SetIf(s.pending_id, r.pending_id);
  }
  s.since = WbTS(r.since);
  if (r.source == "hook" || r.source == "tmux" || r.source == "shellhook")
    s.source = nodeapi::WbSessionSource(r.source);
  if (r.seat) s.seat = true;
  return s;
}

nodeapi::WbApproval WbApprovalOf(const workbench::Approval& a) {
  nodeapi::WbApproval out;
  out.pending_id = a.pending_id;
  out.sid = a.sid;
  out.needs = nodeapi::WbNeeds(a.needs);
  SetIf(out.tool_name, Cut(a.tool_name, 64));
  out.preview = Cut(a.preview, 2000);
  out.preview_len = a.preview_len;
  if (a.more > 0) out.more = a.more;
  out.digest = a.digest;
  out.since = WbTS(a.since);
  out.expires_at = WbTS(a.expires_at);
  if (a.sandbox_off) out.sandbox_off = true;
  // Choices only with the digest they are checked against; the title only with them.
  if (!a.choices.empty() && !a.choices_digest.empty()) {
    SetIf(out.title, a.title);
    for (const auto& c : a.choices) {
      nodeapi::WbApprovalChoicesItem item;
      item.n = c.n;
      item.label = c.label;
      SetIf(item.detail, c.detail);
      out.choices.push_back(std::move(item));
    }
    out.choices_digest = a.choices_digest;
  }
  return out;
}

std::string GoneReason(const std::string& reason) {
  for (const char* w :
       {"killed", "timed_out", "session_ended", "answered_phone", "answered_laptop", "approved_elsewhere"})
    if (reason == w) return reason;
  return "killed";
}

nodeapi::WbSession Room::Session(const workbench::Record& r) {
  nodeapi::WbSession s = WbSessionOf(r);
  // Through the slot: sessions recovered while the consent is being built report before cons_ is set.
  auto cons = o_.consent ? o_.consent->Get() : nullptr;
  if (!cons) return s;
  if (auto seat = cons->SeatFor(r.sid))
    s.seat_open = nodeapi::WbSessionSeatOpen{seat->id, WbTS(seat->expires)};
  if (int n = cons->QueuedFor(r.sid); n > 0) s.releases_waiting = n;
  auto read = cons->SessionRead(r.sid);
  if (read.level == "L1" || read.level == "L2") {
    s.read_open =
        nodeapi::WbSessionReadOpen{nodeapi::WbSessionReadOpenLevel(read.level), WbTS(read.expires), false};
    if (read.from_phone) s.read_open->from_phone = true;
  }
  return s;
}

void Room::OnManagerEvent(const workbench::Event& e) {
  if (consent_event_) consent_event_(e);
  if (co_) co_->OnEvent(e);
  if (e.kind == "removed") {
    if (lives_) lives_->EndSession(e.sid, "removed");
    PushToPhones({{"t", "wb.session.gone"}, {"sid", e.sid}});
    if (drafts_) drafts_->DropWhere(e.sid, "session_ended", false);
    if (asks_) asks_->Drop(e.sid, "unknown_session");
    OnReadGrants();
    return;
  }
  if (!mgr_) return;
  auto rec = mgr_->Get(e.sid);
  if (!rec) return;
  // A seat session that comes or goes changes whether the Companion needs the relay.
  if (rec->kind == "claude" && rec->seat && (e.kind == "created" || (e.kind == "state" && rec->Finished())))
    OnReadGrants();
  if (rec->Finished() && drafts_) drafts_->DropWhere(e.sid, "session_ended", false);
  nodeapi::WbSession shown = Session(*rec);
  if (auto n = node_.lock()) n->Emit<ev::WbSessionState>(nodeapi::EventDataWbSessionState{shown});
  PushToPhones({{"t", "wb.session.state"}, {"session", ShapeJson(shown)}});
  if (rec->Finished()) {
    DropSession(e.sid);
    if (lives_) lives_->EndSession(e.sid, rec->state);
  }
}

void Room::OnNeedsYou(const workbench::Approval& a) {
  if (!a.held && !a.for_phone) return;
  nodeapi::WbApproval card = WbApprovalOf(a);
  // A prompt for the phone but not held goes to drive phones only.
  if (a.held)
    if (auto n = node_.lock()) n->Emit<ev::WbNeedsYou>(nodeapi::EventDataWbNeedsYou{card});
  PushDrivePhones({{"t", "wb.needs_you"}, {"approval", ShapeJson(card)}}, true);
}

void Room::OnGone(const std::string& pending_id, const std::string& sid, const std::string& reason) {
  nodeapi::EventDataWbNeedsYouGone d;
  d.pending_id = pending_id;
  d.sid = sid;
  d.reason = nodeapi::EventDataWbNeedsYouGoneReason(GoneReason(reason));
  if (auto n = node_.lock()) n->Emit<ev::WbNeedsYouGone>(d);
  // Not gated: a phone that showed the card must be able to take it down even when it is stale.
  PushDrivePhones(
      {{"t", "wb.needs_you.gone"}, {"pending_id", pending_id}, {"sid", sid}, {"reason", d.reason.str()}},
      false);
}

void Room::OnSeat(const std::string& sid) {
  if (!mgr_) return;
  // A laptop seat that ended takes the drafts riding on it; one-use drafts stay.
  if (drafts_ && cons_ && !cons_->SeatFor(sid)) drafts_->DropWhere(sid, "discarded", true);
  PublishSession(sid);
}

void Room::PublishSession(const std::string& sid) {
  if (!mgr_) return;
  std::weak_ptr<Room> weak = weak_from_this();
  auto task = [weak, sid] {
    auto r = weak.lock();
    if (!r || r->shut_) return;
    auto rec = r->mgr_->Get(sid);
    if (!rec) return;
    if (auto n = r->node_.lock())
      n->Emit<ev::WbSessionState>(nodeapi::EventDataWbSessionState{r->Session(*rec)});
  };
  if (o_.executor) {
    o_.executor->Post(std::move(task));
  } else {
    task();
  }
}

void Room::PhoneFresh(const std::shared_ptr<consent::ConsentPhone>& phone) {
  // The waiting cards go to a drive phone that attached or proved itself again.
  if (!phone || phone->Scope() != "drive") return;
  if (drafts_) drafts_->PushTo(phone->DeviceID());
  if (asks_) asks_->PushTo(phone->DeviceID());
  // And the prompts it can answer, which it may have missed while it was away.
  if (!built_ || !mach_ || !mgr_ || !PushGate(phone)) return;
  for (const auto& rec : mgr_->List())
    for (const auto& a : mach_->PendingPrompts(rec.sid))
      if (a.held || a.for_phone)
        consent::SendTo(phone, {{"t", "wb.needs_you"}, {"approval", ShapeJson(WbApprovalOf(a))}});
}

void Room::DropPhoneChannel(const std::shared_ptr<consent::ConsentPhone>& phone) {
  // A half-sent file cannot finish without its channel: the phone starts it again from offset 0.
  if (phone) uploads_->DropDevice(phone->DeviceID());
  if (missions_) missions_->DropPhone(phone);
  if (subs_) subs_->Drop(phone);
  if (lives_) lives_->DropChannel(phone);
}

void Room::OnTranscriptItem(const std::string& sid, const workbench::Item& item) {
  if (!built_ || !cons_ || !subs_) return;
  subs_->OnItem(sid, item);
}

bool Room::PushGate(const std::shared_ptr<consent::ConsentPhone>& phone) {
  return cons_ && phone && cons_->GateP(phone, consent::GateKind::kRead, false, false, false).empty();
}

void Room::PushToPhones(const nlohmann::json& frame) {
  if (!built_ || !cons_) return;
  auto gate = [this](const Phone& ph) { return PushGate(ph); };
  for (const auto& ph : PushTargets(late_->Phones(), missions_->MissionPhones(), false, gate, SameChannel))
    consent::SendTo(ph, frame);
}

void Room::PushDrivePhones(const nlohmann::json& frame, bool gated) {
  if (!built_ || !cons_) return;
  std::function<bool(const Phone&)> gate;
  if (gated) gate = [this](const Phone& ph) { return PushGate(ph); };
  for (const auto& ph : PushTargets(late_->Phones(), missions_->MissionPhones(), true, gate, SameChannel))
    consent::SendTo(ph, frame);
}

std::vector<nodeapi::WbApproval> Room::HeldApprovals() {
  std::vector<nodeapi::WbApproval> out;
  if (!mgr_ || !mach_) return out;
  for (const auto& rec : mgr_->List())
    for (const auto& a : mach_->PendingPrompts(rec.sid))
      if (a.held || a.for_phone) out.push_back(WbApprovalOf(a));
  return out;
}

}  // namespace quiv::families
