#include "internal/wblink/frames.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quiv::wblink {

namespace {

using Json = nlohmann::json;

// Nesting that no frame has; deeper texts never reach the parser.
constexpr int kMaxDepth = 32;

tl::unexpected<base::Error> Bad() { return base::Fail(std::string(kErrBadFrame)); }
tl::unexpected<base::Error> OverCap() { return base::Fail(std::string(kErrOverCap)); }

// Appends a JSON string. Our own strings are UTF-8; one that is not would make the text unreadable
// to the relay, so it is refused rather than sent.
bool AppendString(std::string& out, std::string_view s) {
  if (!base::IsValidUtf8(s)) return false;
  out.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
      }
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return true;
}

class Writer {
 public:
  // Writes into `out`, emptied first; its capacity is kept, so a sender that reuses its buffers
  // writes frame after frame without allocating.
  Writer(std::string& out, std::size_t reserve) : out_(out) {
    out_.clear();
    out_.reserve(reserve);
    out_.push_back('{');
  }
  explicit Writer(std::size_t reserve) : Writer(own_, reserve) {}
  bool Str(std::string_view key, std::string_view v) {
    if (v.empty()) return true;
    Key(key);
    return AppendString(out_, v);
  }
  void Num(std::string_view key, std::uint64_t v) {
    Key(key);
    out_.append(std::to_string(v));
  }
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_.append(v ? "true" : "false");
  }
  // The ct is a sealed record, public bytes: OpenSSL's encoder (padded standard base64, no line
  // breaks), several times faster than libsodium's constant-time one, which only secrets need.
  void B64(std::string_view key, std::string_view bytes) {
    Key(key);
    out_.push_back('"');
    const std::size_t enc = (bytes.size() + 2) / 3 * 4;
    const std::size_t at = out_.size();
    out_.resize(at + enc + 1);  // and the terminating NUL
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out_.data() + at),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out_.resize(at + static_cast<std::size_t>(n));
    out_.push_back('"');
  }
  std::string Take() {
    Finish();
    return std::move(out_);
  }
  void Finish() { out_.push_back('}'); }
  std::string& Buffer() { return out_; }

 private:
  void Key(std::string_view key) {
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }
  std::string own_;
  std::string& out_;
};

bool ValidPassThrough(std::string_view raw, std::string_view t) {
  if (raw.empty() || raw.size() > kMaxRaw || base::JsonDepth(raw) > kMaxDepth) return false;
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("t");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == t;
}

// A string member: absent or null leave `out` empty; anything but a string refuses.
bool TakeString(const Json& j, const char* key, std::string& out, std::size_t max) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return out.size() <= max;
}

bool TakeBool(const Json& j, const char* key, bool& out, bool& present) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  present = true;
  return true;
}

// libsodium's decoder checks the padding, its place and the unused bits, and with no end pointer
// the whole text must be consumed; but 1.0.18 takes some bytes above 0x7f for digits, so the
// alphabet is checked here first, in one pass without branches.
bool Base64Alphabet(std::string_view text) {
  unsigned bad = 0;
  std::size_t pads = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const auto in = [c](char lo, unsigned n) {
      return static_cast<unsigned>(static_cast<unsigned>(c - lo) < n);
    };
    const unsigned digit = in('A', 26) | in('a', 26) | in('0', 10) | static_cast<unsigned>(c == '+') |
                           static_cast<unsigned>(c == '/');
    const unsigned pad = static_cast<unsigned>(c == '=');
    pads += pad;
    bad |= (digit | pad) ^ 1u;
  }
  return bad == 0 && pads <= 2;
}

bool DecodeCT(std::string_view text, std::string& out) {
  if (text.size() / 4 * 3 > kMaxCT + 2 || !Base64Alphabet(text)) return false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  if (n > kMaxCT) return false;
  out.resize(n);
  return true;
}

// The contents of the one top-level "ct" string, when it is written plainly: the key without
// escapes and once only, the value a string without a backslash. A frame's text is mostly that
// string; found this way it is decoded where it lies, and the tree is built from the rest. Anything
// else (no ct, a ct of another kind, an escape, a second ct, a text the scan cannot follow) gives
// nothing, and the whole text goes through the parser as it is.
std::optional<std::string_view> PlainCT(std::string_view text) {
  std::optional<std::string_view> found;
  int depth = 0;
  bool key_next = false, ct_value_next = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t from = i + 1;
      if (ct_value_next) {
        const std::size_t end = text.find('"', from);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view v = text.substr(from, end - from);
        if (v.find('\\') != std::string_view::npos) return std::nullopt;
        found = v;
        ct_value_next = false;
        i = end;
        continue;
      }
      std::size_t end = from;
      bool escaped = false;
      while (end < text.size() && text[end] != '"') {
        if (text[end] == '\\') {
          escaped = true;
          ++end;
        }
        ++end;
      }
      if (end >= text.size()) return std::nullopt;
      if (depth == 1 && key_next) {
        if (escaped) return std::nullopt;  // it might spell "ct"
        if (text.substr(from, end - from) == "ct") {
          if (found) return std::nullopt;
          ct_value_next = true;
        }
        key_next = false;
      }
      i = end;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (ct_value_next) return std::nullopt;
        ++depth;
        key_next = c == '{' && depth == 1;
        break;
      case '}':
      case ']':
      case ',':
        if (ct_value_next) return std::nullopt;
        if (c != ',') --depth;
        key_next = c == ',' && depth == 1;
        break;
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        if (ct_value_next) return std::nullopt;
    }
  }
  return found;
}

Result<Frame> DecodeTree(std::string_view text);

}  // namespace

Result<std::string> EncodeFrame(const Frame& f) {
  std::string out;
  if (auto st = EncodeFrameInto(f, out); !st) return base::Fail(st.error());
  return out;
}

base::Status EncodeFrameInto(const Frame& f, std::string& out) {
  if (f.t == "wb.event" || f.t == "client_tool_result") {
    if (!ValidPassThrough(f.raw, f.t)) return Bad();
    out.assign(f.raw);
    return {};
  }
  if (f.t == "wb.relay" && f.ct.size() > kMaxCT) return OverCap();
  Writer w(out, f.t == "wb.relay" ? f.ct.size() / 3 * 4 + 128 : 128);
  bool ok = w.Str("t", f.t) && w.Str("to", f.to);
  if (f.t == "wb.relay") w.Num("seq", f.seq);
  ok = ok && w.Str("k", f.k) && w.Str("aid", f.aid);
  if (f.t == "wb.relay" && !f.ct.empty()) w.B64("ct", f.ct);
  ok = ok && w.Str("device", f.device) && w.Str("code", f.code) && w.Str("scope", f.scope);
  if (f.t == "wb.presence" && f.pres) {
    w.Bool("awake", f.pres->awake);
    w.Bool("locked", f.pres->locked);
    w.Bool("active_recently", f.pres->active_recently);
    ok = ok && w.Str("version", f.pres->version) && w.Str("link", f.pres->link);
  }
  if (!ok) return Bad();
  w.Finish();
  if (out.size() > kMaxFrame) return OverCap();
  return {};
}

keys::SecureBytes EncodeAuthFrame(std::string_view jwt, std::string_view role, std::string_view dev) {
  Writer w(64 + jwt.size() + dev.size());
  w.Str("t", "auth");
  w.Str("jwt", jwt);
  w.Str("role", role);
  w.Str("dev", dev);
  std::string text = w.Take();
  keys::SecureBytes out = keys::SecureBytes::From(text);
  keys::Wipe(text);
  return out;
}

Result<Frame> DecodeFrame(std::string_view text) {
  if (text.size() > kMaxFrame) return Bad();
  if (auto ct = PlainCT(text)) {
    // The same text with the ct string emptied: every rule but the ct's own holds on it as on the
    // whole, and only a record's ct is read at all.
    const std::size_t at = static_cast<std::size_t>(ct->data() - text.data());
    std::string rest;
    rest.reserve(text.size() - ct->size());
    rest.append(text.substr(0, at)).append(text.substr(at + ct->size()));
    auto f = DecodeTree(rest);
    if (!f || f->t != "wb.relay") return f ? DecodeTree(text) : f;
    if (!DecodeCT(*ct, f->ct)) return Bad();
    return f;
  }
  return DecodeTree(text);
}

namespace {

Result<Frame> DecodeTree(std::string_view text) {
  if (base::JsonDepth(text) > kMaxDepth) return Bad();
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Bad();
  Frame f;
  if (!TakeString(j, "t", f.t, kMaxFrame) || !TakeString(j, "from", f.from, kMaxFrom) ||
      !TakeString(j, "to", f.to, kMaxFrame) || !TakeString(j, "k", f.k, kMaxFrame) ||
      !TakeString(j, "aid", f.aid, kMaxAid) || !TakeString(j, "device", f.device, kMaxDevice) ||
      !TakeString(j, "code", f.code, kMaxCode) || !TakeString(j, "reason", f.reason, kMaxReason) ||
      !TakeString(j, "scope", f.scope, kMaxFrame)) {
    return Bad();
  }
  if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return Bad();
    f.seq = it->get<std::uint64_t>();
  }
  if (f.t == "wb.error") {
    if (f.code.empty()) return Bad();
  } else if (f.t == "wb.relay") {
    if (f.from.empty() || (f.k != "pair" && f.k != "attach" && f.k != "data")) return Bad();
    // Read in place: the ct text is most of the frame.
    auto ct = j.find("ct");
    if (ct != j.end() && !ct->is_null()) {
      if (!ct->is_string() || !DecodeCT(ct->get_ref<const std::string&>(), f.ct)) return Bad();
    }
  } else if (f.t == "wb.revoke") {
    if (f.device.empty()) return Bad();
  } else if (f.t == "node.pause") {
  } else if (f.t == "wb.presence") {
    Presence p;
    bool any = false;
    std::size_t strings = 0;
    if (!TakeBool(j, "awake", p.awake, any) || !TakeBool(j, "locked", p.locked, any) ||
        !TakeBool(j, "active_recently", p.active_recently, any) ||
        !TakeString(j, "version", p.version, kMaxFrame) || !TakeString(j, "link", p.link, kMaxFrame)) {
      return Bad();
    }
    for (const char* key : {"version", "link"}) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) ++strings;
    }
    if (any || strings > 0) f.pres = std::move(p);
  } else if (f.t == "client_tool_call") {
    if (text.size() > kMaxRaw) return Bad();
    f.raw = std::string(text);
  } else {
    return Bad();
  }
  return f;
}

}  // namespace

}  // namespace quiv::wblink
