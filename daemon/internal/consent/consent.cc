#include "internal/consent/consent.h"
#include "internal/consent/consent_queue.h"

#include <dirent.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"
#include "internal/hands/audit.h"

namespace quiv::consent {
namespace {

std::string NewUUID() {
  std::string b = base::RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(static_cast<unsigned char>(b[i]) >> 4) & 15];
    out += hex[static_cast<unsigned char>(b[i]) & 15];
  }
  return out;
}

// Temporary files of saves that a crash cut short.
void RemoveLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::string prefix = std::string(kConsentFile) + ".tmp";
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) == prefix) ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

}  // namespace

Consent::Consent(ConsentConfig cfg) : cfg_(std::move(cfg)) {}

Consent::~Consent() {
  Close();
  std::lock_guard<std::mutex> l(mu_);
  if (!seal_key_.empty()) OPENSSL_cleanse(seal_key_.data(), seal_key_.size());
}

base::Result<std::shared_ptr<Consent>> NewConsent(ConsentConfig cfg) {
  if (cfg.dir.empty() || !cfg.witness || !cfg.sessions || !cfg.prompts || !cfg.link)
    return base::Fail("workbench: consent needs Dir, Witness, Sessions, Prompts and Link");
  if (!cfg.clock) cfg.clock = clock::Real();
  if (!cfg.new_id) cfg.new_id = NewUUID;
  if (auto st = base::MakePrivateDir(cfg.dir); !st) return base::Fail(st.error());
  auto aud = hands::Audit::Open(cfg.dir, kAuditFile, hands::kDefaultAuditMax);
  if (!aud) return base::Fail(aud.error());
  RemoveLeftovers(cfg.dir);

  std::shared_ptr<Consent> c(new Consent(std::move(cfg)));
  c->clk_ = c->cfg_.clock;
  c->aud_ = std::move(*aud);
  {
    std::lock_guard<std::mutex> l(c->mu_);
    // Missing or unreadable (a named pipe, a folder or a link in its place, or too large): the
    // defaults, at once.
    auto data = base::ReadStateFile(c->cfg_.dir + "/" + kConsentFile, 1u << 20);
    // Only a file to check needs the keychain at start; without one the first save reads the key, so
    // a silent keychain does not hold the start up for it.
    if (data) c->ReadSealKeyLocked();
    if (data) {
      (void)DecodeState(*data, &c->st_);  // what decoded stays; the trust check decides
      bool ahead = false;
      std::string why = Distrust(c->st_, c->seal_key_, c->cfg_.seal_gen, &ahead);
      // The newest save whose generation a stop cut off: stored now, so that the file, and no copy of
      // the one before it, stays the one believed.
      if (why.empty() && ahead) c->StoreGenLocked();
      // Bounded only once believed, so a hand-made long list fails its seal first.
      if (c->st_.seat_sids.size() > kMaxSeatIDs)
        c->st_.seat_sids.erase(c->st_.seat_sids.begin(), c->st_.seat_sids.end() - kMaxSeatIDs);
      if (c->st_.auto_sids.size() > kMaxSeatIDs)
        c->st_.auto_sids.erase(c->st_.auto_sids.begin(), c->st_.auto_sids.end() - kMaxSeatIDs);
      if (!why.empty()) {
        c->untrusted_ = true;
        c->Logf(
            "the consent file was not believed at start: phone use, the lock policy, sandbox opt-outs, seat "
            "sessions and the away bit are reset, and remote access is paused",
            {{"why", why}});
        c->st_.enabled = c->st_.drive_while_locked = c->st_.away_hint = c->st_.auto_mode = false;
        c->st_.sandbox_off.clear();
        c->st_.seat_sids.clear();
        c->st_.auto_sids.clear();
        c->paused_ = true;
        c->pause_why_ = "restart";
        if (!c->st_.paused) {
          c->st_.paused = true;
          c->st_.pause_why = "restart";
        }
        c->SaveLocked();
      }
      if (c->st_.paused && !c->untrusted_) {
        c->paused_ = true;
        c->pause_why_ = NormalizePause(c->st_.pause_why);
      }
    }
  }
  std::weak_ptr<Consent> weak = c;
  c->awake_ = std::make_unique<KeepAwake>(c->clk_, c->cfg_.holder, c->cfg_.on_battery, [weak] {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard<std::mutex> l(self->mu_);
    return !self->st_.keep_awake_off && !self->paused_ && !self->closed_;
  });
  return c;
}

void Consent::Close() {
  std::vector<std::shared_ptr<clock::Timer>> timers;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [_, s] : seats_)
      if (s.timer) timers.push_back(s.timer);
    for (auto& [_, w] : watches_)
      if (w.timer) timers.push_back(w.timer);
  }
  for (auto& t : timers) t->Stop();
  if (auto q = Releases()) q->Close();
  if (awake_) awake_->Close();
  if (aud_) (void)aud_->Close();
}

base::Time Consent::Now() { return clk_->Now(); }

void Consent::Logf(const std::string& msg, std::vector<std::pair<std::string, std::string>> kv) {
  if (cfg_.log) cfg_.log(msg, kv);
}

void Consent::Emit(const std::string& name, const nlohmann::json& data) {
  if (cfg_.event) cfg_.event(name, data);
}

std::string Consent::Label(const std::string& device) {
  if (cfg_.label) {
    std::string name = cfg_.label(device);
    if (!name.empty()) return CutUTF8(name, 60);
  }
  return "phone";
}

Refusal Consent::Redeem(const std::string& token, const std::string& subject, bool hold) {
  if (!token.empty() && cfg_.witness->Take(token, subject, hold)) return std::nullopt;
  return ConsentError{"gesture_required", kGestureMsg};
}

std::string CutUTF8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back off continuation bytes so a character split by the cut is dropped whole.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

}  // namespace quiv::consent
