#include "internal/envelope/jsonmap.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"

namespace quiv::envelope {

namespace {

// nlohmann writes U+2028 and U+2029 raw; browsers' script parsers take them as line ends, so they
// travel escaped. Their UTF-8 bytes can only stand inside strings of the output.
std::string EscapeLineSeparators(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// JSON has no NaN or infinity; the writer would print them as null and change the value.
template <class J>
bool AllFinite(const J& value) {
  std::vector<const J*> todo{&value};
  while (!todo.empty()) {
    const J* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->template get<double>())) return false;
    } else if (v->is_structured()) {
      for (const auto& e : *v) todo.push_back(&e);
    }
  }
  return true;
}

template <class J>
base::Result<std::string> Dump(const J& value) {
  if (!AllFinite(value)) return base::Fail("envelope: json: a number is not finite");
  try {
    return EscapeLineSeparators(value.dump(-1, ' ', false, J::error_handler_t::strict));
  } catch (const std::exception& e) {
    return base::Fail(std::string("envelope: json: ") + e.what());
  }
}

std::optional<Json> ParseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

base::Result<std::string> JsonText(const Json& value) { return Dump(value); }
base::Result<std::string> JsonText(const OrderedJson& value) { return Dump(value); }

std::optional<Json> AsMap(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) return ParseObject(value.get_ref<const std::string&>());
  if (value.is_binary()) {
    const auto& b = value.get_binary();
    return ParseObject(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return std::nullopt;
}

std::optional<Json> AsMap(const OrderedJson& value) {
  auto text = JsonText(value);
  if (!text) return std::nullopt;
  return ParseObject(*text);
}

std::string IDString(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    // The shortest digits that read back as the same double, in fixed or exponent form, whichever
    // is shorter (fixed on a tie).
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // Ids are numbers or text; anything else is only named, and never throws on bad UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::pair<int64_t, bool> NumInt(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (value.is_number_integer()) return {value.get<int64_t>(), true};
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return {0, false};
    const double t = std::trunc(d);
    // Out of range of a 64-bit integer: no meaningful truncation; count it as not whole.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return {0, false};
    return {static_cast<int64_t>(t), t == d};
  }
  return {0, false};
}

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json WithPulse(const Json& payload, std::string_view key, const Json& value) {
  Json out = payload.is_object() ? payload : Json::object();
  Json meta = Json::object();
  if (const Json* pm = Member(payload, "pulse_metadata")) {
    if (auto m = AsMap(*pm)) meta = std::move(*m);
  }
  meta[std::string(key)] = value;
  out["pulse_metadata"] = std::move(meta);
  return out;
}

std::optional<Json> PulseField(const Json& payload, std::string_view key) {
  const Json* pm = Member(payload, "pulse_metadata");
  if (pm == nullptr) return std::nullopt;
  auto meta = AsMap(*pm);
  if (!meta) return std::nullopt;
  const Json* v = Member(*meta, key);
  if (v == nullptr) return std::nullopt;
  return AsMap(*v);
}

// JavaScript's trim also takes the byte-order mark, which is not Unicode white space.
bool JsWhitespace(char32_t c) { return c == 0xFEFF || base::IsSpaceRune(static_cast<int>(c)); }

bool IsBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int r = base::DecodeRune(text, i, len);
    if (r < 0 || !JsWhitespace(static_cast<char32_t>(r))) return false;
    i += len;
  }
  return true;
}

}  // namespace quiv::envelope
