// The friend's phone for in-process call tests: it seals and opens the inner payloads of call
// signals with raw libsodium boxes and writes them field by field, so a test can send exactly the
// wrong seq, time, role, id or fingerprint it wants. It shares no code with the daemon's calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sodium.h>
#include <nlohmann/json.hpp>

namespace quiv::callpeer {

inline std::string B64(const std::string& bytes, int variant = sodium_base64_VARIANT_ORIGINAL) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

inline std::optional<std::string> Unb64(const std::string& text,
                                        int variant = sodium_base64_VARIANT_ORIGINAL) {
  std::string out(text.size(), '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &n, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

class Phone {
 public:
  // A phone whose account key pair comes from 32 bytes of `fill`.
  explicit Phone(char fill) : priv(32, fill), pub(32, '\0') {
    if (sodium_init() < 0) abort();
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()),
                           reinterpret_cast<const unsigned char*>(priv.data()));
  }

  // The inner payload as a phone writes it; tests change fields before sealing.
  static nlohmann::ordered_json Payload(const std::string& call_id, const std::string& kind,
                                        const std::string& from, const std::string& to,
                                        const std::string& role, std::int64_t seq, std::int64_t ts_ms) {
    nlohmann::ordered_json p;
    p["v"] = 1;
    p["callId"] = call_id;
    p["kind"] = kind;
    p["type"] = kind;
    p["fromUserId"] = from;
    p["toUserId"] = to;
    p["role"] = role;
    p["seq"] = seq;
    p["ts"] = ts_ms;
    return p;
  }

  // {"enc","spk","nonce","ct"} of a box of `plain` to `to_pub`.
  nlohmann::ordered_json Box(const std::string& plain, const std::string& to_pub) const {
    std::string nonce(crypto_box_NONCEBYTES, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    std::string ct(plain.size() + crypto_box_MACBYTES, '\0');
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(ct.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(to_pub.data()),
                        reinterpret_cast<const unsigned char*>(priv.data())) != 0)
      abort();
    nlohmann::ordered_json b;
    b["enc"] = "box-v1";
    b["spk"] = B64(pub);
    b["nonce"] = B64(nonce);
    b["ct"] = B64(ct);
    return b;
  }

  // The envelope text the call window passes to call.open.
  static std::string Envelope(const std::string& k, const nlohmann::ordered_json& box) {
    nlohmann::ordered_json o;
    o["v"] = 1;
    o["k"] = k;
    o["e"] = box;
    return B64(o.dump(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  }

  // Opens an envelope the daemon sealed to this phone; the inner payload, or none.
  std::optional<nlohmann::json> Open(const std::string& envelope, const std::string& from_pub) const {
    auto outer = Unb64(envelope, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    if (!outer) return std::nullopt;
    auto o = nlohmann::json::parse(*outer, nullptr, false);
    if (!o.is_object() || !o.contains("e")) return std::nullopt;
    return OpenBox(o["e"], from_pub);
  }
  std::optional<nlohmann::json> OpenBox(const nlohmann::json& e, const std::string& from_pub) const {
    if (!e.is_object() || !e["nonce"].is_string() || !e["ct"].is_string()) return std::nullopt;
    auto nonce = Unb64(e["nonce"].get<std::string>());
    auto ct = Unb64(e["ct"].get<std::string>());
    if (!nonce || !ct || nonce->size() != crypto_box_NONCEBYTES || ct->size() < crypto_box_MACBYTES)
      return std::nullopt;
    std::string plain(ct->size() - crypto_box_MACBYTES, '\0');
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                             reinterpret_cast<const unsigned char*>(ct->data()), ct->size(),
                             reinterpret_cast<const unsigned char*>(nonce->data()),
                             reinterpret_cast<const unsigned char*>(from_pub.data()),
                             reinterpret_cast<const unsigned char*>(priv.data())) != 0)
      return std::nullopt;
    return nlohmann::json::parse(plain, nullptr, false);
  }

  std::string priv, pub;
};

}  // namespace quiv::callpeer
