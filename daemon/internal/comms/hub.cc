/*
 * Turns the Companion's frames, replies and status row into one pairing flow and one state
 * snapshot, and reports changes as events. Entry points take mu_; methods ending in Locked expect
 * it held. PairStart sends a frame and arms a silence timer, later frames move the flow on or end
 * it, and PairStatus reads it back. Status frames and rows update wa_ and mail_, from which
 * RecomputeLocked rebuilds cur_. Pairing timers hold the hub weakly and check under mu_ that their
 * flow still stands.
 */
#include "internal/comms/hub.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "internal/base/random.h"
#include "internal/base/timefmt.h"
#include "internal/gateway/frames.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::comms {

namespace {

constexpr std::size_t kMaxSent = 64;
constexpr std::size_t kMaxQR = 1024;

std::string Stamp(clock::Time t) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

nodeapi::Problem MakeProblem(std::string reason, std::string message, bool retryable) {
  nodeapi::Problem p;
  p.reason = std::move(reason);
  p.message = std::move(message);
  p.retryable = retryable;
  return p;
}

// Accepts four characters, a dash and four more, each a digit or a capital letter: AB12-CD34
// passes, ab12-cd34 and AB12CD34 do not.
bool CodeOK(const std::string& c) {
  if (c.size() != 9 || c[4] != '-') return false;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    unsigned char ch = static_cast<unsigned char>(c[i]);
    if (!std::isdigit(ch) && !(ch >= 'A' && ch <= 'Z')) return false;
  }
  return true;
}

bool OneOf(const std::string& w, std::initializer_list<const char*> words) {
  for (const char* x : words)
    if (w == x) return true;
  return false;
}

std::optional<std::string> ReadTime(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(j.get<std::string>());
  if (!t) return std::nullopt;
  return Stamp(*t);
}

// Frame ids and flow ids: unpredictable.
std::string NewFrameID() {
  unsigned char b[16];
  base::RandomFill(b, sizeof b);
  // Sets the version and variant bits of a random (version 4) UUID: 0xAB in byte 6 becomes 0x4B,
  // 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// Tells the constructor to use the defaults. One non-zero field keeps the whole struct as passed,
// its zeros included.
bool Timing::AllZero() const {
  return silence.count() == 0 && expiry_grace.count() == 0 && status_wait.count() == 0 && fold.count() == 0 &&
         first_qr.count() == 0 && later_qr.count() == 0 && hold_safety.count() == 0;
}

Timing DefaultTiming() {
  using std::chrono::seconds;
  return Timing{seconds(35), seconds(10), seconds(5), seconds(1), seconds(60), seconds(20), seconds(2)};
}

base::Result<nodeapi::CommsState> FromStatus(std::string_view body) {
  // Parsing without exceptions: broken text gives a discarded value, which is no object and so
  // fails below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  auto obj = [&](const char* k) -> const nlohmann::json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(k);
    return it != j.end() && it->is_object() ? &*it : nullptr;
  };
  const nlohmann::json* wa = obj("whatsapp");
  const nlohmann::json* mail = obj("mail");
  if (!j.is_object() || (!wa && !mail)) return base::Fail("comms: not a status");
  auto text = [](const nlohmann::json* o, const char* k) {
    if (!o) return std::string();
    auto it = o->find(k);
    return it != o->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  nodeapi::CommsState s;
  std::string line = text(wa, "line");
  s.whatsapp.state = OneOf(line, {"banned", "linked", "outdated", "line_down", "connecting", "logged_out",
                                  "not_linked", "not_offered"})
                         ? line
                         : "unknown";
  if (wa && s.whatsapp.state != "unknown" && s.whatsapp.state != "not_offered") {
    if (auto it = wa->find("here"); it != wa->end() && it->is_boolean()) s.whatsapp.here = it->get<bool>();
    if (auto it = wa->find("since"); it != wa->end()) s.whatsapp.since = ReadTime(*it);
  }
  std::string ms = text(mail, "state");
  s.mail.state = OneOf(ms, {"linked", "not_linked", "not_offered", "needs_sign_in"}) ? ms : "unknown";
  if (mail && s.mail.state != "unknown" && s.mail.state != "not_offered") {
    std::int64_t boxes = 0, sign_in = 0;
    if (auto it = mail->find("mailboxes"); it != mail->end() && it->is_array())
      for (const auto& b : *it) {
        ++boxes;
        if (b.is_object() && b.value("state", nlohmann::json()).is_string() &&
            b["state"].get<std::string>() == "needs_sign_in")
          ++sign_in;
      }
    s.mail.mailboxes = std::min<std::int64_t>(boxes, 10);
    s.mail.needs_sign_in = std::min<std::int64_t>(sign_in, 10);
    if (auto it = mail->find("last_synced"); it != mail->end()) s.mail.last_synced = ReadTime(*it);
  }
  return s;
}

// Timers reach the hub through weak_from_this, which is empty unless a shared_ptr owns the hub;
// one built any other way would have timers that do nothing.
std::shared_ptr<Hub> Hub::New(Options o) { return std::make_shared<Hub>(std::move(o)); }

Hub::Hub(Options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = clock::Real();
  if (!o_.real) o_.real = clock::Real();
  if (!o_.executor) o_.executor = clock::DefaultExecutor();
  if (o_.timing.AllZero()) o_.timing = DefaultTiming();
  wa_.state = "unknown";
  mail_.state = "unknown";
  cur_.whatsapp.state = "unknown";
  cur_.mail.state = "unknown";
  cur_.at = Stamp(o_.clock->Now());
}

Hub::~Hub() {
  std::lock_guard l(mu_);
  if (f_) CloseLocked(f_);
  for (auto& fo : fold_)
    if (fo.timer) fo.timer->Stop();
}

// Its callers hold mu_, so events leave in the order of the changes they report, and a slow out
// callback holds up the entry points.
void Hub::Emit(std::string_view event, std::string json) {
  if (o_.out) o_.out(event, std::move(json));
}

// ---- the pairing desk --------------------------------------------------------------------------------

nodeapi::WaPairProgress Hub::ProgressLocked(const Flow& f, bool secrets) const {
  // With secrets false, as for events and PairStart's answer, the QR text, code and digits stay
  // out. A zero expires means no known expiry.
  nodeapi::WaPairProgress p;
  p.flow_id = f.id;
  p.door = f.door;
  p.state = f.state;
  if ((f.state == "qr" || f.state == "code") && f.expires != clock::Time{}) p.expires_at = Stamp(f.expires);
  p.problem = f.problem;
  if (secrets) {
    if (f.state == "qr" && !f.qr.empty()) p.qr = f.qr;
    if (f.state == "code" && !f.code.empty()) p.code = f.code;
    if (f.state == "linked" && !f.digits.empty()) p.last_digits = f.digits;
  }
  return p;
}

// Silent while the flow is held: release clears the flag and calls this again, so several changes
// during the hold become one event with the latest state. A flow that is no longer f_ reports
// nothing.
void Hub::ChangedLocked(const FlowP& f) {
  if (!f || f->held || f != f_) return;
  auto p = ProgressLocked(*f, false);
  nodeapi::EventDataCommsWaPair ev;
  ev.flow_id = p.flow_id;
  ev.state = p.state;
  ev.expires_at = p.expires_at;
  ev.problem = p.problem;
  Emit("comms.wa.pair", nodeapi::Encode(ev));
}

void Hub::StopSilenceLocked(const FlowP& f) {
  if (f->silence) f->silence->Stop();
  f->silence.reset();
  // A callback that has already fired may be waiting for mu_ while Stop runs. It carries the old
  // number, say 3, finds 4 and returns.
  ++f->sil_gen;
}

// Lets go of both timers, the kept QR and the log's secrets. State and problem stay, so PairStatus
// can still report an ended or linked flow.
void Hub::CloseLocked(const FlowP& f) {
  StopSilenceLocked(f);
  if (f->expiry) f->expiry->Stop();
  f->expiry.reset();
  f->held_qr.clear();
  f->held_exp = {};
  if (o_.log)
    for (const auto& s : f->secrets) o_.log->DropSecret(s);
  f->secrets.clear();
}

void Hub::EndLocked(const FlowP& f, const std::string& reason) {
  f->state = "ended";
  f->qr.clear();
  f->code.clear();
  f->expires = {};
  f->digits.clear();
  if (reason == "whatsapp_outdated")
    f->problem =
        MakeProblem(reason, "WhatsApp is not accepting the Companion's client (client_outdated)", false);
  else if (reason == "handoff_expired")
    f->problem = MakeProblem(reason, "WhatsApp's pairing window ran out", false);
  else
    f->problem = MakeProblem(reason, "the Companion could not link WhatsApp just now", true);
  CloseLocked(f);
  Log("info", "pairing ended", "reason", reason);
  ChangedLocked(f);
}

void Hub::AddSecretsLocked(const FlowP& f, const std::string& phone) {
  if (!o_.log) return;
  std::string digits;
  for (char c : phone)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // Registers the number as typed, as digits and as plus and digits. Forms under 8 characters are
  // skipped, and so are repeats, which a number typed without spaces produces.
  for (const std::string& form : {phone, digits, "+" + digits}) {
    if (form.size() < 8) continue;
    if (std::find(f->secrets.begin(), f->secrets.end(), form) != f->secrets.end()) continue;
    o_.log->AddSecret(form);
    f->secrets.push_back(form);
  }
}

void Hub::ArmSilenceLocked(const FlowP& f) {
  StopSilenceLocked(f);
  std::uint64_t gen = f->sil_gen;
  std::weak_ptr<Hub> weak = weak_from_this();
  f->silence = o_.clock->AfterFunc(o_.timing.silence, [weak, f, gen] {
    // h comes before the lock so that mu_ is released before h goes. h may be the last owner, and
    // the destructor takes mu_ itself.
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard l(h->mu_);
    if (h->f_ != f || !f->Open() || f->sil_gen != gen) return;
    h->Log("info", "pairing got no answer in time");
    h->EndLocked(f, "whatsapp_unavailable");
  });
}

void Hub::ArmExpiryLocked(const FlowP& f) {
  if (f->expiry) f->expiry->Stop();
  f->expiry.reset();
  if (f->expires == clock::Time{}) return;
  clock::Time exp = f->expires;
  // With the default grace of 10 s, a code good for 60 s ends the flow after 70 s. A newer QR or
  // code changes expires, so a late callback for the old one finds a mismatch and returns.
  Duration wait = std::chrono::duration_cast<Duration>(exp - o_.clock->Now()) + o_.timing.expiry_grace;
  std::weak_ptr<Hub> weak = weak_from_this();
  f->expiry = o_.clock->AfterFunc(wait, [weak, f, exp] {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard l(h->mu_);
    if (h->f_ != f || (f->state != "qr" && f->state != "code") || f->expires != exp) return;
    h->EndLocked(f, "handoff_expired");
  });
}

Hub::Started Hub::HoldLocked(const FlowP& f) {
  f->held = true;
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Hub> weak = weak_from_this();
  auto release = [weak, f, once] {
    std::call_once(*once, [&] {
      auto h = weak.lock();
      if (!h) return;
      std::lock_guard l(h->mu_);
      bool was = std::exchange(f->held, false);
      if (was && h->f_ == f) h->ChangedLocked(f);
    });
  };
  std::shared_ptr<clock::Timer> safety;
  if (o_.timing.hold_safety > Duration(0)) safety = o_.real->AfterFunc(o_.timing.hold_safety, release);
  return Started{ProgressLocked(*f, false), [release, safety] {
                   if (safety) safety->Stop();
                   release();
                 }};
}

// Joins an open QR flow, goes back to a kept QR, reuses the open flow with a new frame, or starts
// a new flow. In the last two nothing changes until the frame has left, so a failed send leaves an
// open pairing as it was.
base::Result<Hub::Started> Hub::PairStart(const std::string& door, const std::string& phone) {
  Lock l(mu_);
  clock::Time now = o_.clock->Now();
  FlowP open = f_ && f_->Open() ? f_ : nullptr;
  // No frame and no hold here, so release is null and callers must test it.
  if (door == "qr" && open && open->door == "qr") return Started{ProgressLocked(*open, false), nullptr};
  // With the default timing, a first QR at 0 s is good until 60 s. Switching to code at 10 s keeps
  // it, and switching back at 30 s shows it again, with 30 s plus the 10 s grace left on the
  // timer.
  if (door == "qr" && open && open->door == "code" && !open->held_qr.empty() && open->held_exp > now) {
    open->door = "qr";
    open->state = "qr";
    open->qr = std::exchange(open->held_qr, std::string());
    open->expires = std::exchange(open->held_exp, clock::Time{});
    open->code.clear();
    open->problem.reset();
    StopSilenceLocked(open);
    ArmExpiryLocked(open);
    Log("info", "pairing switched door, nothing sent", "door", door);
    return HoldLocked(open);
  }
  std::string flow_id = open ? open->id : "wa-" + base::RandomHex(6);
  std::string frame_id = NewFrameID();
  auto frame = door == "code" ? gateway::EncodeWAPairCode(frame_id, phone) : gateway::EncodeWAPair(frame_id);
  base::Status sent = base::Fail("comms: no link");
  if (!frame) {
    sent = tl::unexpected(frame.error());
  } else if (o_.link) {
    sent = o_.link->SendConfig(*frame);
  }
  if (frame) std::fill(frame->begin(), frame->end(), '\0');
  if (!sent) {
    // The refusal is known by its wording alone: if the link's text changes, callers get
    // droplet_away instead of insecure_link.
    if (sent.error().Text().find("needs the encrypted link") != std::string::npos)
      return rpc::Fail("insecure_link", "pairing needs the encrypted link");
    Log("info", "pairing frame did not leave", "door", door);
    return rpc::Fail("droplet_away", "the Companion link is not up", true);
  }
  // mu_ has been held since before the send, so a reply on another thread cannot look for this id
  // before it is stored.
  sent_[frame_id] = flow_id;
  sent_fifo_.push_back(frame_id);
  while (sent_fifo_.size() > kMaxSent) {
    sent_.erase(sent_fifo_.front());
    sent_fifo_.pop_front();
  }
  FlowP f = open;
  if (open) {
    if (open->door == door) {
      open->problem.reset();
      Log("info", "pairing asked again", "door", door);
    } else {
      if (open->door == "qr" && open->state == "qr") {
        open->held_qr = open->qr;
        open->held_exp = open->expires;
      }
      open->door = door;
      open->state = "starting";
      open->qr.clear();
      open->code.clear();
      open->expires = {};
      open->problem.reset();
      if (open->expiry) open->expiry->Stop();
      open->expiry.reset();
      Log("info", "pairing switched door", "door", door);
    }
  } else {
    if (f_) CloseLocked(f_);
    f = std::make_shared<Flow>();
    f->id = flow_id;
    f->door = door;
    f->state = "starting";
    f_ = f;
    Log("info", "pairing started", "door", door);
  }
  if (door == "code") AddSecretsLocked(f, phone);
  ArmSilenceLocked(f);
  return HoldLocked(f);
}

base::Result<nodeapi::WaPairProgress> Hub::PairStatus(const std::string& flow_id) {
  std::lock_guard l(mu_);
  if (!f_ || f_->id != flow_id) return rpc::Fail("flow_not_found", "no such pairing on this laptop");
  return ProgressLocked(*f_, true);
}

// Forgets the flow on this side only: no frame is sent and no event goes out. Pairing frames that
// arrive later find no open flow and are dropped.
base::Status Hub::PairCancel(const std::string& flow_id) {
  std::lock_guard l(mu_);
  if (!f_ || f_->id != flow_id) return rpc::Fail("flow_not_found", "no such pairing on this laptop");
  CloseLocked(f_);
  f_.reset();
  Log("info", "pairing put away");
  return {};
}

void Hub::DeskFrameLocked(const gateway::CommsFrame& fr) {
  FlowP f = f_ && f_->Open() ? f_ : nullptr;
  if (!f) return Log("debug", "pairing frame with no laptop flow, dropped", "type", fr.kind);
  clock::Time now = o_.clock->Now();
  const std::string& k = fr.kind;
  if (k == "wa_qr") {
    if (fr.qr.size() > kMaxQR) return Log("debug", "pairing frame not usable, dropped", "type", k);
    ++f->qrs;
    // With the defaults, a first QR at 0 s expires at 60 s and the next, arriving at 60 s, expires
    // at 80 s. QRs that come during a code ask are counted too.
    clock::Time exp = now + (f->qrs == 1 ? o_.timing.first_qr : o_.timing.later_qr);
    f->seen = true;
    if (f->door == "qr") {
      f->state = "qr";
      f->qr = fr.qr;
      f->expires = exp;
      f->problem.reset();
      StopSilenceLocked(f);
      ArmExpiryLocked(f);
      ChangedLocked(f);
    } else {
      f->held_qr = fr.qr;
      f->held_exp = exp;
    }
  } else if (k == "wa_pair_code") {
    if (f->door != "code") return Log("debug", "pairing frame for the other door, dropped", "type", k);
    if (!CodeOK(fr.code)) return Log("debug", "pairing frame not usable, dropped", "type", k);
    f->state = "code";
    f->code = fr.code;
    f->problem.reset();
    f->seen = true;
    // A negative span counts as 0: the code expires now and the flow ends once the grace has
    // passed.
    f->expires = fr.has_expiry ? now + std::chrono::seconds(std::max<std::int64_t>(fr.expires_in_s, 0))
                               : clock::Time{};
    StopSilenceLocked(f);
    ArmExpiryLocked(f);
    ChangedLocked(f);
  } else if (k == "wa_paired") {
    f->state = "linked";
    f->qr.clear();
    f->code.clear();
    f->expires = {};
    f->problem.reset();
    f->digits = fr.last_digits.size() == 2 ? fr.last_digits : std::string();
    CloseLocked(f);
    Log("info", "pairing linked", "door", f->door);
    ChangedLocked(f);
  } else if (k == "wa_pair_timeout") {
    // Unless the client is outdated, seen decides: if a QR or code had arrived the window ran out,
    // otherwise WhatsApp counts as unavailable.
    EndLocked(f, fr.reason == "client_outdated" ? "whatsapp_outdated"
                 : f->seen                      ? "handoff_expired"
                                                : "whatsapp_unavailable");
  } else if (k == "wa_pair_code_failed") {
    if (f->door == "qr") return Log("debug", "pairing frame for the other door, dropped", "type", k);
    // These two leave the flow open with the problem set. The silence timer stops; a further code
    // ask clears the problem and arms it again.
    if (fr.reason == "invalid_phone" || fr.reason == "rate_limited") {
      f->problem = fr.reason == "invalid_phone"
                       ? MakeProblem("phone_invalid",
                                     "the Companion refused the number: it needs its country code", false)
                       : MakeProblem("rate_limited",
                                     "WhatsApp or the Companion is pacing code asks for this number", true);
      StopSilenceLocked(f);
      ChangedLocked(f);
    } else {
      EndLocked(f, fr.reason == "client_outdated" ? "whatsapp_outdated" : "whatsapp_unavailable");
    }
  }
}

// ---- entry points -----------------------------------------------------------------------------------

void Hub::OnCommsFrame(const gateway::CommsFrame& f) {
  std::lock_guard l(mu_);
  const std::string& k = f.kind;
  if (k == "wa_status") return WaStatusLocked(f);
  if (k == "connector_status") return ConnectorLocked(f);
  if (k == "wa_chat_changed") return NudgeLocked(0);
  if (k == "mail_changed" || k == "postbox_update") return NudgeLocked(1);
  DeskFrameLocked(f);
}

// True means the frame was sent from here, whatever the outcome. A good reply to a pairing frame
// changes nothing, as progress comes in frames; a bad one ends the flow if it is still the one
// that asked.
bool Hub::CommsReply(const std::string& frame_id, bool ok) {
  std::lock_guard l(mu_);
  auto it = sent_.find(frame_id);
  if (it != sent_.end()) {
    if (!ok && f_ && f_->Open() && f_->id == it->second) EndLocked(f_, "whatsapp_unavailable");
    return true;
  }
  if (q_ && q_->id == frame_id) {
    ResolveLocked();
    return true;
  }
  return false;
}

void Hub::Reset() {
  std::lock_guard l(mu_);
  if (f_) CloseLocked(f_);
  f_.reset();
  sent_.clear();
  sent_fifo_.clear();
  heard_ = false;
  live_ = false;
  wa_ = {};
  wa_.state = "unknown";
  mail_ = {};
  mail_.state = "unknown";
  // A status read under way compares this number when it returns, so a row asked for before the
  // reset is dropped.
  ++gen_;
  // Waiters keep their own reference to the query, so it must be resolved before q_ lets go of it;
  // otherwise they would wait for their timeout.
  ResolveLocked();
  q_.reset();
  for (auto& fo : fold_) {
    if (fo.timer) fo.timer->Stop();
    fo = Fold{};
  }
  if (RecomputeLocked()) EmitStateLocked();
}

// ---- the state ----------------------------------------------------------------------------------------

void Hub::EmitStateLocked() { Emit("comms.state", nodeapi::Encode(cur_)); }

bool Hub::RecomputeLocked() {
  nodeapi::CommsState c;
  c.whatsapp.state = wa_.state;
  c.whatsapp.since = wa_.since;
  c.whatsapp.here = wa_.here;
  if (wa_.state != "unknown" && wa_.state != "not_offered") {
    c.whatsapp.can_send = false;
    c.whatsapp.live = live_;
  }
  c.mail = mail_;
  // The old stamp is copied so that the comparison sees just the content; a fresh one here would
  // make an unchanged state look new.
  c.at = cur_.at;
  if (nodeapi::Encode(c) == nodeapi::Encode(cur_)) return false;
  c.at = Stamp(o_.clock->Now());
  cur_ = std::move(c);
  return true;
}

void Hub::ResolveLocked() {
  if (q_ && !q_->resolved) {
    q_->resolved = true;
    cv_.notify_all();
  }
}

void Hub::WaStatusLocked(const gateway::CommsFrame& f) {
  heard_ = true;
  const std::string& cur = wa_.state.str();
  std::string word;
  // The line word wins; without one the flags decide. Where the flags are vaguer than what is
  // known, the known word stays: a phone without pairing leaves outdated alone but turns linked
  // into line_down.
  if (!f.line.empty() && f.line != "unknown")
    word = f.line;
  else if (!f.enabled)
    word = "not_offered";
  else if (f.paired)
    word = "linked";
  else if (f.has_phone)
    word = OneOf(cur, {"line_down", "connecting", "outdated", "banned"}) ? cur : "line_down";
  else
    word = OneOf(cur, {"not_linked", "logged_out", "outdated", "banned"}) ? cur : "not_linked";
  // A line word outside the contract's list never reaches the state.
  if (!nodeapi::CommsWaState::IsKnown(word)) word = "unknown";
  // since and here belong to the old word, so they go with it; the same word again keeps them. cur
  // may refer into wa_ and is not read after this.
  if (word != cur) {
    wa_ = {};
    wa_.state = word;
  }
  ResolveLocked();
  if (RecomputeLocked()) {
    Log("info", "whatsapp state", "state", word);
    EmitStateLocked();
  }
}

void Hub::ConnectorLocked(const gateway::CommsFrame& f) {
  if (f.connector != "google") return;
  std::string word;
  if (f.status == "connected")
    word = "linked";
  else if (f.status == "auth_error")
    word = "needs_sign_in";
  else
    return;
  if (word != mail_.state.str()) {
    mail_ = {};
    mail_.state = word;
  }
  if (RecomputeLocked()) {
    Log("info", "mail state", "state", word);
    EmitStateLocked();
  }
}

bool Hub::Feature(const std::string& name) { return o_.link && o_.link->NodeFeature(name); }

void Hub::NudgeLocked(int source) {
  if (!o_.link) return;
  // wa_live lets both sources through, mail_live just mail.
  if (!Feature("wa_live") && !(source == 1 && Feature("mail_live"))) return;
  Fold& fo = fold_[source];
  clock::Time now = o_.clock->Now();
  fo.pending = true;
  fo.newest = now;
  if (fo.timer) return;
  // Folds bursts: with a 1 s fold, nudges at 0, 0.2 and 0.7 s give one event at 0 s and one at 1
  // s. The second nudge arms the timer for the remaining 0.8 s; the third only moves newest, which
  // the second event carries.
  Duration wait = std::chrono::duration_cast<Duration>(fo.last + o_.timing.fold - now);
  if (fo.sent && wait > Duration(0)) {
    std::weak_ptr<Hub> weak = weak_from_this();
    fo.timer = o_.clock->AfterFunc(wait, [weak, source] {
      auto h = weak.lock();
      if (!h) return;
      std::lock_guard l(h->mu_);
      // Cleared first, since a timer left here would make later nudges return without arming or
      // sending.
      h->fold_[source].timer.reset();
      if (h->fold_[source].pending) h->EmitNudgeLocked(source);
    });
    return;
  }
  EmitNudgeLocked(source);
}

void Hub::EmitNudgeLocked(int source) {
  Fold& fo = fold_[source];
  nodeapi::EventDataCommsUpdated ev;
  ev.source = source == 0 ? "whatsapp" : "mail";
  ev.at = Stamp(fo.newest);
  Emit("comms.updated", nodeapi::Encode(ev));
  fo.pending = false;
  fo.last = o_.clock->Now();
  fo.sent = true;
}

void Hub::CommsLinkUp() {
  std::uint64_t gen;
  bool read;
  {
    std::lock_guard l(mu_);
    heard_ = false;
    gen = ++gen_;
    ResolveLocked();
    q_.reset();
    live_ = Feature("wa_live");
    RecomputeLocked();
    EmitStateLocked();
    read = o_.status_row && Feature("comms_status");
  }
  if (!read) return;
  std::weak_ptr<Hub> weak = weak_from_this();
  o_.executor->Post([weak, gen] {
    auto h = weak.lock();
    if (!h) return;
    {
      std::lock_guard l(h->mu_);
      if (h->gen_ != gen) return;
    }
    h->ReadStatus(base::Context::Background());
  });
}

std::optional<nodeapi::CommsState> Hub::ReadStatus(const base::Context& ctx) {
  std::uint64_t gen;
  {
    std::lock_guard l(mu_);
    if (!o_.status_row || !o_.link || !Feature("comms_status")) return std::nullopt;
    gen = gen_;
  }
  auto bounded = base::Context::WithTimeout(ctx, o_.timing.status_wait);
  // Called without mu_, so frames and replies go on meanwhile. If a link-up or Reset moves gen_
  // on, say from 4 to 5, the row is dropped below.
  auto row = o_.status_row(bounded);
  bounded.Cancel();
  std::lock_guard l(mu_);
  if (!row) {
    Log("info", "status not read");
    return std::nullopt;
  }
  if (gen_ != gen) return std::nullopt;
  wa_ = {};
  wa_.state = row->whatsapp.state;
  wa_.since = row->whatsapp.since;
  wa_.here = row->whatsapp.here;
  mail_ = row->mail;
  if (RecomputeLocked()) {
    Log("info", "state from the Companion", "whatsapp", wa_.state.str(), "mail", mail_.state.str());
    EmitStateLocked();
  }
  return cur_;
}

nodeapi::CommsState Hub::State(const base::Context& ctx) {
  if (auto s = ReadStatus(ctx)) return *s;
  std::shared_ptr<Query> q;
  Lock l(mu_);
  // The fallback when no row was read: ask by frame, unless a wa_status has been heard since the
  // link came up. Callers share q_, and a send that fails resolves it at once, so they get cur_ as
  // it is.
  if (!heard_ && o_.link && o_.link->LinkUp()) {
    if (!q_) {
      q_ = std::make_shared<Query>();
      q_->id = NewFrameID();
      auto frame = gateway::EncodeWAStatus(q_->id);
      if (!frame || !o_.link->SendConfig(*frame)) ResolveLocked();
    }
    if (!q_->resolved) q = q_;
  }
  if (q) {
    // The wait ends with the answer, StatusWait on the injected clock, or the caller's context. The
    // timer and the cancellation hook are set without the mutex: either may run at once.
    l.unlock();
    // Shared with the callbacks, since one may still run after this call has returned.
    auto timed_out = std::make_shared<bool>(false);
    std::weak_ptr<Hub> weak = weak_from_this();
    auto wake = [weak, timed_out](bool timeout) {
      if (auto h = weak.lock()) {
        std::lock_guard g(h->mu_);
        if (timeout) *timed_out = true;
        h->cv_.notify_all();
      }
    };
    auto timer = o_.clock->AfterFunc(o_.timing.status_wait, [wake] { wake(true); });
    auto reg = ctx.OnCancel([wake] { wake(false); });
    l.lock();
    // wake takes mu_ before it notifies, so a cancellation between this check and the wait is not
    // lost. The loop also absorbs wakes meant for other callers.
    while (!q->resolved && !*timed_out && !ctx.Done()) {
      if (auto dl = ctx.Deadline())
        cv_.wait_until(l, *dl);
      else
        cv_.wait(l);
    }
    // The callbacks take mu_, so they are removed without it, just as they were set.
    l.unlock();
    timer->Stop();
    reg.Reset();
    l.lock();
  }
  return cur_;
}

}  // namespace quiv::comms
