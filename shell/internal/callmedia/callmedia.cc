/*
 * Decides when a call may use the microphone and camera. Arm opens the single grant, call events
 * bind it to an id or end it, and a lapse timer or a lost link takes it back. Code that changes
 * the wanted state does so under one mutex and then goes through UnlockAndFlush, which calls the
 * app's setters with the mutex released; group reports follow that step, also unlocked. Accepting
 * needs an earlier call event, because only those fill the ringing set.
 */
#include "internal/callmedia/callmedia.h"

#include "pkg/nodeapi/methods.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace quiv::callmedia {

bool MemMarker::Asked() {
  std::lock_guard lk(mu_);
  return asked_;
}

base::Status MemMarker::MarkAsked() {
  std::lock_guard lk(mu_);
  asked_ = true;
  return {};
}

AfterFn AfterOn(std::shared_ptr<clock::Clock> clk) {
  // Capturing the shared pointer keeps the clock alive for as long as the returned function
  // exists.
  return [clk](Duration d, std::function<void()> f) -> StopFn {
    auto t = clk->AfterFunc(d, std::move(f));
    return [t] { return t->Stop(); };
  };
}

std::string NormaliseID(std::string_view id) {
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  std::string out(id);
  // The cast to unsigned char is needed because tolower on a negative char value is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidCallID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Hex digits of either case pass, so ids are normalised before they are compared or stored.
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

Gate::Gate(Options o) : o_(std::move(o)) {
  if (!o_.after) o_.after = AfterOn(clock::Real());
  Listen(own_events_);
}

Gate::~Gate() { Close(); }

void Gate::Log(const std::string& s) const {
  if (o_.logf) o_.logf(s);
}

// Every check comes before the first change, so a refused call leaves the grant, the sleep hold
// and the marker as they were.
base::Status Gate::Arm(std::string_view kind, std::string_view call_id, std::string_view media) {
  if (kind != "place" && kind != "accept") return base::Fail("callmedia: kind must be place or accept");
  const std::string id = NormaliseID(call_id);
  if (media != "audio" && media != "video") return base::Fail("callmedia: media must be audio or video");
  if (kind == "accept" && !ValidCallID(id)) return base::Fail("callmedia: not a call id");
  Lock lk(mu_);
  if (closed_) return base::Fail("callmedia: closed");
  if (g_) return base::Fail("callmedia: a call already holds the camera and microphone");
  if (kind == "accept" && !ringing_.contains(id))
    return base::Fail("callmedia: no call is ringing here with that id");
  Grant g;
  // The number ties a lapse timer to its own grant: a late callback from grant 1 finds seq 2 and
  // does nothing.
  g.seq = ++seq_;
  g.kind = std::string(kind);
  g.media = std::string(media);
  // A place grant starts with no id, whatever the caller passed; OnCall fills it in later.
  if (kind == "accept") g.call_id = id;
  if (o_.sleep) g.release = o_.sleep->Hold(kHoldReason, group_.contains(id) || media == "video");
  if (kind == "place") {
    uint64_t seq = g.seq;
    g.stop = o_.after(kPlaceLapse, [this, seq] { Lapse(seq); });
  }
  g_ = std::move(g);
  allowed_ = true;
  cam_ = media == "video";
  UnlockAndFlush(lk);
  if (o_.marker && !o_.marker->Asked()) {
    if (auto s = o_.marker->MarkAsked(); !s) {
      Log("callmedia: could not remember the explainer: " + s.error().Text());
    }
  }
  return {};
}

// The caller holds mu_ and must flush afterwards, since only the wanted flags change here. Without
// a grant it just clears them, so repeated calls are harmless.
void Gate::DropLocked() {
  if (!g_) {
    allowed_ = cam_ = false;
    return;
  }
  if (g_->stop) g_->stop();
  if (g_->release) g_->release();
  g_.reset();
  allowed_ = cam_ = false;
}

void Gate::DisarmWith(std::string_view reason) {
  Lock lk(mu_);
  std::optional<std::string> group_id;
  // The id is copied out before DropLocked destroys the grant. Erasing it from the group set also
  // keeps a later "ended" event from reporting the same call twice.
  if (g_ && !g_->call_id.empty() && group_.contains(g_->call_id)) {
    group_id = g_->call_id;
    group_.erase(g_->call_id);
  }
  DropLocked();
  UnlockAndFlush(lk);
  if (!group_id) return;
  if (!reason.empty()) {
    if (o_.on_group_disarmed) o_.on_group_disarmed(*group_id, std::string(reason));
  } else if (o_.on_group_ended) {
    o_.on_group_ended(*group_id, "");
  }
}

base::Status Gate::ArmCamera(std::string_view call_id) {
  const std::string id = NormaliseID(call_id);
  if (!id.empty() && !ValidCallID(id)) return base::Fail("callmedia: not a call id");
  Lock lk(mu_);
  // The empty check matters: a place grant not yet bound has an empty call_id, which an empty id
  // would otherwise match.
  if (closed_ || !g_ || id.empty() || id != g_->call_id)
    return base::Fail("callmedia: no grant is open for that call");
  cam_ = true;
  UnlockAndFlush(lk);
  return {};
}

void Gate::DisarmCamera() {
  Lock lk(mu_);
  if (!(g_ && g_->media == "video")) cam_ = false;
  UnlockAndFlush(lk);
}

bool Gate::Allowed() const {
  std::lock_guard lk(mu_);
  return allowed_;
}

bool Gate::Holds(std::string_view call_id) const {
  const std::string id = NormaliseID(call_id);
  std::lock_guard lk(mu_);
  return !id.empty() && g_ && id == g_->call_id;
}

bool Gate::IsGroup(std::string_view call_id) const {
  const std::string id = NormaliseID(call_id);
  std::lock_guard lk(mu_);
  return group_.contains(id);
}

bool Gate::Asked() const { return o_.marker && o_.marker->Asked(); }

void Gate::NoteGroupLocked(const std::string& id) {
  // When 64 ids are held, all are forgotten except the one the open grant is using, so the set
  // restarts with at most two entries.
  if (group_.size() >= kMaxGroups) {
    std::set<std::string> keep;
    if (g_ && !g_->call_id.empty() && group_.contains(g_->call_id)) keep.insert(g_->call_id);
    group_.swap(keep);
  }
  group_.insert(id);
}

void Gate::Listen(nodelink::Events& events) {
  events.On<nodeapi::event::CallIncoming>([this](const nodeapi::EventDataCallIncoming& d) {
    OnCall(true, d.call_id, "", "", d.kind ? d.kind->str() : "", "");
  });
  events.On<nodeapi::event::CallState>([this](const nodeapi::EventDataCallState& d) {
    OnCall(false, d.call_id, d.state.str(), d.role.str(), d.kind ? d.kind->str() : "",
           d.reason ? d.reason->str() : "");
  });
}

void Gate::OnEvent(std::string_view name, std::string_view data) { own_events_.Deliver(name, data); }

void Gate::OnCall(bool incoming, std::string_view call_id, const std::string& state, const std::string& role,
                  const std::string& kind, const std::string& reason) {
  const std::string id = NormaliseID(call_id);
  // A call id out of form names no call this gate could ever grant.
  if (!ValidCallID(id)) return;
  Lock lk(mu_);
  const bool ended = !incoming && state == nodeapi::CallStateName::kEnded;
  // An ending call is not added here, so was_group below is true only for a call noted as a group
  // earlier.
  if (kind == nodeapi::CallKind::kGroup && !ended) NoteGroupLocked(id);
  if (incoming) {
    ringing_.insert(id);
    UnlockAndFlush(lk);
    return;
  }
  if (ended) {
    bool was_group = group_.erase(id) > 0;
    ringing_.erase(id);
    if (g_ && g_->call_id == id) DropLocked();
    UnlockAndFlush(lk);
    if (was_group && o_.on_group_ended) o_.on_group_ended(id, reason);
    return;
  }
  if (role == nodeapi::CallRole::kCallee) ringing_.insert(id);
  // The first caller-side state names the placed call and stops its lapse timer. Later ids find
  // call_id filled and leave it alone.
  if (g_ && g_->kind == "place" && g_->call_id.empty() && role == nodeapi::CallRole::kCaller) {
    g_->call_id = id;
    if (g_->stop) {
      g_->stop();
      g_->stop = nullptr;
    }
  }
  UnlockAndFlush(lk);
}

void Gate::Lapse(uint64_t seq) {
  Lock lk(mu_);
  // The callback may already be waiting for the mutex when the grant is bound, dropped or
  // replaced, so all three conditions are checked again.
  if (g_ && g_->seq == seq && g_->call_id.empty()) {
    Log("callmedia: place grant lapsed with no call bound");
    g_->stop = nullptr;  // this is that timer
    DropLocked();
  }
  UnlockAndFlush(lk);
}

void Gate::LinkDown() {
  Lock lk(mu_);
  if (link_stop_) {
    link_stop_();
    link_stop_ = nullptr;
  }
  // With no grant to protect, the known calls are forgotten at once instead of after the 30 s
  // wait.
  if (!g_ || closed_) {
    ringing_.clear();
    group_.clear();
    return;
  }
  uint64_t token = ++link_token_;
  link_stop_ = o_.after(kLinkLapse, [this, token] { LinkLapse(token); });
}

void Gate::LinkUp() {
  Lock lk(mu_);
  if (link_stop_) {
    link_stop_();
    link_stop_ = nullptr;
  }
  // Changing the token makes a lapse callback that has already fired, but not yet taken the mutex,
  // stale.
  ++link_token_;
}

void Gate::LinkLapse(uint64_t token) {
  Lock lk(mu_);
  if (!link_stop_ || token != link_token_) return;
  link_stop_ = nullptr;
  ringing_.clear();
  std::optional<std::string> group_id;
  if (g_ && !g_->call_id.empty() && group_.contains(g_->call_id)) group_id = g_->call_id;
  group_.clear();
  DropLocked();
  UnlockAndFlush(lk);
  if (group_id && o_.on_group_ended) o_.on_group_ended(*group_id, "failed");
}

void Gate::Close() {
  Lock lk(mu_);
  closed_ = true;
  if (link_stop_) {
    link_stop_();
    link_stop_ = nullptr;
  }
  ++link_token_;
  DropLocked();
  UnlockAndFlush(lk);
}

void Gate::UnlockAndFlush(Lock& lk) {
  // One thread flushes at a time. Others, and a setter calling back into the gate, leave their
  // change for the running loop to pick up.
  if (flushing_ || (applied_ == allowed_ && cam_applied_ == CamWanted())) {
    lk.unlock();
    return;
  }
  flushing_ = true;
  for (;;) {
    if (applied_ != allowed_) {
      // The value is recorded and copied before unlocking, and the loop compares afresh after each
      // setter, so a change made meanwhile is still applied.
      applied_ = allowed_;
      bool v = applied_;
      lk.unlock();
      if (o_.allow) o_.allow(v);
      lk.lock();
    } else if (cam_applied_ != CamWanted()) {
      cam_applied_ = CamWanted();
      bool v = cam_applied_;
      lk.unlock();
      if (o_.camera) o_.camera(v);
      lk.lock();
    } else {
      break;
    }
  }
  flushing_ = false;
  lk.unlock();
}

}  // namespace quiv::callmedia
