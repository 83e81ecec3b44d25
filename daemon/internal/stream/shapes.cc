#include "internal/stream/shapes.h"

#include <charconv>
#include <cmath>

#include "internal/base/text.h"

namespace quiv::stream {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kDash = " \xE2\x80\x94 ";    // " — "

// Decodes one rune; an invalid byte reads as U+FFFD so that every text step stays total.
int Next(std::string_view s, size_t i, size_t& len) {
  int r = base::DecodeRune(s, i, len);
  return r < 0 ? 0xFFFD : r;
}

std::optional<int64_t> ParsePositive(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v <= 0) return std::nullopt;
  return v;
}

// Removes trailing JavaScript white space.
std::string_view TrimEnd(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len)
    if (!JsSpace(Next(s, i, len))) end = i + len;
  return s.substr(0, end);
}

void Write(std::string& out, const Json& v, bool& ok) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";  // what JSON.stringify writes for NaN and the infinities
        return;
      }
      out += v.dump();
      return;
    }
    case Json::value_t::string:
      JsQuote(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Write(out, e, ok);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        JsQuote(out, it.key());
        out += ':';
        Write(out, it.value(), ok);
      }
      out += '}';
      return;
    }
    default:
      ok = false;
  }
}

}  // namespace

bool JsSpace(int r) {
  if (r >= 0x09 && r <= 0x0D) return true;
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

// Trimming looks only at the ends: a long text costs no more than its first and last runes. From the
// back, a rune's start is at most three continuation bytes behind; an invalid tail reads as U+FFFD,
// which is no space, so it ends the text as the forward reading would.
std::string_view JsTrim(std::string_view s) {
  size_t begin = 0, len = 1;
  while (begin < s.size() && JsSpace(Next(s, begin, len))) begin += len;
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    int r = base::DecodeRune(s, start, len);
    if (r < 0 || start + len != end || !JsSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string IsoMs(Time t) { return base::FormatRFC3339Millis(t); }

std::string Collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    int r = Next(s, i, len);
    if (JsSpace(r)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    base::AppendRune(out, r);
  }
  return out;
}

size_t Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len) n += Next(s, i, len) > 0xFFFF ? 2 : 1;
  return n;
}

std::string SliceUnits(std::string_view s, size_t n) {
  if (Units(s) <= n) return std::string(s);
  std::string out;
  size_t units = 0;
  for (size_t i = 0, len = 1; i < s.size() && units < n; i += len) {
    int r = Next(s, i, len);
    size_t w = r > 0xFFFF ? 2 : 1;
    if (units + w > n) {
      base::AppendRune(out, 0xFFFD);  // the high half of a pair left alone
      break;
    }
    base::AppendRune(out, r);
    units += w;
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0: the same rules as
// base::DecodeRune (no overlong forms, no surrogates, nothing past U+10FFFF), checked in line.
inline size_t ValidSequence(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void JsQuote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  for (size_t i = 0; i < n;) {
    // A run of text that needs no escape (plain ASCII and well-formed sequences) goes out in one
    // append; JSON.stringify writes U+2028 and U+2029 as they are.
    size_t j = i;
    while (j < n) {
      unsigned char d = b[j];
      if (d >= 0x20 && d < 0x80 && d != '"' && d != '\\') {
        ++j;
      } else if (size_t w = d >= 0x80 ? ValidSequence(b + j, n - j) : 0) {
        j += w;
      } else {
        break;
      }
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    unsigned char c = b[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {  // an ill-formed sequence: its maximal part reads as one U+FFFD
      size_t len = 1;
      (void)base::DecodeRune(s, i, len);
      out += "\xEF\xBF\xBD";
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out += '"';
}

std::string JsStringify(const Json& v) {
  std::string out;
  bool ok = true;
  Write(out, v, ok);
  return ok ? out : "{}";
}

// Collapse, then the cut at 80 units, in one pass that stops at the 81st unit: a long thought costs
// no more than its first line.
std::string Headline(std::string_view text) {
  std::string out, cut;
  size_t units = 0;
  bool pending = false, have_cut = false;
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = Next(text, i, len);
    if (JsSpace(r)) {
      pending = !out.empty();
      continue;
    }
    auto put = [&](int rune) {
      size_t w = rune > 0xFFFF ? 2 : 1;
      if (!have_cut && units + w > 77) {
        cut = out;
        if (units < 77) base::AppendRune(cut, 0xFFFD);  // a pair cut in half
        have_cut = true;
      }
      base::AppendRune(out, rune);
      units += w;
    };
    if (pending) put(' ');
    pending = false;
    put(r);
    if (units > 80) return cut + std::string(kEllipsis);
  }
  return out;
}

std::string OneLine(std::string_view s) {
  std::string flat;
  flat.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') continue;
    if (s[i] == '\n') {
      while (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) ++i;
      flat += " / ";
      continue;
    }
    flat += s[i];
  }
  std::string t(JsTrim(flat));
  if (Units(t) > 240) return std::string(TrimEnd(SliceUnits(t, 240))) + std::string(kEllipsis);
  return t;
}

std::string DisplayName(const Friend& f) {
  if (!f.nickname.empty()) return f.nickname;
  if (!f.name.empty()) return f.name;
  std::string full = f.first_name;
  if (!f.last_name.empty()) {
    if (!full.empty()) full += ' ';
    full += f.last_name;
  }
  std::string t(JsTrim(full));
  if (!t.empty()) return t;
  return f.username;
}

std::string ResolveName(int64_t user_id, const MirrorLookup& l) {
  for (const auto& f : l.friends) {
    if (f.id != user_id) continue;
    std::string n = DisplayName(f);
    if (!n.empty()) return n;
    break;
  }
  return "user " + std::to_string(user_id);
}

int64_t Salience(std::string_view s) { return Units(s) <= 4 ? 25 : 55; }

bool DeviceIDOK(std::string_view id) {
  if (id.size() < 6 || id.size() > 5 + 48 || id.substr(0, 5) != "node-") return false;
  for (char c : id.substr(5))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Json EventJson(const Event& e) {
  Json j = Json::object();
  j["source"] = e.source;
  j["type"] = e.type;
  j["direction"] = e.direction;
  j["dedupe_key"] = e.dedupe_key;
  j["summary"] = e.summary;
  j["payload"] = e.payload;
  j["salience"] = e.salience;
  if (!e.link_ref.empty()) j["link_ref"] = e.link_ref;
  j["timestamp"] = e.timestamp;
  return j;
}

std::optional<Event> EventFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Event e;
  auto text = [&](const char* k, std::string& out, bool required) {
    auto it = j.find(k);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("source", e.source, true) || !text("type", e.type, true) ||
      !text("direction", e.direction, true) || !text("dedupe_key", e.dedupe_key, true) ||
      !text("summary", e.summary, true) || !text("payload", e.payload, true) ||
      !text("link_ref", e.link_ref, false) || !text("timestamp", e.timestamp, true))
    return std::nullopt;
  auto s = j.find("salience");
  if (s == j.end() || !s->is_number_integer()) return std::nullopt;
  e.salience = s->get<int64_t>();
  return e;
}

std::optional<Event> Thought(std::string_view text, std::string_view surface, std::string_view device_id,
                             Time captured) {
  if (JsTrim(text).empty()) return std::nullopt;
  std::string iso = IsoMs(captured);
  Event e;
  e.source = "reflect";
  e.type = surface == "voice" ? "voice_journal" : "voice_capture";
  e.direction = "internal";
  e.dedupe_key =
      "reflect:laptop:" + std::string(device_id) + ":" + std::to_string(base::UnixMillis(captured));
  e.summary = Headline(text);
  // The payload is written straight in its field order: {"transcript","surface","captured_at"}.
  e.payload.reserve(text.size() + 80);
  e.payload += "{\"transcript\":";
  JsQuote(e.payload, text);
  e.payload += ",\"surface\":\"laptop\",\"captured_at\":";
  JsQuote(e.payload, iso);
  e.payload += '}';
  e.salience = 55;
  e.timestamp = std::move(iso);
  return e;
}

std::optional<Event> Build(const MirrorMessage& m, const MirrorLookup& l) {
  if (m.id <= 0 || m.sender_id == 1 || m.recipient_id == 1) return std::nullopt;
  std::string body = OneLine(JsTrim(m.body));
  if (body.empty()) return std::nullopt;
  Event e;
  e.source = "quivlets_dm";
  e.type = "message_out";
  e.direction = "out";
  e.dedupe_key = "dm:" + std::to_string(m.id);
  e.summary = "you sent to " + ResolveName(m.recipient_id, l) + std::string(kDash) + body;
  Json pl = Json::object();
  pl["sender_id"] = m.sender_id;
  pl["sender_name"] = "you";
  pl["conversation_id"] = m.conversation_id;
  pl["conversation_kind"] = "dm";
  pl["message_type"] = "text";
  pl["from_me"] = true;
  pl["edited"] = false;
  e.payload = JsStringify(pl);
  e.salience = Salience(body);
  e.link_ref = "msg:" + std::to_string(m.id);
  e.timestamp = m.created_at_ms != 0 ? IsoMs(base::FromUnixMillis(m.created_at_ms)) : IsoMs(l.now);
  return e;
}

std::optional<Event> Mirror(const MirrorMessage& m, const MirrorLookup& l) { return Build(m, l); }

std::optional<Event> MirrorSent(std::string_view message_id, std::string_view thread_id,
                                std::string_view text, Time sent, std::string_view own_atom,
                                const std::vector<Friend>& friends, Time now) {
  auto id = ParsePositive(message_id);
  auto peer = ParsePositive(thread_id);
  auto self = ParsePositive(own_atom);
  if (!id || !peer || !self || *peer == *self) return std::nullopt;
  if (sent == Time{}) sent = now;
  MirrorMessage m;
  m.id = *id;
  int64_t lo = std::min(*peer, *self), hi = std::max(*peer, *self);
  m.conversation_id = std::to_string(lo) + "_" + std::to_string(hi);
  m.sender_id = *self;
  m.recipient_id = *peer;
  m.body = std::string(text);
  m.created_at_ms = base::UnixMillis(sent);
  MirrorLookup l{*self, friends, now};
  return Mirror(m, l);
}

}  // namespace quiv::stream
