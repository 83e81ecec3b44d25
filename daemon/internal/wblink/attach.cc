// How a paired phone comes onto the laptop: the KK handshake found by trial over the stored pairings,
// a pending channel, the signed hello, admission; and every later record, opened strictly in order.
// Every failure before a channel exists is silent and costs bounded work.
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/wbchan/chip.h"
#include "internal/wbchan/labels.h"
#include "internal/wblink/link.h"

namespace quiv::wblink {
namespace {

bool ValidAid(std::string_view aid) {
  if (aid.size() < 8 || aid.size() > 64) return false;
  for (char c : aid) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t FrameSeq(std::string_view rec) {
  std::uint64_t seq = 0;
  for (int i = 4; i < 12; ++i) seq = seq << 8 | static_cast<std::uint8_t>(rec[i]);
  return seq;
}

}  // namespace

void Link::OnAttach(const Frame& f) {
  if (!ValidAid(f.aid)) return;
  {
    std::lock_guard l(mu_);
    if (!HandshakeAllowed("attach:" + f.from)) return;
    if (!Remember(f.aid)) return;
  }
  auto me = cfg_.store->LaptopKey();
  if (!me) return;
  const std::string prologue = wbchan::Prologue(cfg_.atom, f.aid, wbchan::labels::kAttachPurpose);
  std::optional<wbchan::Handshake> hs;
  std::optional<Pairing> found;
  for (const auto& p : cfg_.store->List()) {
    auto pub = base::Base64RawUrlDecode(p.device);
    if (!pub || pub->size() != 32) continue;
    wbchan::Config hc;
    hc.pattern = wbchan::Pattern::KK;
    hc.initiator = false;
    hc.static_key = *me;
    hc.remote_static = *pub;
    hc.prologue = prologue;
    if (cfg_.ephemeral) hc.ephemeral = cfg_.ephemeral();
    auto h = wbchan::NewHandshake(std::move(hc));
    if (!h) continue;
    if (!h->Read(f.ct)) continue;
    hs.emplace(std::move(*h));
    found = p;
    break;
  }
  if (!hs) return;
  auto msg2 = hs->Write("");
  if (!msg2) return;
  auto chip_input = hs->ChipSignatureInput();
  auto action = hs->ActionKey();
  auto tr = hs->Split();
  auto chip_pub = base::HexDecode(found->chip_pub);
  if (!chip_input || !action || !tr || !chip_pub) return;

  auto ch = std::shared_ptr<Channel>(new Channel(weak_from_this(), found->device, clk_));
  {
    std::lock_guard cl(ch->mu_);
    ch->route_ = f.from;
    ch->tr_.emplace(std::move(*tr));
    ch->chip_input_ = *chip_input;
    ch->action_key_ = *action;
    ch->chip_pub_ = *chip_pub;
    ch->rekeyed_at_ = clk_->Now();
    ch->open_epoch_ = found->epoch;
  }
  {
    std::lock_guard l(mu_);
    chans_.push_back(ch);
  }
  Frame ans;
  ans.t = "wb.relay";
  ans.to = f.from;
  ans.k = "attach";
  ans.aid = f.aid;
  ans.ct = *msg2;
  (void)cfg_.relay->Send(std::move(ans));
  std::weak_ptr<Channel> weak = ch;
  auto timer = clk_->AfterFunc(kHelloWait, [weak] {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard cl(c->mu_);
      if (c->state_ != Channel::State::kPending) return;
    }
    c->CloseWith("hello_timeout", false, false);
  });
  std::lock_guard cl(ch->mu_);
  if (ch->state_ == Channel::State::kPending) {
    ch->timer_ = std::move(timer);
  } else {
    timer->Stop();
  }
}

void Link::OnData(const Frame& f) {
  std::vector<std::shared_ptr<Channel>> chans;
  {
    Lock l(mu_);
    if (OnPairData(f)) {
      UnlockRun(l);
      return;
    }
    chans = chans_;
  }
  std::shared_ptr<Channel> by_route;
  int n = 0;
  for (auto& c : chans) {
    if (c->Route() == f.from) {
      by_route = c;
      ++n;
    }
  }
  if (n == 1) {
    by_route->OnData(f);
    return;
  }
  for (auto& c : chans) {
    if (c->Matches(f.ct)) {
      c->OnData(f);
      return;
    }
  }
}

void Channel::OnData(const Frame& f) {
  Lock l(mu_);
  if (state_ == State::kClosed || !tr_) return;
  route_ = f.from;
  if (f.ct.size() >= 12 && FrameSeq(f.ct) < tr_->RecvSeq()) return;
  auto opened = tr_->Open(f.ct);
  if (!opened) {
    l.unlock();
    CloseWith("error", false, true);
    return;
  }
  if (state_ == State::kPending) {
    l.unlock();
    OnHello(opened->kind, opened->body);
    return;
  }
  l.unlock();
  if (std::string why = PairingGone(); !why.empty()) {
    Close(why);
    return;
  }
  if (opened->kind == wbchan::kKindRekey) return;
  if (opened->kind == wbchan::kKindResume) {
    OnResume(opened->body);
    return;
  }
  if (opened->kind != wbchan::kKindData) {
    CloseWith("error", false, true);
    return;
  }
  auto j = nlohmann::json::parse(opened->body, nullptr, false);
  std::string t;
  if (j.is_object() && j.contains("t") && j["t"].is_string()) t = j["t"].get<std::string>();
  if (t.empty()) {
    CloseWith("error", false, true);
    return;
  }
  if (t == "ack") {
    std::uint64_t upto = 0;
    if (auto it = j.find("upto"); it != j.end() && it->is_number_unsigned()) upto = it->get<std::uint64_t>();
    std::lock_guard g(mu_);
    Prune(upto);
    return;
  }
  if (t == "bye") {
    CloseWith("closed", false, true);
    return;
  }
  if (t == "hello" || t == "ready" || t == "pair.sas" || t == "pair.hello" || t == "pair.denied" ||
      t == "pair.confirmed")
    return;
  {
    std::lock_guard g(mu_);
    if (++since_ack_ >= 16) {
      since_ack_ = 0;
      if (state_ == State::kReady && tr_) {
        nlohmann::json ack = {{"t", "ack"}, {"upto", tr_->RecvSeq()}};
        (void)SealSendLocked(wbchan::kKindData, ack.dump());
      }
    }
  }
  auto link = link_.lock();
  if (link && link->cfg_.hooks.message) link->cfg_.hooks.message(shared_from_this(), t, opened->body);
}

void Channel::OnHello(std::uint8_t kind, const std::string& body) {
  auto link = link_.lock();
  if (!link) return;
  auto j = nlohmann::json::parse(body, nullptr, false);
  bool ok = kind == wbchan::kKindData && j.is_object() && j.value("t", "") == "hello" && j.contains("v") &&
            j["v"].is_number_integer() && j["v"].get<std::int64_t>() == 1 &&
            j.value("device", "") == device_ && j.contains("epoch") && j["epoch"].is_number_unsigned() &&
            j.contains("chip_sig") && j["chip_sig"].is_string();
  std::optional<std::string> sig;
  if (ok) sig = base::HexDecode(j["chip_sig"].get<std::string>());
  std::string input, pub;
  {
    std::lock_guard l(mu_);
    input = chip_input_;
    pub = chip_pub_;
  }
  if (!ok || !sig || !wbchan::VerifyChipSignature(pub, input, *sig)) {
    CloseWith("error", false, false);
    return;
  }
  const std::uint64_t epoch = j["epoch"].get<std::uint64_t>();
  std::string reason;
  auto p = link->cfg_.store->Get(device_);
  if (!p || p->revoked) {
    reason = "revoked";
  } else if (wbchan::PairingExpired(p->confirmed_at, link->Now())) {
    reason = "expired";
  } else if (epoch != p->epoch || p->epoch != open_epoch_) {
    reason = "refused";
  } else if (link->cfg_.paused && link->cfg_.paused()) {
    reason = "paused";
  } else {
    reason = link->Admit(shared_from_this());
  }
  Lock l(mu_);
  if (state_ != State::kPending) return;
  if (!reason.empty()) {
    nlohmann::json bye = {{"reason", reason}, {"t", "bye"}};
    (void)SealSendLocked(wbchan::kKindData, bye.dump());
    state_ = State::kClosed;
    if (timer_) timer_->Stop();
    timer_.reset();
    buf_.clear();
    buf_bytes_ = 0;
    tr_.reset();
    if (retry_) retry_->Stop();
    retry_.reset();
    l.unlock();
    link->DropChannel(this);
    return;
  }
  const bool laptop_drive = link->cfg_.scope && link->cfg_.scope(device_) == "drive";
  scope_ = laptop_drive && j.value("scope", "") == "drive" ? "drive" : "watch";
  if (timer_) timer_->Stop();
  timer_.reset();
  state_ = State::kReady;
  nlohmann::json ready = {{"scope", scope_}, {"t", "ready"}};
  (void)SealSendLocked(wbchan::kKindData, ready.dump());
  const std::string scope = scope_;
  l.unlock();
  link->Emit("wb.remote.attached", {{"device", device_}, {"label", p->label}, {"scope", scope}});
  if (link->cfg_.hooks.attached) link->cfg_.hooks.attached(shared_from_this());
}

std::string Link::Admit(const std::shared_ptr<Channel>& ch) {
  std::vector<std::shared_ptr<Channel>> same;
  std::size_t others = 0;
  {
    std::lock_guard l(mu_);
    for (auto& c : chans_) {
      if (c == ch || !c->Ready()) continue;
      if (c->Device() == ch->Device()) {
        same.push_back(c);
      } else {
        ++others;
      }
    }
  }
  if (others >= kMaxReadyPhones) return "busy";
  for (auto& c : same) c->Close("replaced");
  return "";
}

void Channel::OnResume(const std::string& body) {
  auto want = wbchan::ParseResume(body);
  Lock l(mu_);
  if (!want || state_ != State::kReady || !tr_) {
    l.unlock();
    CloseWith("error", false, true);
    return;
  }
  const std::uint64_t seq = *want;
  const std::uint64_t next = tr_->SendSeq();
  if (seq > next || (buf_.empty() && seq < next) || (!buf_.empty() && seq < buf_.front().seq)) {
    l.unlock();
    CloseWith("unreachable", true, true);
    return;
  }
  Prune(seq);
  for (auto& b : buf_) b.sent = false;
  (void)FlushLocked();
  l.unlock();
  auto link = link_.lock();
  if (link && link->cfg_.hooks.resumed) link->cfg_.hooks.resumed(shared_from_this());
}

}  // namespace quiv::wblink
