// The workbench's method table: every wb.* method registered in one fixed order, the full room's
// handlers and the light room's fixed answers, and wb.state. A method whose engine comes with a
// later part of the workbench holds its slot here with the not-built answer, so the order never
// changes when it lands.
#include "internal/core/node.h"
#include "internal/families/consent/consent_family.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/families/workbench/workbench_family.h"

namespace quiv::families {
namespace m = nodeapi::method;
namespace {

constexpr const char* kNoTmux = "tmux is not on this laptop, so Workbench cannot start";

// The light room's refusal of a method that needs the manager.
template <class M>
void Refuse(Binder& b) {
  b.Bind<M>([](rpc::Call&, typename M::Params&) -> Out<M> { return rpc::Fail("invalid_state", kNoTmux); });
}

// A fixed answer of the light room.
template <class M>
void Answer(Binder& b, typename M::Result r) {
  b.Bind<M>([r = std::move(r)](rpc::Call&, typename M::Params&) -> Out<M> { return r; });
}

}  // namespace

void Room::Publish(rpc::Call& c) {
  c.After([weak = node_] {
    if (auto n = weak.lock()) n->Publish();
  });
}

void Room::Bind(Binder& b) {
  std::weak_ptr<Room> self = weak_from_this();
  if (!Full()) {
    BindLight(b);
    return;
  }
  HookFamily(mach_, o_.log).Bind(b);
  consent_family_->BindOptOut(b);
  ShellHookFamily(shell_).Bind(b);
  // The parity methods: the resume list and the completer.
  reads_->BindParity(b);
  consent_family_->BindPresence(b);

  b.Bind<m::WbState>(self, &Room::State);
  b.Bind<m::WbSessionsList>(self, &Room::List);
  // The Companion's read grants and watches.
  BindCompanion(b);

  b.Bind<m::WbSessionNew>(self, &Room::New);
  b.Bind<m::WbSessionStop>(self, &Room::StopSession);
  b.Bind<m::WbSessionTerminal>(self, &Room::Terminal);
  b.Bind<m::WbAttach>(self, &Room::AttachTo);
  b.Bind<m::WbDetach>(self, &Room::Detach);
  b.Bind<m::WbInput>(self, &Room::Input);
  b.Bind<m::WbSnapshot>(self, &Room::Snapshot);
  // The phone link: pairing, devices and seats.
  BindPhone(b, true);
  // The face reads.
  reads_->BindReads(b);
  // The switches, approvals, the release queue's cancel, then the audit reads.
  consent_family_->BindControls(b);
  consent_family_->BindAudit(b);
}

void Room::BindLight(Binder& b) {
  std::weak_ptr<Room> self = weak_from_this();
  b.Bind<m::WbState>(self, &Room::State);
  Answer<m::WbSessionsList>(b, {});
  Refuse<m::WbWatchSet>(b);
  Refuse<m::WbRepoWatchSet>(b);
  Answer<m::WbRepoWatchList>(b, {});

  // The room's own refusals for seven, the phone link's handlers for the device list and revoke.
  BindPhone(b, false);
  Answer<m::WbReleaseCancel>(b, nodeapi::WbReleaseCancelResult{0});

  Refuse<m::WbSessionNew>(b);
  Refuse<m::WbSessionStop>(b);
  Refuse<m::WbSessionTerminal>(b);
  Refuse<m::WbAttach>(b);
  Refuse<m::WbDetach>(b);
  Refuse<m::WbInput>(b);
  Refuse<m::WbSnapshot>(b);
  Refuse<m::WbTranscriptGet>(b);
  Refuse<m::WbChangesGet>(b);
  Refuse<m::WbDiffGet>(b);
  Refuse<m::WbApprove>(b);
  Refuse<m::WbDeny>(b);
  Refuse<m::WbEnable>(b);
  Refuse<m::WbResume>(b);
  Answer<m::WbDisable>(b, nodeapi::WbDisableResult{false});
  Refuse<m::WbLockpolicySet>(b);
  Refuse<m::WbAwayhintSet>(b);
  Refuse<m::WbAutomodeSet>(b);
}

Out<m::WbState> Room::State(rpc::Call&, nodeapi::WbStateParams&) {
  nodeapi::WbStateResult out;
  out.tmux = nodeapi::WbStateResultTmux("missing");
  out.relay = nodeapi::WbStateResultRelay(RelayWord());
  out.paired = Paired();
  if (!Full()) {
    if (broken_) out.tmux = nodeapi::WbStateResultTmux("unsupported");
    return out;
  }
  auto s = cons_->StateSummary();
  out.enabled = s.enabled;
  out.tmux = nodeapi::WbStateResultTmux("ok");
  if (std::string v = mgr_->Tmux().version; !v.empty()) out.tmux_version = v;
  out.sessions = static_cast<int64_t>(mgr_->List().size());
  out.needs_you = mach_->AnyPending();
  out.remote_attached = static_cast<int64_t>(cons_->Banner().size());
  out.drive_while_locked = s.drive_while_locked;
  out.keep_awake = s.keep_awake;
  out.paused = s.paused;
  if (s.paused) out.pause_reason = nodeapi::PauseReason(s.pause_reason.empty() ? "other" : s.pause_reason);
  out.away_hint = cons_->AwayHint();
  out.auto_mode = cons_->AutoMode();
  return out;
}

}  // namespace quiv::families
