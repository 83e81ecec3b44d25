// A member of a group call for in-process tests: it seals media-key rows to this atom and opens the
// rows the daemon posts with raw libsodium boxes, and derives frame keys with OpenSSL's HKDF on its
// own. It shares no code with the daemon's calls or keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <optional>
#include <string>

#include "testing/callpeer/callpeer.h"

namespace quiv::callpeer {

// HKDF-SHA256 of the media key, salted with the call id, info = label + sender; 32 bytes in padded
// base64, or "" on failure.
inline std::string FrameKeyB64(const std::string& mk, const std::string& call_id, const std::string& label,
                               const std::string& sender) {
  std::string info = label + sender;
  unsigned char out[32];
  size_t n = sizeof out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(call_id.data()),
                                        static_cast<int>(call_id.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(mk.data()),
                                       static_cast<int>(mk.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out, &n) > 0 && n == sizeof out;
  EVP_PKEY_CTX_free(ctx);
  return ok ? B64(std::string(reinterpret_cast<char*>(out), n)) : "";
}

class Member {
 public:
  Member(std::string atom, char fill) : atom(std::move(atom)), phone(fill) {}

  // A row as the service hands it out: {"epoch","encrypted_key","iv","sender_pub"} sealed to `to_pub`,
  // with the content written field by field.
  nlohmann::ordered_json Row(std::int64_t label, const nlohmann::ordered_json& content,
                             const std::string& to_pub) const {
    auto box = phone.Box(content.dump(), to_pub);
    nlohmann::ordered_json r;
    r["epoch"] = label;
    r["encrypted_key"] = box["ct"];
    r["iv"] = box["nonce"];
    r["sender_pub"] = B64(phone.pub);
    return r;
  }
  static nlohmann::ordered_json Content(const std::string& mk, const std::string& call_id, std::int64_t epoch,
                                        const std::string& for_member, const std::string& owner) {
    nlohmann::ordered_json c;
    c["mk"] = B64(mk);
    c["callId"] = call_id;
    c["epoch"] = epoch;
    c["forMemberId"] = for_member;
    c["ownerId"] = owner;
    return c;
  }
  // Opens a posted row {"user_id","encrypted_key","iv","sender_pub"}; its content, or none.
  std::optional<nlohmann::json> OpenRow(const nlohmann::json& row) const {
    auto from = Unb64(row.value("sender_pub", ""));
    if (!from) return std::nullopt;
    return phone.OpenBox({{"nonce", row.value("iv", "")}, {"ct", row.value("encrypted_key", "")}}, *from);
  }

  std::string atom;
  Phone phone;
};

}  // namespace quiv::callpeer
