#include "internal/hookclient/canonical.h"

#include <charconv>
#include <cmath>

#include <sodium/crypto_hash_sha256.h>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "pkg/nodeapi/json_text.h"

namespace quiv::hookclient {

namespace {

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back come from the scientific form; the plain form is then laid
  // out from those digits, so 123456789012345678901 prints as 123456789012345680000.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(s.substr(e + 1)));
  if (negative) out.push_back('-');
  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits);
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out.append(digits);
      out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out.append(std::to_string(exp < 0 ? -exp : exp));
}

}  // namespace

void AppendCanonical(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.append("null");
      return;
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      AppendNumber(out, static_cast<double>(v.get<int64_t>()));
      return;
    case T::number_unsigned:
      AppendNumber(out, static_cast<double>(v.get<uint64_t>()));
      return;
    case T::number_float:
      AppendNumber(out, v.get<double>());
      return;
    case T::string:
      nodeapi::AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case T::binary:
      out.append("null");
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonical(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // nlohmann's object is a std::map keyed by std::string, whose order is byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        nodeapi::AppendJsonString(out, k);
        out.push_back(':');
        AppendCanonical(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Canonical(const nlohmann::json& value) {
  std::string out;
  AppendCanonical(out, value);
  return out;
}

std::string SHA256(const nlohmann::json& value) {
  // libsodium's SHA-256 rather than OpenSSL's: the hook commands then load no OpenSSL at all, whose
  // start-up would cost every hook more than the digest itself.
  std::string c = Canonical(value);
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(c.data()), c.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

nlohmann::json ParseLenient(std::string_view text, int max_depth) {
  // Depth is checked before parsing so a hostile document cannot make the parser or the value's
  // destructor recurse without bound.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return nlohmann::json(nlohmann::json::value_t::discarded);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  std::string repaired = base::ToValidUtf8(text);
  bool finite = true;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::value && parsed.is_number_float() &&
        !std::isfinite(parsed.get<double>())) {
      finite = false;
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(repaired, cb, /*allow_exceptions=*/false);
  if (!finite) return nlohmann::json(nlohmann::json::value_t::discarded);
  return v;
}

}  // namespace quiv::hookclient
