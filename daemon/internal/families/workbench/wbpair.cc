// The phone pairing, device and seat methods over the phone link line, the link events turned into
// local events (the SAS as four emoji), the device rows, and phone use switched on as soon as a
// pairing confirmed at the laptop completes.
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/consent/consent.h"
#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/wblink.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/hands/engine.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {
namespace m = nodeapi::method;
namespace ev = nodeapi::event;

// The table has one entry for each value a byte can hold, so a code byte can index it without a
// range check. Dropping an entry would break that.
const char* const kSasEmoji[256] = {
#include "internal/families/workbench/sas_table.inc"
};

namespace {

constexpr const char* kRelayOff = "the link to your phone is not on, so a phone cannot be paired";
constexpr const char* kNotPaired = "that phone is not paired";
constexpr const char* kNoCode = "there is no match code to confirm yet";

// Six random bytes give twelve hex digits after the prefix. The id is made here on the laptop, and
// the later status, confirm and cancel calls must quote it to reach the pairing.
std::string NewPairID() { return "pr-" + base::HexEncode(base::RandomBytes(6)); }

std::string SecondsTS(std::int64_t s) { return WbTS(base::Time(std::chrono::seconds(s))); }

// One emoji per code byte, in order. Equal bytes give equal emoji, so a code may show the same
// picture twice.
std::vector<std::string> Emoji(const std::array<std::uint8_t, 4>& sas) {
  return {kSasEmoji[sas[0]], kSasEmoji[sas[1]], kSasEmoji[sas[2]], kSasEmoji[sas[3]]};
}

// A label as the contract carries it: at most 60 characters.
std::string RowLabel(const std::string& label) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so only the other bytes are
    // counted. The cut therefore falls before the 61st character and not inside one: sixty
    // two-byte letters keep all 120 bytes, and the first byte of the next letter ends the loop.
    if ((static_cast<unsigned char>(label[i]) & 0xC0) != 0x80 && ++chars > 60) break;
    out.push_back(label[i]);
  }
  return out;
}

// Passes on the seven reasons listed here and turns any other text, the empty one included, into
// "disconnect", so the detached event carries one of eight known words.
std::string KeptReason(const std::string& r) {
  for (const char* k : {"lock", "sleep", "escape", "paused", "expired", "revoked", "disabled"})
    if (r == k) return r;
  return "disconnect";
}

// Waits in steps on the wall clock until ok() holds or the span has passed.
bool WaitFor(std::chrono::nanoseconds span, std::chrono::milliseconds step, const std::function<bool()>& ok) {
  // The steady clock only moves forward, so a change of the laptop's time neither stretches nor
  // cuts the wait.
  const auto until = std::chrono::steady_clock::now() + span;
  for (;;) {
    // The test comes before the deadline check, so ok() runs at least once even for a zero span,
    // and once more after the last sleep. The calling thread is blocked throughout, and the wait
    // can overrun by about one step plus the time ok() takes.
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace

// The laptop's own hold: the verifier's check of the witness for the method, a hold the shell
// measured, then (when `purpose` is set) a gesture token the link or the consent redeems.
base::Result<std::string> Room::LaptopHold(rpc::Call& c, const std::string& method,
                                           const std::optional<nodeapi::Witness>& w,
                                           const std::string& purpose, bool check) {
  auto hf = o_.hands;
  if (!hf || !hf->Engine() || !hf->Witnesses())
    return base::Fail(rpc::MakeFail("gesture_required", consent::kGestureMsg).ToBase());
  // The verifier takes each witness once: a handler that asks in two steps checks it only in the first.
  if (check) {
    // Empty params are read as an empty object. Parsing is told not to throw, so malformed text
    // becomes a discarded value that goes to the verifier like any other.
    auto params = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
    if (auto st = hf->Witnesses()->CheckParams(method, params); !st)
      return base::Fail(HandsFamily::HandsFail(st.error()));
  }
  // This holds even when check is false: without a witness of kind "hold" that was really held, no
  // token is issued.
  if (!w || w->kind.str() != "hold" || !w->held)
    return base::Fail(rpc::MakeFail("gesture_required", consent::kGestureMsg).ToBase());
  // With no purpose the caller only wants the witness checked. The empty string is then a success
  // and not a token.
  if (purpose.empty()) return std::string();
  // The token is issued for this exact purpose text. Callers that act on one device or session
  // append its id, as in "wb.seat.open:" plus the sid, so the purpose names the target as well as
  // the action.
  auto tok = hf->Engine()->IssueWitness(purpose, "hold", w->held_ms);
  if (!tok) return base::Fail(HandsFamily::HandsFail(tok.error()));
  return *tok;
}

std::optional<nodeapi::WbDevice> Room::DeviceFromInfo(const wblink::DeviceInfo& d) {
  nodeapi::WbDevice row;
  row.device_id = d.device;
  row.label = RowLabel(d.label);
  // Only "android" is kept as such; any other platform text is shown as "ios", so the row holds
  // one of two values.
  row.platform = nodeapi::WbDevicePlatform(d.platform == "android" ? "android" : "ios");
  row.paired_at = SecondsTS(d.paired_at);
  row.expires_at = SecondsTS(d.expires_at);
  if (line_) {
    if (auto t = line_->LastAttach(d.device)) row.last_attach_at = WbTS(*t);
  }
  // Without the consent part a phone is shown as unable to drive.
  row.drive = cons_ && cons_->ScopeFor(d.device) == "drive";
  return row;
}

// Gives nothing when the link is off, the id is unknown or the phone is revoked. Callers treat all
// three alike, as a phone that is not paired.
std::optional<nodeapi::WbDevice> Room::DeviceRow(const std::string& device) {
  auto link = line_ ? line_->Cur() : nullptr;
  if (!link) return std::nullopt;
  for (const auto& d : link->Devices())
    if (d.device == device && !d.revoked) return DeviceFromInfo(d);
  return std::nullopt;
}

std::string Room::DeviceLabel(const std::string& device) {
  auto link = line_ ? line_->Cur() : nullptr;
  // The empty string stands for no link, no id and an id the store does not hold, so callers need
  // no separate error path.
  if (!link || device.empty()) return "";
  auto p = link->Cfg().store->Get(device);
  // Stored labels were cleaned at pairing; a store written by hand is held to the same rule.
  return p ? wblink::CleanLabel(p->label) : "";
}

void Room::PublishStatus() {
  // The node is held weakly, so a status change that arrives after it has gone is dropped.
  if (auto n = node_.lock()) n->Publish();
}

// Reached from two sides: the task spawned on "wb.pair.done" and the polling loop in the confirm
// handler. The mutex is held to the end, so the later caller waits until the first has finished
// switching phone use on, and returns early if no armed record is left.
void Room::EnableAfterPair() {
  if (!line_ || !cons_ || !o_.hands || !o_.hands->Engine()) return;
  std::lock_guard g(line_->EnableMu());
  auto rec = line_->TakeEnable();
  if (!rec) return;
  // Uses the kind and length of the hold that the confirm handler stored with ArmEnable, so the
  // user's one hold at confirm also covers switching phone use on.
  auto tok = o_.hands->Engine()->IssueWitness("wb.enable", rec->enable_kind, rec->enable_held_ms);
  if (!tok) return;
  if (cons_->EnablePaired(*tok)) return;
  PublishStatus();
}

void Room::OnLinkEvent(const std::string& name, const nlohmann::json& f) {
  // A missing field or one that is not a string reads as empty, so an incomplete event does not
  // throw here.
  auto str = [&](const char* k) { return f.contains(k) && f[k].is_string() ? f[k].get<std::string>() : ""; };
  // A revoked or expired phone finishes nothing it was sending.
  if (name == "wb.device.revoked") uploads_->DropDevice(str("device"));
  if (!line_) return;
  auto n = node_.lock();
  if (name == "wb.pair.sas") {
    // Without a pairing record there is no id to report the code under, so the event is dropped.
    auto rec = line_->Pair();
    if (!rec) return;
    std::array<std::uint8_t, 4> sas{};
    if (f.contains("sas") && f["sas"].is_array() && f["sas"].size() == 4) {
      // The bytes are taken only if all four are integers. Each is masked to its low eight bits,
      // which keeps the emoji index within 0 to 255: a value of 261 would become 5.
      bool ints = true;
      for (const auto& v : f["sas"]) ints = ints && v.is_number_integer();
      if (ints)
        for (int i = 0; i < 4; ++i)
          sas[i] = static_cast<std::uint8_t>(f["sas"][i].get<std::int64_t>() & 0xff);
    }
    const std::string label = str("label");
    // Stored before the node check, so the status method can still name the phone if the pairing
    // fails later. The record keeps the label as received; it is shortened each time it is shown.
    line_->SetPairLabel(rec->id, label);
    if (!n) return;
    // The request event goes out before the code event, both under the same pair id, so a listener
    // knows which phone is asking when the emoji arrive.
    n->Emit<ev::WbPairRequest>(nodeapi::EventDataWbPairRequest{
        rec->id, RowLabel(label),
        nodeapi::EventDataWbPairRequestPlatform(str("platform") == "android" ? "android" : "ios")});
    nodeapi::EventDataWbPairSas d;
    d.pair_id = rec->id;
    d.sas = Emoji(sas);
    n->Emit<ev::WbPairSas>(d);
  } else if (name == "wb.pair.done") {
    // The task holds the room weakly, so queued work does not keep a closing room alive. It is
    // spawned because EnableAfterPair may have to wait for the mutex, which would hold up the
    // event callback.
    std::weak_ptr<Room> weak = weak_from_this();
    line_->Spawn([weak] {
      if (auto r = weak.lock()) r->EnableAfterPair();
    });
    // Gives back the hold on the line that the open handler took. A failed pairing ends with the
    // same release.
    line_->Release();
    PublishStatus();
  } else if (name == "wb.pair.failed") {
    line_->Release();
    PublishStatus();
  } else if (name == "wb.remote.attached") {
    const std::string dev = str("device");
    // Noted before the row is built, because DeviceFromInfo reads the last attach time from the
    // line; in the other order the row would miss this attach.
    line_->NoteAttach(dev);
    if (auto row = DeviceRow(dev); row && n) {
      // The scope sent with the event replaces the one DeviceFromInfo looked up, so the row
      // describes this very attachment.
      row->drive = str("scope") == "drive";
      nodeapi::EventDataWbRemoteAttached d;
      d.device = *row;
      d.since = WbTS(o_.clock->Now());
      n->Emit<ev::WbRemoteAttached>(d);
    }
    PublishStatus();
  } else if (name == "wb.remote.detached") {
    if (n)
      n->Emit<ev::WbRemoteDetached>(nodeapi::EventDataWbRemoteDetached{
          str("device"), nodeapi::EventDataWbRemoteDetachedReason(KeptReason(str("reason")))});
    PublishStatus();
  }
}

// Binds all nine methods in either mode, so each one has an answer. When full is false, opening,
// confirming, re-confirming and seats are refused, while cancel and seat close succeed with
// nothing to do. Listing and revoking work the same in both modes, so a paired phone can still be
// removed.
void Room::BindPhone(Binder& b, bool full) {
  std::weak_ptr<Room> weak = weak_from_this();
  // Handlers capture the room weakly and lock it on each call. The shared pointer keeps the room
  // alive until the handler returns, and a null one means the room is gone.
  auto self = [weak] { return weak.lock(); };
  constexpr const char* kStopping = "the node is stopping";

  if (full) {
    b.Bind<m::WbPairOpen>([self](rpc::Call& c, nodeapi::WbPairOpenParams& p) -> Out<m::WbPairOpen> {
      auto r = self();
      if (!r) return rpc::Fail("internal", kStopping);
      auto line = r->line_;
      if (!line) return rpc::Fail("relay_off", kRelayOff);
      const auto wait = line->Opts().pair_wait;
      // If the link is not up yet, asks for it and polls every 5 ms for at most pair_wait. The
      // result of the wait is ignored because the next line looks at the link again.
      if (!line->Cur() && line->AskNow())
        WaitFor(wait, std::chrono::milliseconds(5), [&] { return line->Cur() != nullptr; });
      if (!line->Cur()) return rpc::Fail("relay_off", kRelayOff);
      // First of two steps: the witness is checked before the wait for the relay, and the empty
      // purpose means no token is made yet.
      if (auto g = r->LaptopHold(c, "wb.pair.open", p.witness, ""); !g) return base::Fail(g.error());
      // From here on the line is held for the pairing, so an exit that leaves no pairing open must
      // call Release.
      line->Hold(true);
      // Also stops when the link disappears, since the relay can no longer come up for it. The
      // link is then fetched afresh, as it may have changed during the wait.
      WaitFor(wait, std::chrono::milliseconds(15), [&] { return !line->Cur() || line->RelayUp(); });
      auto link = line->Cur();
      if (!link || !line->RelayUp()) {
        line->Release();
        return rpc::Fail("relay_off", kRelayOff);
      }
      // Second step: check is false because the verifier has already taken this witness and would
      // not take it twice. The token is issued only once the relay is up.
      auto tok = r->LaptopHold(c, "wb.pair.open", p.witness, "wb.pair.open", false);
      if (!tok) {
        line->Release();
        return base::Fail(tok.error());
      }
      auto [st, err] = link->PairOpen(*tok);
      // err tests true on success, so this branch is the failure.
      if (!err) {
        const std::string& t = err.error().Text();
        // The one failure that keeps the hold: the pairing already open still needs the line, and
        // releasing here would take it away.
        if (t == wblink::kErrPairOpen) return rpc::Fail("busy", "a pairing is already open", true);
        line->Release();
        if (t == wblink::kErrRelayDown) return rpc::Fail("relay_off", kRelayOff);
        if (t == wblink::kErrGesture) return rpc::Fail("gesture_required", consent::kGestureMsg);
        if (t == wblink::kErrTooMany)
          return rpc::Fail("invalid_state", "eight phones are paired already: remove one first");
        return rpc::Fail("internal", "pairing could not start: " + t);
      }
      WbLine::PairRec rec;
      rec.id = NewPairID();
      line->SetPair(rec);
      auto left = static_cast<std::int64_t>(
          std::llround(std::chrono::duration<double>(st.expires_at - r->o_.clock->Now()).count()));
      // The rest is rounded to whole seconds, so 118.6 is reported as 119. A figure outside 1 to
      // 120 is replaced by 120, which keeps the answer in the range shown here.
      if (left < 1 || left > 120) left = 120;
      nodeapi::WbPairOpenResult out;
      out.pair_id = rec.id;
      out.qr = st.qr;
      out.expires_in_s = left;
      r->Publish(c);
      return out;
    });
  } else {
    b.Bind<m::WbPairOpen>([](rpc::Call&, nodeapi::WbPairOpenParams&) -> Out<m::WbPairOpen> {
      return rpc::Fail("invalid_state", "tmux is not on this laptop, so Workbench cannot start");
    });
  }

  // The pairing record and the link of a pair id.
  auto pair_for =
      [](Room& r,
         const std::string& id) -> base::Result<std::pair<WbLine::PairRec, std::shared_ptr<wblink::Link>>> {
    if (!r.line_) return rpc::Fail("not_found", "there is no pairing open");
    auto rec = r.line_->Pair();
    auto link = r.line_->Cur();
    // An id from an earlier pairing does not match the current record, so it cannot read, confirm
    // or cancel the new one. The result carries its own copy of the record and a shared pointer to
    // the link, which stays valid while the handler works.
    if (!rec || !link || rec->id != id) return rpc::Fail("not_found", "that pairing is not open");
    return std::make_pair(*rec, link);
  };

  if (full) {
    b.Bind<m::WbPairStatus>(
        [self, pair_for](rpc::Call&, nodeapi::WbPairStatusParams& p) -> Out<m::WbPairStatus> {
          auto r = self();
          if (!r) return rpc::Fail("internal", kStopping);
          auto pf = pair_for(*r, p.pair_id);
          if (!pf) return base::Fail(pf.error());
          const WbLine::PairRec rec = pf->first;
          // The phase comes from the link, while the id and the label used after a failure come
          // from the line's record.
          auto st = pf->second->PairStatus();
          nodeapi::WbPairStatusResult out;
          out.pair_id = rec.id;
          auto failed_label = [&] {
            // The record has a label only once the code event has arrived. A pairing that ended
            // before that leaves the field unset.
            if (!rec.label.empty()) out.device_label = RowLabel(rec.label);
          };
          switch (st.phase) {
            case wblink::PairPhase::kOpen:
              out.state = nodeapi::WbPairStatusResultState("waiting");
              break;
            case wblink::PairPhase::kHandshake:
              out.state = nodeapi::WbPairStatusResultState("scanned");
              break;
            case wblink::PairPhase::kSas:
              out.state = nodeapi::WbPairStatusResultState("sas");
              out.sas = Emoji(st.sas);
              out.device_label = RowLabel(st.label);
              break;
            case wblink::PairPhase::kPaired:
              out.state = nodeapi::WbPairStatusResultState("confirmed");
              out.device_label = RowLabel(st.label);
              break;
            case wblink::PairPhase::kFailed:
              if (st.reason == "timeout" || st.reason == "psk_expired") {
                out.state = nodeapi::WbPairStatusResultState("expired");
              } else if (st.reason == "cancelled") {
                out.state = nodeapi::WbPairStatusResultState("cancelled");
              } else {
                out.state = nodeapi::WbPairStatusResultState("failed");
                nodeapi::Problem pr;
                // "store" becomes "internal", "sas_mismatch" becomes "key_mismatch" and the rest
                // "proof_failed". The link's own word is kept in the message, so nothing is lost
                // by the mapping.
                pr.reason = nodeapi::Reason(st.reason == "store"          ? "internal"
                                            : st.reason == "sas_mismatch" ? "key_mismatch"
                                                                          : "proof_failed");
                pr.message = "pairing ended: " + st.reason;
                out.problem = pr;
              }
              failed_label();
              break;
            default:
              return rpc::Fail("not_found", "that pairing is not open");
          }
          return out;
        });

    b.Bind<m::WbPairConfirm>([self, pair_for](rpc::Call& c,
                                              nodeapi::WbPairConfirmParams& p) -> Out<m::WbPairConfirm> {
      auto r = self();
      if (!r) return rpc::Fail("internal", kStopping);
      auto pf = pair_for(*r, p.pair_id);
      if (!pf) return base::Fail(pf.error());
      const WbLine::PairRec rec = pf->first;
      const std::shared_ptr<wblink::Link> link = pf->second;
      // Checked before the hold, because the verifier takes a witness only once: a confirm sent
      // too early leaves it unspent.
      if (link->PairStatus().phase != wblink::PairPhase::kSas) return rpc::Fail("invalid_state", kNoCode);
      auto tok = r->LaptopHold(c, "wb.pair.confirm", p.witness, "wb.pair.confirm");
      if (!tok) return base::Fail(tok.error());
      // Armed before PairConfirm, since the phone may have agreed already and the pairing can then
      // complete at once. Armed afterwards, EnableAfterPair could run first and find no record.
      r->line_->ArmEnable(rec.id, "hold", p.witness ? p.witness->held_ms : 0);
      if (auto st = link->PairConfirm(*tok); !st) {
        // The yes was not accepted, so the stored hold must not switch phone use on later.
        r->line_->DisarmEnable();
        if (st.error().Text() == wblink::kErrNotReady) return rpc::Fail("invalid_state", kNoCode);
        return rpc::Fail("gesture_required", consent::kGestureMsg);
      }
      std::optional<nodeapi::WbDevice> row;
      std::string failed;
      // Polls for up to three seconds and ends early on failure or once the new phone has a row. A
      // paired phase without a row yet keeps the loop going.
      WaitFor(std::chrono::seconds(3), std::chrono::milliseconds(15), [&] {
        auto st = link->PairStatus();
        if (st.phase == wblink::PairPhase::kFailed) {
          failed = st.reason.empty() ? "failed" : st.reason;
          return true;
        }
        if (st.phase != wblink::PairPhase::kPaired) return false;
        // Run here as well as from the done event, so the row read next already reflects phone use
        // being on, whichever side gets there first.
        r->EnableAfterPair();
        row = r->DeviceRow(st.phone_key);
        return row.has_value();
      });
      r->Publish(c);
      if (!failed.empty()) return rpc::Fail("invalid_state", "pairing ended: " + failed);
      // Running out of time undoes nothing: the enable record stays armed, so if the phone agrees
      // later, the done event can still finish the work.
      if (!row)
        return rpc::Fail("invalid_state",
                         "your yes is recorded, but the phone has not said the code matches; check the phone",
                         true);
      return nodeapi::WbPairConfirmResult{*row};
    });

    b.Bind<m::WbPairCancel>(
        [self, pair_for](rpc::Call& c, nodeapi::WbPairCancelParams& p) -> Out<m::WbPairCancel> {
          auto r = self();
          if (!r) return nodeapi::WbPairCancelResult{};
          // An id that is not open is passed over and the answer is still success, so cancelling
          // twice does no harm.
          if (auto pf = pair_for(*r, p.pair_id)) {
            pf->second->PairCancel();
            r->line_->Release();
            r->Publish(c);
          }
          return nodeapi::WbPairCancelResult{};
        });
  } else {
    b.Bind<m::WbPairStatus>([](rpc::Call&, nodeapi::WbPairStatusParams&) -> Out<m::WbPairStatus> {
      return rpc::Fail("not_found", "there is no pairing open");
    });
    b.Bind<m::WbPairConfirm>([](rpc::Call&, nodeapi::WbPairConfirmParams&) -> Out<m::WbPairConfirm> {
      return rpc::Fail("invalid_state", "tmux is not on this laptop, so Workbench cannot start");
    });
    b.Bind<m::WbPairCancel>([](rpc::Call&, nodeapi::WbPairCancelParams&) -> Out<m::WbPairCancel> {
      return nodeapi::WbPairCancelResult{};
    });
  }

  b.Bind<m::WbDevicesList>([self](rpc::Call&, nodeapi::WbDevicesListParams&) -> Out<m::WbDevicesList> {
    nodeapi::WbDevicesListResult out;
    auto r = self();
    auto link = r && r->line_ ? r->line_->Cur() : nullptr;
    // With the link off the list is empty, not an error.
    if (!link) return out;
    for (const auto& d : link->Devices())
      if (!d.revoked)
        if (auto row = r->DeviceFromInfo(d)) out.devices.push_back(*row);
    return out;
  });

  b.Bind<m::WbDevicesRevoke>(
      [self](rpc::Call& c, nodeapi::WbDevicesRevokeParams& p) -> Out<m::WbDevicesRevoke> {
        auto r = self();
        auto link = r && r->line_ ? r->line_->Cur() : nullptr;
        // Revoking asks for no hold, unlike re-confirming: taking access away needs less proof
        // than extending it.
        if (!link || !r->DeviceRow(p.device_id)) return rpc::Fail("not_found", kNotPaired);
        r->line_->LingerAfterRevoke();
        if (auto st = link->Revoke(p.device_id); !st) {
          // The phone can vanish between the row check above and this call, so the link's own
          // answer maps to the same error.
          if (st.error().Text() == wblink::kErrNoPairing) return rpc::Fail("not_found", kNotPaired);
          return rpc::Fail("internal", "revoke failed: " + st.error().Text());
        }
        if (r->cons_) r->cons_->Rec("revoke", "laptop", "", p.device_id, 0, "ok", "");
        // The task goes to the line itself, so it holds the line weakly and does not keep it
        // alive.
        std::weak_ptr<WbLine> wl = r->line_;
        r->line_->Spawn([wl] {
          if (auto l = wl.lock()) l->Eval();
        });
        r->Publish(c);
        return nodeapi::WbDevicesRevokeResult{};
      });

  if (!full) {
    b.Bind<m::WbDevicesReconfirm>(
        [](rpc::Call&, nodeapi::WbDevicesReconfirmParams&) -> Out<m::WbDevicesReconfirm> {
          return rpc::Fail("invalid_state", "tmux is not on this laptop, so Workbench cannot start");
        });
    b.Bind<m::WbSeatOpen>([](rpc::Call&, nodeapi::WbSeatOpenParams&) -> Out<m::WbSeatOpen> {
      return rpc::Fail("invalid_state", "tmux is not on this laptop, so Workbench cannot start");
    });
    b.Bind<m::WbSeatClose>([](rpc::Call&, nodeapi::WbSeatCloseParams&) -> Out<m::WbSeatClose> {
      return nodeapi::WbSeatCloseResult{};
    });
    return;
  }

  b.Bind<m::WbDevicesReconfirm>(
      [self](rpc::Call& c, nodeapi::WbDevicesReconfirmParams& p) -> Out<m::WbDevicesReconfirm> {
        auto r = self();
        auto link = r && r->line_ ? r->line_->Cur() : nullptr;
        if (!link || !r->DeviceRow(p.device_id)) return rpc::Fail("not_found", kNotPaired);
        // The device id is part of the purpose, so a hold made for one phone is not issued as a
        // token for another.
        auto tok = r->LaptopHold(c, "wb.devices.reconfirm", p.witness, "wb.devices.reconfirm:" + p.device_id);
        if (!tok) return base::Fail(tok.error());
        if (auto st = link->Reconfirm(*tok, p.device_id); !st) {
          const std::string& t = st.error().Text();
          if (t == wblink::kErrNoPairing) return rpc::Fail("not_found", kNotPaired);
          if (t == wblink::kErrGesture) return rpc::Fail("gesture_required", consent::kGestureMsg);
          return rpc::Fail("internal", "re-confirm failed: " + t);
        }
        // Read again after the change, so the reply shows the new dates. The row can be gone by
        // now if the phone was revoked meanwhile.
        auto row = r->DeviceRow(p.device_id);
        if (!row) return rpc::Fail("not_found", kNotPaired);
        std::weak_ptr<WbLine> wl = r->line_;
        r->line_->Spawn([wl] {
          if (auto l = wl.lock()) l->Eval();
        });
        r->Publish(c);
        return nodeapi::WbDevicesReconfirmResult{*row};
      });

  b.Bind<m::WbSeatOpen>([self](rpc::Call& c, nodeapi::WbSeatOpenParams& p) -> Out<m::WbSeatOpen> {
    auto r = self();
    if (!r || !r->cons_) return rpc::Fail("internal", kStopping);
    auto tok = r->LaptopHold(c, "wb.seat.open", p.witness, "wb.seat.open:" + p.sid);
    if (!tok) return base::Fail(tok.error());
    auto seat = r->cons_->OpenSeat(p.sid, std::chrono::seconds(p.ttl_s), *tok);
    if (!seat) {
      // An error of another type leaves the reason empty and falls through to the general
      // "invalid_state" answer below.
      const auto* ce = seat.error().As<consent::ConsentError>();
      const std::string reason = ce ? ce->reason : "";
      if (reason == "unknown_session") return rpc::Fail("not_found", "that session is not running");
      if (reason == "gesture_required") return rpc::Fail("gesture_required", consent::kGestureMsg);
      rpc::Problem pr;
      pr.reason = "invalid_state";
      pr.message = "no seat: " + reason;
      // The bare reason travels beside the message, so a client can act on it without parsing
      // text.
      pr.args["why"] = reason;
      return rpc::FailProblem(pr);
    }
    nodeapi::WbSeatOpenResult out;
    out.seat_id = seat->id;
    out.expires_at = WbTS(seat->expires);
    r->Publish(c);
    return out;
  });

  b.Bind<m::WbSeatClose>([self](rpc::Call& c, nodeapi::WbSeatCloseParams& p) -> Out<m::WbSeatClose> {
    auto r = self();
    // Closing needs no hold and reports success for any seat id; status is published only when
    // there is a consent part to close it in.
    if (r && r->cons_) {
      r->cons_->CloseSeat(p.seat_id);
      r->Publish(c);
    }
    return nodeapi::WbSeatCloseResult{};
  });
}

}  // namespace quiv::families
