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

// One mutex guards the three slots below. They are function-local statics, so they exist by the
// time any caller, even another static initializer, first uses them.
std::mutex& SlotMutex() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to the slot itself, so callers hold SlotMutex while they use it; the same
// goes for HostSlot and RootsSlot.
std::shared_ptr<const DialCheck>& CheckSlot() {
  static std::shared_ptr<const DialCheck> slot;
  return slot;
}
std::shared_ptr<const HostMap>& HostSlot() {
  static std::shared_ptr<const HostMap> slot;
  return slot;
}
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::shared_ptr<const std::string>& RootsSlot() {
  static std::shared_ptr<const std::string> slot;
  return slot;
}

}  // namespace

// An empty function removes the check. The swap leaves the old one in next, which is destroyed
// after the lock is released, so the callable's destructor never runs under the mutex.
void SetDialCheck(DialCheck check) {
  std::shared_ptr<const DialCheck> next;
  if (check) next = std::make_shared<const DialCheck>(std::move(check));
  std::lock_guard lock(SlotMutex());
  CheckSlot().swap(next);
}

void SetHostMap(HostMap map) {
  std::shared_ptr<const HostMap> next;
  if (!map.empty()) {
    HostMap lower;
    // Keys are stored in lower case because MappedAddress lowers the host it looks up.
    for (auto& [k, v] : map) lower[LowerText(k)] = v;
    next = std::make_shared<const HostMap>(std::move(lower));
  }
  std::lock_guard lock(SlotMutex());
  HostSlot().swap(next);
}

std::optional<std::string> MappedAddress(std::string_view host) {
  // Only the pointer is copied under the lock. The map behind it is const and is replaced as a
  // whole, so the lookup needs no lock.
  std::shared_ptr<const HostMap> map;
  {
    std::lock_guard lock(SlotMutex());
    map = HostSlot();
  }
  if (!map) return std::nullopt;
  auto it = map->find(LowerText(host));
  if (it == map->end()) return std::nullopt;
  return it->second;
}

base::Result<HostMap> ParseHostMap(std::string_view text) {
  HostMap out;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counts blank and comment lines too, so that the number in an error matches the text.
    ++line_no;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // Only a space separates the two parts; a tab between them is refused.
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
      return base::Failf("egress: host map line {}: want \"name address:port\"", line_no);
    const std::string_view name = line.substr(0, sp);
    std::string_view addr = line.substr(sp + 1);
    while (!addr.empty() && addr.front() == ' ') addr.remove_prefix(1);
    bool name_ok = !name.empty() && name.size() <= 253;
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) name_ok = false;
    }
    auto url = ParseUrl("tcp://" + std::string(addr));
    if (!name_ok || !url || url->Port().empty() || !url->path.empty() || url->Hostname().empty() ||
        url->Hostname().find_first_not_of("0123456789.:abcdefABCDEF") != std::string::npos) {
      return base::Failf("egress: host map line {}: want \"name address:port\"", line_no);
    }
    out[LowerText(name)] = std::string(addr);
  }
  return out;
}

// With no check set, every address passes. The copied pointer keeps the check alive if
// SetDialCheck replaces it meanwhile, and calling it without the lock lets it use the slots itself
// without deadlock.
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
  // The BIO reads pem in place, without a copy.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // Stops at the end of the text or at the first certificate that does not decode, so those after
  // a broken one are not counted.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// nullopt goes back to having no replacement. A text without a certificate is refused before the
// slot is touched, so the earlier roots stay in force.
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

// Names compare without regard to case; of several headers with the same name, the first is
// returned.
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

// Compares with the first URL of the chain, not the latest. Host, port and scheme must all match,
// so even a step from http to https on the same host is handed back.
base::Result<RedirectVerdict> SameHostOnly(const Url& next, const std::vector<Url>& via) {
  if (via.size() >= 10) return base::Fail(kErrTooManyRedirects);
  if (via.empty()) return RedirectVerdict::kFollow;
  const Url& first = via.front();
  if (next.host == first.host && next.scheme == first.scheme) return RedirectVerdict::kFollow;
  return RedirectVerdict::kHandBack;
}

// Other hosts are not followed: the caller gets the redirect answer itself, whereas
// FollowingClient goes on to any host as long as the target is https.
std::shared_ptr<HttpClient> Client(Duration timeout) {
  Options o;
  o.timeout = timeout;
  o.redirects = RedirectRule::kSameHostOnly;
  return std::make_shared<HttpClient>(std::move(o));
}

std::shared_ptr<HttpClient> FollowingClient(Duration timeout) {
  Options o;
  o.timeout = timeout;
  o.redirects = RedirectRule::kFollowHttps;
  return std::make_shared<HttpClient>(std::move(o));
}

}  // namespace quiv::egress
