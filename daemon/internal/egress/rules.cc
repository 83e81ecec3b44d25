// The process-wide slots, the redirect rule and the client shapes.
#include <cctype>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/egress/egress.h"
#include "internal/egress/slots.h"

namespace quiv::egress {

namespace {

std::mutex& SlotMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const DialCheck>& CheckSlot() {
  static std::shared_ptr<const DialCheck> slot;
  return slot;
}
std::shared_ptr<const std::string>& RootsSlot() {
  static std::shared_ptr<const std::string> slot;
  return slot;
}

}  // namespace

void SetDialCheck(DialCheck check) {
  std::shared_ptr<const DialCheck> next;
  if (check) next = std::make_shared<const DialCheck>(std::move(check));
  std::lock_guard lock(SlotMutex());
  CheckSlot().swap(next);
}

base::Status Check(std::string_view network, std::string_view address) {
  std::shared_ptr<const DialCheck> check;
  {
    std::lock_guard lock(SlotMutex());
    check = CheckSlot();
  }
  if (!check) return {};
  return (*check)(network, address);
}

int CountPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

base::Status SetReplacementRoots(std::optional<std::string> pem) {
  std::shared_ptr<const std::string> next;
  if (pem) {
    if (CountPemCertificates(*pem) == 0) return base::Fail("egress: replacement roots hold no certificate");
    next = std::make_shared<const std::string>(std::move(*pem));
  }
  std::lock_guard lock(SlotMutex());
  RootsSlot().swap(next);
  return {};
}

std::shared_ptr<const std::string> ReplacementRoots() {
  std::lock_guard lock(SlotMutex());
  return RootsSlot();
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same =
          std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return std::nullopt;
}

base::Result<RedirectVerdict> SameHostOnly(const Url& next, const std::vector<Url>& via) {
  if (via.size() >= 10) return base::Fail(kErrTooManyRedirects);
  if (via.empty()) return RedirectVerdict::kFollow;
  const Url& first = via.front();
  if (next.host == first.host && next.scheme == first.scheme) return RedirectVerdict::kFollow;
  return RedirectVerdict::kHandBack;
}

std::shared_ptr<HttpClient> Client(Duration timeout) {
  Options o;
  o.timeout = timeout;
  o.redirects = RedirectRule::kSameHostOnly;
  return std::make_shared<HttpClient>(std::move(o));
}

std::shared_ptr<HttpClient> FollowingClient(Duration timeout) {
  Options o;
  o.timeout = timeout;
  o.redirects = RedirectRule::kFollow;
  return std::make_shared<HttpClient>(std::move(o));
}

}  // namespace quiv::egress
