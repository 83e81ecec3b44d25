/*
 * Plays the user's side of a hand-off. Read turns a scanned text into a Scan, Seal encrypts a
 * message to the Scan's key, and the deposit methods pass the result to State as Base64 under the
 * Scan's mailbox id. Building, sealing and depositing are separate steps, so a test can change the
 * bytes between them or skip the seal.
 */
#include "testing/cloud/phone.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "testing/cloud/state.h"

namespace quiv::testcloud {

namespace {

// Takes lower-case digits only. With uuid set the length must be 36, hyphens included; without it
// even an empty text passes, so Read checks for 64 characters itself.
bool Hex(std::string_view s, bool uuid) {
  if (uuid && s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = uuid && (i == 8 || i == 13 || i == 18 || i == 23);
    const char c = s[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<Scan> Phone::Read(std::string_view qr) {
  Scan s;
  std::string parts[4];
  size_t n = 0, start = 0;
  // Runs one step past the end so that the last field is closed like the others; a dot after the
  // fourth field therefore counts as a fifth and fails.
  for (size_t i = 0; i <= qr.size(); ++i) {
    if (i == qr.size() || qr[i] == '.') {
      if (n == 4) return base::Fail("testcloud: phone: too many fields");
      parts[n++] = std::string(qr.substr(start, i - start));
      start = i + 1;
    }
  }
  if (n != 4 || (parts[0] != "ZVK-ADD" && parts[0] != "ZVK-HANDOFF") || parts[1] != "1" ||
      !Hex(parts[2], true) || parts[3].size() != 64 || !Hex(parts[3], false))
    return base::Fail("testcloud: phone: not a hand-off code");
  s.head = parts[0];
  s.mailbox_id = parts[2];
  s.public_key = *base::HexDecode(parts[3]);
  const std::string digest = base::Sha256(std::string(kPhoneMatchLabel) + s.public_key);
  // The cast keeps bytes above 127 from becoming negative indexes: a digest byte of 200 picks
  // entry 8.
  s.emoji[0] = std::string(kPhoneMatchEmoji[static_cast<unsigned char>(digest[0]) % 64]);
  s.emoji[1] = std::string(kPhoneMatchEmoji[static_cast<unsigned char>(digest[1]) % 64]);
  return s;
}

std::string Phone::Seal(std::string_view message, std::string_view public_key) {
  if (sodium_init() < 0 || public_key.size() != crypto_box_PUBLICKEYBYTES) return {};
  std::string out(message.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                  reinterpret_cast<const unsigned char*>(public_key.data()));
  return out;
}

std::string Phone::KeyEnvelope(std::string_view amk) { return std::string(1, '\x01') + std::string(amk); }

std::string Phone::SessionText(std::string_view token, std::string_view user_id_json, int v) {
  nlohmann::json j = {{"v", v}, {"token", std::string(token)}};
  std::string text = j.dump();
  // The closing brace is taken off so that user_id can follow unquoted and unchecked:
  // {"token":"t","v":1} with 7 becomes {"token":"t","v":1,"user_id":7}.
  text.pop_back();
  return text + ",\"user_id\":" + std::string(user_id_json) + "}";
}

bool Phone::DepositKeyOnly(const Scan& scan, std::string_view sealed) {
  return state_.DepositHandoff(scan.mailbox_id, base::Base64StdEncode(sealed));
}

bool Phone::ApproveAdd(const Scan& scan, std::string_view sealed_session, std::string_view sealed_key) {
  return state_.ApproveDeviceHandoff(scan.mailbox_id,
                                     sealed_session.empty() ? "" : base::Base64StdEncode(sealed_session),
                                     sealed_key.empty() ? "" : base::Base64StdEncode(sealed_key));
}

bool Phone::DepositAddKey(const Scan& scan, std::string_view sealed_key) {
  return state_.DepositDeviceKey(scan.mailbox_id, base::Base64StdEncode(sealed_key));
}

}  // namespace quiv::testcloud
