// Pairing a new phone: a window opened with a held gesture shows the QR (the laptop key and a fresh
// PSK); the phone runs XXpsk3 through the relay, proves its chip key over the finished handshake,
// both screens show the SAS, and the pairing is stored only when the laptop (a second hold) and the
// phone both confirm. Everything here runs under the link's lock; events and the confirmation to
// the phone are deferred until it is released.
#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/wbchan/chip.h"
#include "internal/wbchan/labels.h"
#include "internal/wbchan/qr.h"
#include "internal/wblink/link.h"

namespace quiv::wblink {
namespace {

// In seconds, the unit of Now(): 30 * 86400 = 2,592,000.
constexpr std::int64_t kTombstoneAge = 30 * 86400;
constexpr std::size_t kTombstonesKept = 16;

// Best effort: a failed seal sends nothing and the result of Send is dropped, so callers can't
// learn from it whether the phone was told.
void SealSendTo(Sender& relay, wbchan::Transport& tr, const std::string& route, std::string_view text) {
  auto rec = tr.Seal(wbchan::kKindData, text);
  if (!rec) return;
  Frame f;
  f.t = "wb.relay";
  f.to = route;
  f.k = "data";
  f.ct = std::move(*rec);
  (void)relay.Send(std::move(f));
}

// kPaired and kFailed are not live: such a session stays in pair_ so its outcome can still be
// read, but it doesn't block the next PairOpen.
bool Live(PairPhase p) { return p == PairPhase::kOpen || p == PairPhase::kHandshake || p == PairPhase::kSas; }

}  // namespace

// Turns the phone's own text into something fit to show: decode, drop invisible characters, trim,
// cut, encode again. Invalid bytes are skipped one at a time, so decoding picks up at the next
// valid character.
std::string CleanLabel(std::string_view label) {
  std::u32string kept;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(label.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a byte that starts no character is dropped
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    auto cat = utf8proc_category(cp);
    // Control characters go before the trim and leave no gap: "My\nphone" becomes "Myphone".
    // Format characters include zero-width marks and direction overrides, which could make a label
    // read differently on screen.
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) continue;
    kept.push_back(static_cast<char32_t>(cp));
  }
  auto space = [](char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
  };
  std::size_t b = 0, e = kept.size();
  while (b < e && space(kept[b])) ++b;
  while (e > b && space(kept[e - 1])) --e;
  // The limit counts code points, not bytes, so the result can take up to 320 bytes of UTF-8.
  kept = kept.substr(b, std::min<std::size_t>(e - b, 80));
  std::string out;
  for (char32_t c : kept) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out.empty() ? "A phone" : out;
}

PairState Link::StateOf(const PairSess& s) const {
  PairState st;
  st.phase = s.phase;
  st.expires_at = s.issued + kPairOpenWait;
  // The QR text contains the PSK, so it is handed out only until the first handshake message is
  // taken up.
  if (s.phase == PairPhase::kOpen) st.qr = s.qr.str();
  if (s.phase == PairPhase::kSas || s.phase == PairPhase::kPaired) {
    st.sas = s.sas;
    st.label = s.label;
    st.platform = s.platform;
    st.phone_key = base::Base64RawUrlEncode(s.phone_key);
  }
  if (s.phase == PairPhase::kFailed) st.reason = s.reason;
  return st;
}

// The gesture token is presented only after the relay, open-session and pairing-count checks, so a
// refusal by one of those never reaches the witness. The early returns skip UnlockRun because they
// have deferred nothing.
std::pair<PairState, base::Status> Link::PairOpen(const std::string& token) {
  if (!cfg_.relay->Up()) return {PairState{}, base::Fail(std::string(kErrRelayDown))};
  Lock l(mu_);
  // The running session's state goes back with the error, so the caller can still show it.
  if (pair_ && Live(pair_->phase)) return {StateOf(*pair_), base::Fail(std::string(kErrPairOpen))};
  const std::int64_t now = Now();
  cfg_.store->PruneTombstones(now, kTombstonesKept, kTombstoneAge);
  if (cfg_.store->LiveCount(now) >= kMaxLivePairings)
    return {PairState{}, base::Fail(std::string(kErrTooMany))};
  if (!cfg_.witness->Take(token, "wb.pair.open", true))
    return {PairState{}, base::Fail(std::string(kErrGesture))};
  keys::SecureBytes psk;
  if (cfg_.new_psk) {
    auto got = cfg_.new_psk();
    if (!got) return {PairState{}, base::Fail(got.error())};
    psk = std::move(*got);
  } else {
    psk = keys::SecureBytes::From(base::RandomBytes(32));
  }
  auto me = cfg_.store->LaptopKey();
  if (!me) return {PairState{}, base::Fail(me.error())};
  // This is the last step that can fail. Until it succeeds pair_ is untouched, and the outcome of
  // an earlier session stays readable.
  auto qr = wbchan::FormatQR(wbchan::View(me->Pub), psk.view());
  if (!qr) return {PairState{}, base::Fail(qr.error())};
  if (pair_ && pair_->timer) pair_->timer->Stop();
  auto s = std::make_unique<PairSess>();
  s->phase = PairPhase::kOpen;
  s->psk = std::move(psk);
  s->issued = clk_->Now();
  s->qr = std::move(*qr);
  // Marks this session for its timers: a late callback armed for generation 4 finds 5 here and
  // does nothing.
  s->gen = ++pair_gen_;
  pair_ = std::move(s);
  ArmPair(kPairOpenWait, "psk_expired");
  // Copied before the lock is released, since afterwards another call may change or replace the
  // session.
  PairState st = StateOf(*pair_);
  UnlockRun(l);
  return {std::move(st), {}};
}

PairState Link::PairStatus() {
  std::lock_guard l(mu_);
  return pair_ ? StateOf(*pair_) : PairState{};
}

// Does nothing once the session has ended. The phone hears of the cancel only if the handshake has
// finished, as there is no transport to seal with before that.
void Link::PairCancel() {
  Lock l(mu_);
  if (pair_ && Live(pair_->phase)) FailPair("cancelled", true);
  UnlockRun(l);
}

// The two confirmations may come in either order, and whichever is second completes the pairing.
// Success here means the laptop's half was recorded; the outcome follows as a wb.pair.done or
// wb.pair.failed event.
base::Status Link::PairConfirm(const std::string& token) {
  Lock l(mu_);
  if (!pair_ || pair_->phase != PairPhase::kSas) return base::Fail(std::string(kErrNotReady));
  if (!cfg_.witness->Take(token, "wb.pair.confirm", true)) return base::Fail(std::string(kErrGesture));
  pair_->laptop_ok = true;
  if (pair_->phone_ok) CompletePair();
  UnlockRun(l);
  return {};
}

// Replaces the session's single deadline, so each phase gets its own wait and failure reason.
// Needs pair_ set and the lock held. The callback holds the link weakly, so a pending timer
// doesn't keep it alive.
void Link::ArmPair(std::chrono::seconds d, const std::string& reason) {
  if (pair_->timer) pair_->timer->Stop();
  std::weak_ptr<Link> weak = weak_from_this();
  const std::uint64_t gen = pair_->gen;
  pair_->timer = clk_->AfterFunc(d, [weak, gen, reason] {
    auto self = weak.lock();
    if (!self) return;
    Lock l(self->mu_);
    if (self->pair_ && self->pair_->gen == gen && Live(self->pair_->phase)) self->FailPair(reason, false);
    self->UnlockRun(l);
  });
}

// Ends the session but keeps the object, so PairStatus can report the reason and a caller's
// reference to it stays valid. The event is only queued here: the caller must still go through
// UnlockRun.
void Link::FailPair(const std::string& reason, bool deny) {
  PairSess& s = *pair_;
  if (s.timer) s.timer->Stop();
  s.timer.reset();
  // Must come before the transport is reset below. It is sent under the lock, which is possible
  // because the relay's Send never waits.
  if (deny && s.tr) SealSendTo(*cfg_.relay, *s.tr, s.route, R"({"t":"pair.denied"})");
  s.phase = PairPhase::kFailed;
  s.reason = reason;
  s.hs.reset();
  s.tr.reset();
  s.psk.Wipe();
  EmitLater("wb.pair.failed", {{"reason", reason}});
}

// Handles the phone's two handshake messages: the first in kOpen, answered at once, and the last
// in kHandshake, which yields the transport. In other phases the frame is ignored.
void Link::OnPairFrame(const Frame& f) {
  if (!pair_) return;
  PairSess& s = *pair_;
  if (s.phase == PairPhase::kOpen) {
    // A frame of another size is dropped and the QR stays usable, whereas one of the right size
    // that fails the handshake ends the session.
    if (f.ct.size() != 48) return;
    const auto issued = std::chrono::duration_cast<std::chrono::seconds>(s.issued.time_since_epoch()).count();
    if (!wbchan::PSKValid(issued, Now())) {
      FailPair("psk_expired", false);
      return;
    }
    if (!HandshakeAllowed("pair:" + f.from)) return;
    // From here the session is bound to this sender: later frames from another route are ignored.
    s.phase = PairPhase::kHandshake;
    s.route = f.from;
    auto me = cfg_.store->LaptopKey();
    std::optional<wbchan::Handshake> hs;
    if (me) {
      wbchan::Config hc;
      hc.pattern = wbchan::Pattern::XXpsk3;
      hc.initiator = false;
      hc.static_key = *me;
      hc.psk = s.psk.Clone();
      hc.prologue = wbchan::Prologue(cfg_.atom, "", wbchan::labels::kPairingPurpose);
      if (cfg_.ephemeral) hc.ephemeral = cfg_.ephemeral();
      auto h = wbchan::NewHandshake(std::move(hc));
      if (h) hs.emplace(std::move(*h));
    }
    // The handshake has its own clone, so the session's copy goes now, whether or not that
    // succeeded. One PSK thus serves one attempt, and a failure needs a new QR.
    s.psk.Wipe();
    std::optional<std::string> msg2;
    if (hs && hs->Read(f.ct)) {
      if (auto w = hs->Write("")) msg2 = std::move(*w);
    }
    if (!msg2) {
      FailPair("handshake", false);
      return;
    }
    s.hs.emplace(std::move(*hs));
    Frame ans;
    ans.t = "wb.relay";
    ans.to = s.route;
    ans.k = "pair";
    ans.ct = std::move(*msg2);
    (void)cfg_.relay->Send(std::move(ans));
    // This deadline covers both the last handshake message and the pair.hello after it, since the
    // phase stays kHandshake until the hello is accepted.
    ArmPair(kPairHelloWait, "timeout");
    EmitLater("wb.pair.request", nlohmann::json::object());
    return;
  }
  if (s.phase == PairPhase::kHandshake && s.hs && !s.tr) {
    if (f.from != s.route) return;
    bool ok = false;
    if (s.hs->Read(f.ct) && s.hs->Done() && s.hs->RemoteStatic().size() == 32) {
      auto input = s.hs->ChipSignatureInput();
      auto sas = s.hs->SAS();
      auto tr = s.hs->Split();
      if (input && sas && tr) {
        s.phone_key = s.hs->RemoteStatic();
        s.chip_input = *input;
        s.sas = *sas;
        // Shared because CompletePair hands the transport to a deferred task that outlives the
        // session's own reference.
        s.tr = std::make_shared<wbchan::Transport>(std::move(*tr));
        ok = true;
      }
    }
    if (!ok) {
      FailPair("handshake", false);
      return;
    }
    s.hs.reset();
  }
}

// Returns true when the record belonged to the pairing, even if it made it fail, and false when it
// is not the pairing's to handle.
bool Link::OnPairData(const Frame& f) {
  if (!pair_) return false;
  PairSess& s = *pair_;
  if (!s.tr || (s.phase != PairPhase::kHandshake && s.phase != PairPhase::kSas) || f.from != s.route)
    return false;
  auto opened = s.tr->Open(f.ct);
  nlohmann::json j;
  // Parsing without exceptions gives a discarded value on bad JSON, and a record that fails to
  // open leaves j null. Both fail the object test below and end the session.
  if (opened && opened->kind == wbchan::kKindData) j = nlohmann::json::parse(opened->body, nullptr, false);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) {
    FailPair("channel", false);
    return true;
  }
  const std::string t = j["t"].get<std::string>();
  if (t == "pair.hello" && s.phase == PairPhase::kHandshake) {
    // A missing or non-string field reads as "", so a hello without a label ends up as "A phone".
    auto str = [&](const char* k) {
      return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    };
    auto pub = base::HexDecode(str("chip_pub"));
    auto sig = base::HexDecode(str("chip_sig"));
    // The signed input comes from this session's handshake, so a signature made for another
    // session doesn't verify. Label, platform and chip key are stored only after this check.
    if (!pub || !sig || !wbchan::VerifyChipSignature(*pub, s.chip_input, *sig)) {
      FailPair("chip", false);
      return true;
    }
    s.label = CleanLabel(str("label"));
    s.chip_pub = *pub;
    const std::string platform = str("platform");
    // The match is exact: "iOS" is stored as an empty platform.
    s.platform = platform == "ios" || platform == "android" ? platform : "";
    s.phase = PairPhase::kSas;
    ArmPair(kPairConfirmWait, "timeout");
    EmitLater("wb.pair.sas", {{"label", s.label},
                              {"platform", s.platform},
                              {"sas", {int(s.sas[0]), int(s.sas[1]), int(s.sas[2]), int(s.sas[3])}}});
    return true;
  }
  if (t == "pair.sas" && s.phase == PairPhase::kSas) {
    // Only a boolean true counts as agreement; a missing ok or the string "true" is treated as a
    // mismatch.
    if (j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>()) {
      s.phone_ok = true;
      if (s.laptop_ok) CompletePair();
    } else {
      FailPair("sas_mismatch", false);
    }
    return true;
  }
  if (t == "bye") {
    FailPair("cancelled", false);
    return true;
  }
  // Also reached by a known message in the wrong phase, such as a second pair.hello or a pair.sas
  // before the hello.
  FailPair("channel", false);
  return true;
}

void Link::CompletePair() {
  PairSess& s = *pair_;
  const std::string device = base::Base64RawUrlEncode(s.phone_key);
  std::uint32_t epoch = 1;
  // Pairing a known phone again raises its epoch, for example from 3 to 4; a phone not in the
  // store starts at 1.
  if (auto old = cfg_.store->Get(device)) epoch = old->epoch + 1;
  const std::int64_t now = Now();
  Pairing p;
  p.device = device;
  p.label = s.label;
  p.platform = s.platform;
  p.chip_pub = base::HexEncode(s.chip_pub);
  p.paired_at = now;
  p.confirmed_at = now;
  p.epoch = epoch;
  // Stored before anything is announced. On failure the transport still exists, so the phone gets
  // pair.denied instead of a confirmation.
  if (!cfg_.store->Put(p)) {
    FailPair("store", true);
    return;
  }
  if (s.timer) s.timer->Stop();
  s.timer.reset();
  auto tr = s.tr;
  const std::string route = s.route;
  auto relay = cfg_.relay;
  // Captures copies, as the session is cleared below before this runs. The scope is looked up only
  // when it runs, with confirm_scope taking precedence over scope.
  auto confirm = [tr, route, relay, device, epoch, now, label = cfg_.laptop_label, cs = cfg_.confirm_scope,
                  sc = cfg_.scope] {
    Scope scope = cs ? cs(device) : (sc && sc(device) == "drive" ? "drive" : "watch");
    // Anything but an exact "drive" falls back to the narrower "watch".
    if (scope != "drive") scope = "watch";
    nlohmann::json m = {
        {"confirmed_at", now}, {"epoch", epoch}, {"label", label}, {"scope", scope}, {"t", "pair.confirmed"}};
    SealSendTo(*relay, *tr, route, m.dump());
  };
  if (cfg_.confirm_scope && cfg_.spawn) {
    deferred_.push_back([spawn = cfg_.spawn, confirm] { spawn(confirm); });
  } else {
    deferred_.push_back(confirm);
  }
  s.phase = PairPhase::kPaired;
  s.hs.reset();
  s.tr.reset();
  s.psk.Wipe();
  EmitLater("wb.pair.done", {{"device", device}, {"label", s.label}});
  // Channels from the phone's earlier pairing are closed after the lock is released. They are held
  // weakly, so one that has gone by then is skipped.
  for (auto& c : chans_) {
    if (c->Device() != device) continue;
    std::weak_ptr<Channel> weak = c;
    deferred_.push_back([weak] {
      if (auto ch = weak.lock()) ch->CloseWith("replaced", true, true);
    });
  }
}

}  // namespace quiv::wblink
