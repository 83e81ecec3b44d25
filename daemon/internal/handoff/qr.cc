// The QR text, the match emoji, labels, the session box's plaintext and the Failure value.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/handoff/handoff.h"
#include "internal/handoff/match_table.h"

namespace quiv::handoff {

nodeapi::Problem Failure::Problem() const {
  nodeapi::Problem p;
  p.reason = reason;
  p.message = message;
  p.retryable = retryable;
  return p;
}

// The text is built before the payload because both strings are moved into the Failure on the next
// line. With "not_signed_in" and "not signed in" the error reads "not_signed_in: not signed in",
// and AsFailure gets the parts back.
base::Error MakeFailure(std::string reason, std::string message, bool retryable) {
  std::string text = reason + ": " + message;
  return base::Error::WithPayload(std::move(text), Failure{std::move(reason), std::move(message), retryable});
}

const Failure* AsFailure(const base::Error& e) { return e.As<Failure>(); }

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits with hyphens.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The groups put hyphens after 8, 12, 16 and 20 digits, so at indexes 8, 13, 18 and 23; 32
    // digits and 4 hyphens make the 36 characters tested above.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Changes ASCII letters only. ParseQR compares a field with its lowered form to refuse capitals,
// which IsHex accepts.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The id is written in lower case because ParseQR refuses capitals; a 32-byte key becomes 64
// hexadecimal digits.
base::Result<std::string> FormatQR(std::string_view head, std::string_view mailbox_id,
                                   std::string_view public_key) {
  if ((head != kHeadAdd && head != kHeadKeyOnly) || !IsUUID(mailbox_id) || public_key.size() != 32)
    return base::Fail(kErrNotHandoffCode);
  return std::string(head) + ".1." + Lower(mailbox_id) + "." + base::HexEncode(public_key);
}

base::Result<ParsedQR> ParseQR(std::string_view text) {
  ParsedQR out;
  // Exactly three dots give exactly four fields, so a longer or shorter text is refused before it
  // is split.
  if (std::count(text.begin(), text.end(), '.') != 3) return base::Fail(kErrNotHandoffCode);
  std::string_view rest = text;
  // Cuts one field off the front of rest: "a.b" gives "a" and leaves "b", then "b" and leaves
  // nothing. A text that ends in a dot has no fourth field, since rest is already empty there.
  auto next = [&rest]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const size_t dot = rest.find('.');
    std::string_view field = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    return field;
  };
  // Declarators are initialised from left to right, so the four calls take the fields in their
  // written order.
  auto head = next(), version = next(), id = next(), key = next();
  if (!head || !version || !id || !key || !rest.empty() || (*head != kHeadAdd && *head != kHeadKeyOnly) ||
      *version != "1" || !IsUUID(*id) || Lower(*id) != *id || key->size() != 64 || Lower(*key) != *key)
    return base::Fail(kErrNotHandoffCode);
  auto raw = base::HexDecode(*key);
  if (!raw || raw->size() != 32) return base::Fail(kErrNotHandoffCode);
  out.head = std::string(*head);
  // The fields are views into text, so they are copied to outlive the caller's buffer.
  out.mailbox_id = std::string(*id);
  out.public_key = std::move(*raw);
  return out;
}

// Takes the SHA-256 of label and key and turns its first two bytes into table indexes. A byte 0xC5
// masked with 0x3f gives 5, the sixth emoji; the mask keeps the index in 0 to 63, the table's
// exact range.
std::array<std::string, 2> MatchEmoji(std::string_view public_key) {
  std::string input(kMatchLabel);
  input.append(public_key);
  const std::string digest = base::Sha256(input);
  const auto at = [&](size_t i) { return std::string(kMatchEmoji[static_cast<uint8_t>(digest[i]) & 0x3f]); };
  return {at(0), at(1)};
}

// Counts code points, not bytes, so the cut never splits a character: 41 two-byte letters, 82
// bytes, come back as 40 letters in 80 bytes.
std::string CleanLabel(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t i = 0, runes = 0;
  while (i < t.size() && runes < 40) {
    size_t len = 1;
    base::DecodeRune(t, i, len);
    i += len;
    ++runes;
  }
  return std::string(t.substr(0, i));
}

// Trims on both sides of the quotes, so a quoted " 42 " gives 42. Empty text, zero and values
// beyond int64 give no id.
std::optional<std::int64_t> ParseUserID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  t = base::TrimSpace(t);
  if (t.empty()) return std::nullopt;
  // from_chars would take a leading minus, so anything but digits is refused first.
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || end != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

std::optional<SessionBox> ReadSessionBox(std::string_view plaintext) {
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below.
  nlohmann::json j = nlohmann::json::parse(plaintext, nullptr, false);
  struct Wiper {  // the parsed token is a secret too
    nlohmann::json& j;
    // Runs on every return, the refusals included. The returned SessionBox holds its own copy of
    // the token, made before this destructor runs.
    ~Wiper() {
      if (j.is_object())
        if (auto t = j.find("token"); t != j.end() && t->is_string()) keys::Wipe(t->get_ref<std::string&>());
    }
  } wiper{j};
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  auto token = j.find("token");
  if (token == j.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return std::nullopt;
  auto uid = j.find("user_id");
  if (uid == j.end()) return std::nullopt;
  std::optional<std::int64_t> id;
  // is_number_integer is also true for unsigned values, so this branch must come first; it refuses
  // numbers above INT64_MAX, which the cast would otherwise turn negative.
  if (uid->is_number_unsigned()) {
    const auto u = uid->get<std::uint64_t>();
    if (u > 0 && u <= static_cast<std::uint64_t>(INT64_MAX)) id = static_cast<std::int64_t>(u);
  } else if (uid->is_number_integer()) {
    if (uid->get<std::int64_t>() > 0) id = uid->get<std::int64_t>();
  } else if (uid->is_string()) {
    id = ParseUserID(uid->get_ref<const std::string&>());
  }
  if (!id) return std::nullopt;
  return SessionBox{token->get<std::string>(), *id};
}

}  // namespace quiv::handoff
