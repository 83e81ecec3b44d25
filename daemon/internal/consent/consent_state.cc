// The consent file: its encoding, the seal and generation that make an edit or a roll-back visible,
// the save, and the seat-session lists.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/consent/consent.h"

namespace quiv::consent {
namespace {

// Mixed into every seal before the file's bytes, so a MAC made for another purpose never verifies.
constexpr std::string_view kSealDomain = "quivlets workbench consent file v1\n";
static_assert(kSealDomain.size() == 35, "the seal's domain label is 35 bytes");

void Trim(std::vector<std::string>& v) {
  if (v.size() > kMaxSeatIDs) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(kMaxSeatIDs));
}

bool Has(const std::vector<std::string>& v, const std::string& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::vector<std::string> Strings(const nlohmann::json& j, bool* ok) {
  std::vector<std::string> out;
  if (!j.is_array()) {
    *ok = false;
    return out;
  }
  for (const auto& v : j) {
    if (v.is_string())
      out.push_back(v.get<std::string>());
    else
      *ok = false;
  }
  return out;
}

}  // namespace

std::string EncodeState(const State& s, bool with_seal) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.sandbox_off.empty()) j["sandbox_off"] = s.sandbox_off;
  j["enabled"] = s.enabled;
  j["drive_while_locked"] = s.drive_while_locked;
  if (s.keep_awake_off) j["keep_awake_off"] = true;
  if (s.paused) j["paused"] = true;
  if (!s.pause_why.empty()) j["pause_why"] = s.pause_why;
  if (!s.seat_sids.empty()) j["seat_sids"] = s.seat_sids;
  if (s.away_hint) j["away_hint"] = true;
  if (s.auto_mode) j["auto_mode"] = true;
  if (!s.auto_sids.empty()) j["auto_sids"] = s.auto_sids;
  if (s.gen != 0) j["gen"] = s.gen;
  if (with_seal && !s.seal.empty()) j["seal"] = s.seal;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status DecodeState(std::string_view text, State* out) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return base::Fail("workbench: the consent file is not a JSON object");
  bool ok = true;
  auto flag = [&](const char* key, bool* dst) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_boolean())
      *dst = it->get<bool>();
    else
      ok = false;
  };
  auto list = [&](const char* key, std::vector<std::string>* dst) {
    auto it = j.find(key);
    if (it != j.end()) *dst = Strings(*it, &ok);
  };
  auto text_of = [&](const char* key, std::string* dst) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_string())
      *dst = it->get<std::string>();
    else
      ok = false;
  };
  list("sandbox_off", &out->sandbox_off);
  flag("enabled", &out->enabled);
  flag("drive_while_locked", &out->drive_while_locked);
  flag("keep_awake_off", &out->keep_awake_off);
  flag("paused", &out->paused);
  text_of("pause_why", &out->pause_why);
  list("seat_sids", &out->seat_sids);
  flag("away_hint", &out->away_hint);
  flag("auto_mode", &out->auto_mode);
  list("auto_sids", &out->auto_sids);
  if (auto it = j.find("gen"); it != j.end()) {
    if (it->is_number_unsigned())
      out->gen = it->get<uint64_t>();
    else
      ok = false;
  }
  text_of("seal", &out->seal);
  if (!ok) return base::Fail("workbench: the consent file has values of the wrong type");
  return {};
}

std::string SealOf(const State& s, std::string_view key) {
  std::string input(kSealDomain);
  input += EncodeState(s, false);
  std::string mac = base::HmacSha256(key, input);
  std::string hex = base::HexEncode(mac);
  Wipe(mac);
  return hex;
}

std::string Distrust(const State& s, std::string_view key,
                     const std::function<base::Result<uint64_t>()>& seal_gen, bool* ahead) {
  if (ahead) *ahead = false;
  if (key.empty()) return "no_seal_key";
  if (s.seal.empty()) return "unsealed";
  auto stored = base::HexDecode(s.seal);  // either case
  std::string want_hex = SealOf(s, key);
  auto want = base::HexDecode(want_hex);
  if (!stored || !want || stored->size() != want->size() ||
      CRYPTO_memcmp(stored->data(), want->data(), want->size()) != 0) {
    return "bad_seal";
  }
  if (!seal_gen || s.gen == 0) return "no_generation";
  auto g = seal_gen();
  if (!g) return "generation_unreadable";
  // A save writes the file before its generation, so a file one ahead is the newest save, cut off by
  // a stop before the generation was stored; only an older copy put back, or one that skips a save,
  // is not believed.
  if (*g == s.gen) return "";
  if (*g != UINT64_MAX && s.gen == *g + 1) {
    if (ahead) *ahead = true;
    return "";
  }
  return "old_generation";
}

std::string NormalizePause(const std::string& why) {
  for (const char* w : {"esc", "tray", "phone", "quivctl", "restart", "kill_switch", "stop_button"}) {
    if (why == w) return why;
  }
  return "other";
}

std::string PauseActor(const std::string& why) {
  if (why == "esc" || why == "tray" || why == "quivctl" || why == "stop_button") return "laptop";
  if (why == "phone") return "phone";
  return "system";
}

void Consent::ReadSealKeyLocked() {
  if (!cfg_.seal_key) return;
  auto k = cfg_.seal_key();
  if (!k || k->size() < 32) {
    if (k) Wipe(*k);
    if (!key_failed_) {
      key_failed_ = true;
      Logf(
          "the consent file's seal key could not be read from the keychain; saves stay unsealed until it "
          "can");
    }
    return;
  }
  key_failed_ = false;
  Wipe(seal_key_);
  seal_key_ = std::move(*k);
}

std::shared_ptr<Consent::GenWrite> Consent::BeginGenLocked(uint64_t gen) {
  auto w = std::make_shared<GenWrite>();
  if (!cfg_.set_seal_gen) {
    w->Finish(base::Fail("workbench: no generation store"));
  } else if (!cfg_.executor) {
    w->done = true;  // written in WaitGen, after the file: there is no other thread to run it on
  } else {
    clock::PostOrElse(
        *cfg_.executor, [w, fn = cfg_.set_seal_gen, gen] { w->Finish(fn(gen)); },
        [w] { w->Finish(base::Fail("workbench: the keychain write was not run")); });
  }
  return w;
}

base::Status Consent::WaitGenLocked(const std::shared_ptr<GenWrite>& w, uint64_t gen) {
  if (cfg_.set_seal_gen && !cfg_.executor) return cfg_.set_seal_gen(gen);
  // Bounded: a keychain that hangs must not hold every control up. A late answer is dropped, and the
  // save counts as failed, so the next start distrusts the file (the safe side).
  std::unique_lock<std::mutex> l(w->mu);
  if (!w->cv.wait_for(l, cfg_.gen_timeout, [&] { return w->done; }))
    return base::Fail("workbench: the keychain did not answer in time");
  return w->st;
}

namespace {

// Temp file created exclusively (a leftover never blocks), written, synced and renamed; the folder's
// sync is the caller's (SyncFolder), so that it can overlap the generation's store.
bool WriteSealedFile(const std::string& dir, const std::string& data) {
  std::string tmp = dir + "/" + kConsentFile + ".tmp-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = base::WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), (dir + "/" + kConsentFile).c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void SyncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void Consent::SaveLocked(const std::function<void()>& beside) {
  if (seal_key_.empty()) ReadSealKeyLocked();
  st_.gen++;
  st_.seal.clear();
  if (!seal_key_.empty()) st_.seal = SealOf(st_, seal_key_);
  // The file first (its bytes synced and renamed into place), then its generation: a stop between
  // the two leaves the file one ahead of the store, which the next start believes. A failed write
  // keeps the old file; the generation is stored all the same, so the older file is never believed
  // again. The folder's sync, which only makes the rename last through a power loss, runs while the
  // generation is stored (a journal commits the rename before the later store in any case).
  const bool written = WriteSealedFile(cfg_.dir, EncodeState(st_));
  auto gen = BeginGenLocked(st_.gen);
  if (beside) beside();
  if (written) SyncFolder(cfg_.dir);
  EndGenLocked(gen);
}

void Consent::StoreGenLocked() { EndGenLocked(BeginGenLocked(st_.gen)); }

void Consent::EndGenLocked(const std::shared_ptr<GenWrite>& gen) {
  if (auto st = WaitGenLocked(gen, st_.gen); !st) {
    if (!gen_failed_) {
      gen_failed_ = true;
      Logf(
          "the consent file's generation could not be written to the keychain; the next start will not "
          "believe the file unless a later save writes it");
    }
  } else {
    gen_failed_ = false;
  }
}

bool Consent::SealedSeat(const std::string& sid) {
  std::lock_guard<std::mutex> l(mu_);
  return Has(st_.seat_sids, sid);
}

bool Consent::AutoSeat(const std::string& sid) {
  std::lock_guard<std::mutex> l(mu_);
  return st_.auto_mode && Has(st_.auto_sids, sid) && Has(st_.seat_sids, sid);
}

void Consent::NoteSeatSession(const std::string& sid, bool add) {
  std::lock_guard<std::mutex> l(mu_);
  if (add) {
    if (Has(st_.seat_sids, sid)) return;
    st_.seat_sids.push_back(sid);
    Trim(st_.seat_sids);
  } else {
    if (!Has(st_.seat_sids, sid)) return;
    std::erase(st_.seat_sids, sid);
    std::erase(st_.auto_sids, sid);
    Trim(st_.seat_sids);
  }
  SaveLocked();
}

void Consent::NoteAutoSeat(const std::string& sid) {
  std::lock_guard<std::mutex> l(mu_);
  if (Has(st_.auto_sids, sid) || !Has(st_.seat_sids, sid)) return;
  st_.auto_sids.push_back(sid);
  Trim(st_.auto_sids);
  SaveLocked();
}

int Consent::PruneSeats(const std::function<bool(const std::string&)>& keep) {
  // The test asks the manager: it runs without our lock, on a copy of the list.
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> l(mu_);
    gone = st_.seat_sids;
  }
  std::erase_if(gone, [&](const std::string& s) { return keep && keep(s); });
  std::lock_guard<std::mutex> l(mu_);
  size_t seats = st_.seat_sids.size(), autos = st_.auto_sids.size();
  std::erase_if(st_.seat_sids, [&](const std::string& s) { return Has(gone, s); });
  std::erase_if(st_.auto_sids, [&](const std::string& s) { return !Has(st_.seat_sids, s); });
  int removed = static_cast<int>(seats - st_.seat_sids.size());
  if (removed > 0 || st_.auto_sids.size() < autos) SaveLocked();
  return removed;
}

bool Consent::Untrusted() {
  std::lock_guard<std::mutex> l(mu_);
  return untrusted_;
}

State Consent::Snapshot() {
  std::lock_guard<std::mutex> l(mu_);
  return st_;
}

}  // namespace quiv::consent
