// The pure pieces of the Google flow: PKCE values, the sign-in URL, the ID token's claims.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/egress/url.h"

namespace quiv::auth {

// Builds what a Google sign-in sends to the browser and reads what comes back in the ID token. A
// random verifier is hashed into a challenge, and SignInURL carries the challenge while the
// verifier stays behind for the code exchange. On the way back IdClaims decodes the token's
// payload into plain strings, and GoogleSub picks the account id from them or from a fallback. The
// functions share no state and report bad input as empty values.
std::string RandB64(std::size_t n) { return base::Base64RawUrlEncode(base::RandomBytes(n)); }

// Encodes the 32 raw digest bytes, not their hex form, which gives 43 characters without padding,
// as the S256 method requires.
std::string Challenge(std::string_view verifier) { return base::Base64RawUrlEncode(base::Sha256(verifier)); }

std::string SignInURL(const std::string& endpoint, const std::string& client_id, const std::string& challenge,
                      const std::string& redirect_uri, const std::string& state) {
  // std::map keeps the keys in sorted order, as the provider's form encoding does.
  const std::map<std::string, std::string> params = {
      {"client_id", client_id},          {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"prompt", "select_account"},
      {"redirect_uri", redirect_uri},    {"response_type", "code"},
      {"scope", "openid email profile"}, {"state", state}};
  // The endpoint must not carry a query of its own, as the "?" is added without looking.
  std::string out = endpoint + "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += '&';
    first = false;
    out += egress::QueryEscape(k) + "=" + egress::QueryEscape(v);
  }
  return out;
}

namespace {

Claims FromJson(std::string_view text) {
  Claims c;
  // With exceptions turned off, bad JSON gives a discarded value; that is no object, so the claims
  // stay empty.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return c;
  // A claim of another type, such as a number, counts as missing instead of throwing.
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.sub = str("sub");
  c.email = str("email");
  c.name = str("name");
  c.given_name = str("given_name");
  c.family_name = str("family_name");
  c.picture = str("picture");
  return c;
}

}  // namespace

// Takes either a bare JSON object or a three-part token; anything else gives empty claims. The
// signature part is not looked at.
Claims IdClaims(std::string_view token) {
  std::string_view t = token;
  auto is_space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '{') return FromJson(t);
  if (std::count(token.begin(), token.end(), '.') != 2) return {};
  // For "aaa.bbb.ccc", a is 3 and b is 7, so mid is the 3 characters from index 4, "bbb".
  std::size_t a = token.find('.');
  std::size_t b = token.find('.', a + 1);
  std::string_view mid = token.substr(a + 1, b - a - 1);
  while (!mid.empty() && mid.back() == '=') mid.remove_suffix(1);
  auto raw = base::Base64RawUrlDecode(mid);
  if (!raw) return {};
  return FromJson(*raw);
}

// Without a sub claim, keeps what follows the last slash: "idp/123" gives "123", and an id with no
// slash is used whole.
std::string GoogleSub(const Claims& c, const std::string& federated_id) {
  if (!c.sub.empty()) return c.sub;
  auto slash = federated_id.rfind('/');
  return slash == std::string::npos ? federated_id : federated_id.substr(slash + 1);
}

// Cuts at the first "?" or "#", whichever comes first; with neither, cut is npos and the whole
// text is kept.
std::string WithoutQuery(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace quiv::auth
