/*
 * Turns descriptor JSON into structs and back, and ties a descriptor to one message. Decoding
 * stops at the first field that breaks a rule and names its path in the error. Encoding writes the
 * JSON, runs it through the decoder and writes the decoded result again, so both directions obey
 * the same rules. Decoding checks only the form of the binding; whether it fits the carrying
 * message is decided by CheckBinding, which needs that message's nonce and sender. The file name
 * helpers stand apart: one judges a name, the other cleans it.
 */
#include "internal/envelope/descriptor.h"

#include <cmath>

#include "internal/base/text.h"
#include "internal/envelope/ss1.h"
#include "internal/keys/primitives.h"

namespace quiv::envelope {

namespace {

// Plain ASCII ranges, so bytes from 0x80 up fail whatever the locale or the signedness of char.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// A finite JSON number without a fractional part, as an integer.
std::optional<int64_t> WholeNumber(const Json* v, int64_t lo, int64_t hi) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  int64_t n;
  // Compared while still unsigned: 2^64-1 would become -1 in the cast and could slip under hi. The
  // cast of hi relies on callers passing a bound that is not negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    n = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else {
    // Numbers written as 1.0 or 1e0 arrive here and count as 1, while 1.5 fails the trunc test.
    const double d = v->get<double>();
    // Only doubles inside the 64-bit range may be converted (2^63 itself is not).
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    n = static_cast<int64_t>(d);
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Optional fields go through this, so an explicit null reads the same as a missing key.
bool Present(const Json* v) { return v != nullptr && !v->is_null(); }

// The result points into the JSON value, so it must not outlive the document. Null stands for both
// a missing member and one that is not a string.
const std::string* Text(const Json* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool IsBase64Std(std::string_view s) {
  // "^[A-Za-z0-9+/]+={0,2}$"
  size_t i = 0;
  while (i < s.size() && (IsAlnum(s[i]) || s[i] == '+' || s[i] == '/')) ++i;
  if (i == 0) return false;
  size_t pad = 0;
  while (i < s.size() && s[i] == '=') ++i, ++pad;
  // Anything after the padding leaves i short of the end: "AA=A" stops at 3 of 4. Whether the
  // length is a multiple of 4 is not tested here; the preview check does that itself.
  return i == s.size() && pad <= 2;
}

bool IsBindNonce(std::string_view s) {
  // "^[A-Za-z0-9+/_-]{16,128}={0,2}$"
  size_t i = 0;
  while (i < s.size() && (IsAlnum(s[i]) || s[i] == '+' || s[i] == '/' || s[i] == '_' || s[i] == '-')) ++i;
  // Only the characters before the padding count towards 16 to 128, so the whole text may reach
  // 130. Standard and URL-safe characters may be mixed.
  if (i < 16 || i > 128) return false;
  size_t pad = 0;
  while (i < s.size() && s[i] == '=') ++i, ++pad;
  return i == s.size() && pad <= 2;
}

bool IsAtomID(std::string_view s) {
  // "^[A-Za-z0-9_-]{1,64}$"
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!(IsAlnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

bool IsMimeChar(char c) {
  c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (IsLowerAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '^':
    case '_':
    case '.':
    case '+':
    case '-':
      return true;
    default:
      return false;
  }
}

bool IsMimePart(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  const char first = static_cast<char>((s[0] >= 'A' && s[0] <= 'Z') ? s[0] - 'A' + 'a' : s[0]);
  // The first character is held to letters and digits; the punctuation IsMimeChar allows may only
  // follow it.
  if (!IsLowerAlnum(first)) return false;
  for (char c : s.substr(1)) {
    if (!IsMimeChar(c)) return false;
  }
  return true;
}

// Checks the stored-object fields of `v` at `path`, filling `out`.
Status CheckObject(const Json* v, const std::string& path, MediaObject& out) {
  if (v == nullptr || !v->is_object()) return Refuse(kMalformed, path + ": not an object");
  const std::string* enc = Text(Member(*v, "enc"));
  if (enc == nullptr) return Refuse(kMalformed, path + ": enc missing");
  // A well-formed but unfamiliar value gets its own code, which lets a caller tell an unsupported
  // format from a broken descriptor.
  if (*enc != "ss1") return Refuse(kUnknownEnc, path + ": enc is not known to this version");
  // A missing chunk is accepted and filled in as 65536 below; one that is given must equal that.
  if (const Json* chunk = Member(*v, "chunk")) {
    if (!WholeNumber(chunk, 65536, 65536)) {
      return Refuse(kUnknownEnc, path + ": ss1 with another chunk is not known to this version");
    }
  }
  const std::string* uri = Text(Member(*v, "gs_uri"));
  if (uri == nullptr || !IsMediaObjectPath(*uri)) return Refuse(kMalformed, path + ": gs_uri");
  const std::string* key = Text(Member(*v, "media_key"));
  if (key == nullptr) return Refuse(kMalformed, path + ": media_key is not 32 bytes of base64");
  {
    // Decoded only to check the length. The descriptor keeps the base64 text, and the raw bytes go
    // out of scope with this block.
    auto raw = keys::DecodeB64Secret(*key);
    if (!raw || raw->size() != 32) return Refuse(kMalformed, path + ": media_key is not 32 bytes of base64");
  }
  auto size = WholeNumber(Member(*v, "size"), 0, kMaxMediaSize);
  if (!size) return Refuse(kMalformed, path + ": size");
  auto csize = WholeNumber(Member(*v, "csize"), 0, std::numeric_limits<int64_t>::max());
  // csize is not free: it must be exactly the ciphertext length that SS1CipherSize gives for size.
  // Both values are known to be non-negative by now, so the unsigned casts keep them intact.
  if (!csize || static_cast<uint64_t>(*csize) != SS1CipherSize(static_cast<uint64_t>(*size))) {
    return Refuse(kMalformed, path + ": csize does not match size");
  }
  const std::string* mime = Text(Member(*v, "mime_type"));
  if (mime == nullptr || !IsMediaType(*mime)) return Refuse(kMalformed, path + ": mime_type");
  // Nothing is written to out until all checks have passed, so a refusal leaves it as it was.
  out.gs_uri = *uri;
  out.enc = "ss1";
  out.media_key = *key;
  out.chunk = 65536;
  out.size = *size;
  out.csize = *csize;
  out.mime_type = *mime;
  return {};
}

// Adds to the object passed in, so an item can set its type first and keep its fields beside the
// storage fields. A thumb starts from an empty object.
OrderedJson ObjectJson(const MediaObject& o, OrderedJson j = OrderedJson::object()) {
  j["gs_uri"] = o.gs_uri;
  j["enc"] = o.enc;
  j["media_key"] = o.media_key;
  // Written as the constant rather than from o.chunk, so another value set in the struct does not
  // reach the text.
  j["chunk"] = 65536;
  j["size"] = o.size;
  j["csize"] = o.csize;
  j["mime_type"] = o.mime_type;
  return j;
}

// A double as the descriptor writes it: whole values without a fraction.
OrderedJson NumberJson(double d) {
  // 12.0 is written as 12 and 12.5 stays a double. The limit lies below 2^53, where doubles still
  // hold each whole number exactly, so the cast loses nothing.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
  return d;
}

OrderedJson DescriptorJson(int64_t version, std::string_view n, std::string_view from,
                           const std::vector<MediaItem>& items) {
  OrderedJson j = OrderedJson::object();
  j["v"] = version;
  OrderedJson bind = OrderedJson::object();
  bind["n"] = std::string(n);
  bind["from"] = std::string(from);
  j["bind"] = std::move(bind);
  OrderedJson list = OrderedJson::array();
  for (const auto& it : items) {
    OrderedJson item = OrderedJson::object();
    item["type"] = it.type;
    item = ObjectJson(it.object, std::move(item));
    // Zero means absent and must be left out, since the decoder refuses a width or height below 1.
    // An empty name or preview is left out for the same reason.
    if (it.width != 0) item["width"] = it.width;
    if (it.height != 0) item["height"] = it.height;
    if (it.duration_sec) item["duration_sec"] = NumberJson(*it.duration_sec);
    if (!it.name.empty()) item["name"] = it.name;
    if (!it.preview.empty()) item["preview"] = it.preview;
    if (it.thumb) item["thumb"] = ObjectJson(*it.thumb);
    list.push_back(std::move(item));
  }
  j["items"] = std::move(list);
  return j;
}

}  // namespace

bool IsMediaObjectPath(std::string_view uri) {
  constexpr std::string_view kScheme = "gs://";
  if (uri.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = uri.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view bucket = rest.substr(0, slash);
  if (bucket.size() < 2 || bucket.size() > 222 || !IsLowerAlnum(bucket[0])) return false;
  for (char c : bucket) {
    if (!(IsLowerAlnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  rest = rest.substr(slash);
  constexpr std::string_view kMedia = "/media/";
  if (rest.substr(0, kMedia.size()) != kMedia) return false;
  const std::string_view path = rest.substr(kMedia.size());
  if (path.empty() || path.size() > 400) return false;
  for (char c : path) {
    if (!(IsAlnum(c) || c == '.' || c == '_' || c == '-' || c == '/')) return false;
  }
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view seg = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // Dot segments could lead out of /media/ if a path were normalised. The empty test catches
    // "a//b" and also a trailing slash: for "a/" start becomes 2, the length of path, and the last
    // segment is empty.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool IsMediaType(std::string_view mime) {
  const size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  // Splits at the first slash only, so a second one lands in the right-hand part and fails there.
  // Parameters fail too, as in "text/plain; charset=utf-8", because ';' and ' ' are not allowed
  // characters.
  return IsMimePart(mime.substr(0, slash)) && IsMimePart(mime.substr(slash + 1));
}

Result<MediaDescriptor> DecodeMediaDescriptor(std::string_view text) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Refuse(kMalformed, "descriptor is not a JSON object");
  const Json* v = Member(doc, "v");
  if (v == nullptr || !v->is_number()) return Refuse(kMalformed, "descriptor v missing");
  // Tested before the other fields, so a descriptor of another version is reported as such and not
  // as malformed.
  if (!WholeNumber(v, 1, 1))
    return Refuse(kUnknownVersion, "descriptor version is not known to this version");
  const Json* items = Member(doc, "items");
  if (items == nullptr || !items->is_array() || items->empty() || items->size() > kMaxMediaItems) {
    return Refuse(kMalformed, "descriptor items");
  }
  MediaDescriptor d;
  for (size_t i = 0; i < items->size(); ++i) {
    const Json& raw = (*items)[i];
    const std::string path = "items[" + std::to_string(i) + "]";
    if (!raw.is_object()) return Refuse(kMalformed, path + ": not an object");
    MediaItem item;
    // The storage fields come before the type, so an item with both wrong reports the storage
    // error.
    if (auto st = CheckObject(&raw, path, item.object); !st) return base::Fail(st.error());
    const std::string* type = Text(Member(raw, "type"));
    if (type == nullptr) return Refuse(kMalformed, path + ": type missing");
    if (*type != "file" && *type != "audio" && *type != "image" && *type != "video") {
      return Refuse(kUnknownType, path + ": type is not known to this version");
    }
    item.type = *type;
    for (const char* dim : {"width", "height"}) {
      const Json* w = Member(raw, dim);
      if (!Present(w)) continue;
      auto n = WholeNumber(w, 1, kMaxDimension);
      if (!n) return Refuse(kMalformed, path + ": " + dim);
      (std::string_view(dim) == "width" ? item.width : item.height) = *n;
    }
    if (const Json* dur = Member(raw, "duration_sec"); Present(dur)) {
      if (!dur->is_number()) return Refuse(kMalformed, path + ": duration_sec");
      const double s = dur->get<double>();
      if (!std::isfinite(s) || s < 0 || s > kMaxDurationSec)
        return Refuse(kMalformed, path + ": duration_sec");
      item.duration_sec = s;
    }
    // A name on another type is ignored, not refused, and therefore disappears when the item is
    // encoded again.
    if (item.type == "file") {
      if (const Json* name = Member(raw, "name"); Present(name)) {
        const std::string* t = Text(name);
        if (t == nullptr || !IsSafeMediaFileName(*t)) {
          return Refuse(kMalformed, path + ": name is not a safe file name");
        }
        item.name = *t;
      }
    }
    if (const Json* pv = Member(raw, "preview"); Present(pv)) {
      const std::string* t = Text(pv);
      // An empty string passes the length tests but fails IsBase64Std, so an empty preview is
      // refused while null is skipped.
      if (t == nullptr || t->size() > kMaxPreview || t->size() % 4 != 0 || !IsBase64Std(*t)) {
        return Refuse(kMalformed, path + ": preview");
      }
      item.preview = *t;
    }
    if (const Json* th = Member(raw, "thumb"); Present(th)) {
      MediaObject thumb;
      if (auto st = CheckObject(th, path + ".thumb", thumb); !st) return base::Fail(st.error());
      item.thumb = std::move(thumb);
    }
    d.items.push_back(std::move(item));
  }
  const Json* bind = Member(doc, "bind");
  if (bind == nullptr || !bind->is_object()) {
    return Refuse(kMalformed, "bind missing: a v1 descriptor names the thought it belongs to");
  }
  const std::string* n = Text(Member(*bind, "n"));
  if (n == nullptr || !IsBindNonce(*n)) return Refuse(kMalformed, "bind.n is not a body nonce");
  const std::string* from = Text(Member(*bind, "from"));
  if (from == nullptr || !IsAtomID(*from)) return Refuse(kMalformed, "bind.from is not an atom id");
  d.v = 1;
  d.bind = Binding{*n, *from};
  return d;
}

Result<std::string> EncodeMediaDescriptor(int64_t version, std::string_view bind_nonce,
                                          std::string_view bind_sender, const std::vector<MediaItem>& items) {
  auto text = JsonText(DescriptorJson(version, bind_nonce, bind_sender, items));
  if (!text) return Refuse(kMalformed, "the media descriptor does not encode");
  // Validates the caller's items by decoding what was just written. A version other than 1 fails
  // here, and the decoder's own code survives only inside the message.
  auto d = DecodeMediaDescriptor(*text);
  if (!d) return Refuse(kMalformed, "the media descriptor does not validate (" + CodeOf(d.error()) + ")");
  // Written from the decoded form, so fields the decoder ignores, such as the name of an image, do
  // not reach the output.
  auto out = JsonText(DescriptorJson(d->v, d->bind.n, d->bind.from, d->items));
  if (!out) return Refuse(kMalformed, "the media descriptor does not encode");
  return out;
}

BindingText MediaBinding(std::string_view body_nonce, const Json& sender_id) {
  BindingText b{std::string(body_nonce), IDString(sender_id), false};
  b.ok = !b.nonce.empty() && !b.sender.empty();
  return b;
}

Status CheckBinding(const MediaDescriptor& d, std::string_view body_nonce, const Json& sender_id) {
  const BindingText b = MediaBinding(body_nonce, sender_id);
  // ok is tested first because two empty strings would compare equal, and a message lacking a
  // nonce or sender must not match a descriptor with an empty binding.
  if (!b.ok || d.bind.n != b.nonce || d.bind.from != b.sender) {
    return Refuse(kBindingMismatch, "the sealed media belongs to another thought");
  }
  return {};
}

bool IsSafeMediaFileName(std::string_view name) {
  if (name == "." || name == "..") return false;
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const int r = base::DecodeRune(name, i, len);
    // Invalid UTF-8 counts as U+FFFD, one unit, as a decoder of the text would see it.
    const int c = r < 0 ? 0xFFFD : r;
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // Counts UTF-16 units, where a code point above 0xFFFF takes two: 128 emoji make 256 units and
    // are refused, while 127 make 254 and pass.
    units += c > 0xFFFF ? 2 : 1;
    i += len;
  }
  return units >= 1 && units <= 255;
}

// Unicode's invisible direction controls, which can make a name display in a different order from
// the one it is stored in.
bool IsNameMark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string CleanMediaName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const int r = base::DecodeRune(name, i, len);
    // Bytes that are not valid UTF-8 are copied unchanged; only the direction marks are dropped.
    if (r < 0 || !IsNameMark(static_cast<char32_t>(r))) out.append(name.substr(i, len));
    i += len;
  }
  // Trimming follows the removal of marks, so a dot hidden behind one is trimmed as well: U+200E
  // before ".profile" gives "profile".
  auto trim = [](char c) { return c == '.' || c == ' ' || c == '\t'; };
  size_t b = 0, e = out.size();
  while (b < e && trim(out[b])) ++b;
  while (e > b && trim(out[e - 1])) --e;
  // May be empty and may still hold slashes or control characters, so a cleaned name still has to
  // pass IsSafeMediaFileName.
  return out.substr(b, e - b);
}

}  // namespace quiv::envelope
