/*
 * Turns data from the server into text, addresses and question cards that a client may show, or
 * into nothing when a check fails. SafeText cleans through CleanLine and cuts by code points, and
 * Parse runs the prompt, the labels and the option fields through it. ParseQuestion and QuestionOf
 * both bound the size and then share Parse. CheckAddress looks at the parsed URL as well as the
 * raw authority text and ends in PublicHost; Held::Address runs it again on each stored address it
 * hands out.
 */
#include "internal/answer/answer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <set>

#include <utf8proc.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/egress/url.h"

namespace quiv::answer {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxQuestion = 16384;

bool IsControl(int r) { return (r >= 0 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F); }

bool IsFormat(int r) { return r >= 0 && utf8proc_category(r) == UTF8PROC_CATEGORY_CF; }

// U+2028 and U+2029 are neither control nor format characters, so they are named here.
bool IsBlank(int r) {
  return base::IsSpaceRune(r) || IsControl(r) || IsFormat(r) || r == 0x2028 || r == 0x2029;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Blank runs become one space, leading blanks go, trailing spaces are trimmed. Valid UTF-8 in.
std::string CleanLine(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0, len = 1; i < s.size(); i += len) {
    int r = base::DecodeRune(s, i, len);
    if (IsBlank(r)) {
      // A space is owed only once something visible is out, and it is written only before the next
      // visible character, so neither end keeps one.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(s.substr(i, len));
  }
  return out;
}

// The first `limit` code points of valid UTF-8 text.
std::string CutRunes(const std::string& s, std::size_t limit) {
  // i moves by whole code points, so the cut never splits one: a limit of 2 on "héllo" keeps the 3
  // bytes of "hé".
  std::size_t i = 0, n = 0, len = 1;
  for (; i < s.size() && n < limit; i += len, ++n) base::DecodeRune(s, i, len);
  return s.substr(0, i);
}

void TrimRight(std::string& s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Judges the name by its form alone, with no lookup. It needs at least two labels of a-z, 0-9 and
// hyphens, no hyphen at a label's edge, and no IP address or local suffix. One trailing dot is
// allowed.
bool PublicHost(std::string host) {
  host = Lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.find_first_of("[]:%") != std::string::npos || host.find('.') == std::string::npos)
    return false;
  if (IsIP(host) || host == "localhost") return false;
  for (auto suffix : {".localhost", ".local", ".internal"}) {
    if (EndsWith(host, suffix)) return false;
  }
  std::string last;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Two dots in a row give an empty label, as in a..example.com.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // URL parsers may read a host whose last label is a number as an IPv4 address, so 0x10 and 123
  // are both refused in that place.
  if (last.rfind("0x", 0) == 0) return false;
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view AuthorityOf(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find_first_of("/?#"));
}

// Looks at the raw text, so that an escaped or non-ASCII host is caught whatever the parser makes
// of it.
bool AsciiClean(std::string_view authority) {
  return authority.find('%') == std::string_view::npos &&
         std::none_of(authority.begin(), authority.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string StrOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes one string or an array and keeps known ids in their given order, up to `most`. seen is
// shared between calls, so an id found under one key is not taken again under the next.
std::vector<std::string> OptionIDs(const Json* v, const Question& q, std::size_t most,
                                   std::vector<std::string>& seen) {
  std::vector<std::string> out;
  if (!v || most == 0) return out;
  std::vector<std::string> vals;
  if (v->is_string()) {
    vals.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    // A non-string entry becomes empty text, which no option can have as its id.
    for (const auto& e : *v) vals.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  for (const auto& id : vals) {
    if (out.size() >= most) break;
    if (!q.HasOption(id) || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    out.push_back(id);
  }
  return out;
}

const Json* Find(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A bad prompt, id, type or status refuses the whole card, while a bad option is only skipped.
std::optional<Question> Parse(std::string_view frame) {
  Json j = Json::parse(frame, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Question q;
  // cardId wins; card_id is read only when cardId is missing, blank or not a string.
  q.card_id = std::string(base::TrimSpace(StrOf(j, "cardId")));
  if (q.card_id.empty()) q.card_id = std::string(base::TrimSpace(StrOf(j, "card_id")));
  auto prompt = SafeText(StrOf(j, "prompt"), 300);
  static const auto id_ok = [](const std::string& id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
  };
  if (!prompt || !id_ok(q.card_id)) return std::nullopt;
  q.prompt = *prompt;
  q.type = Lower(StrOf(j, "type"));
  static const std::set<std::string> types = {"choice", "multi", "confirm", "value", "action", "rich"};
  if (types.count(q.type) == 0) return std::nullopt;
  q.status = Lower(StrOf(j, "status"));
  static const std::set<std::string> statuses = {"pending", "answered", "dismissed", "timeout"};
  if (statuses.count(q.status) == 0) return std::nullopt;
  if (const Json* opts = Find(j, "options"); opts && opts->is_array()) {
    for (const auto& o : *opts) {
      if (q.options.size() >= 8) break;
      if (!o.is_object()) continue;
      std::string raw_id = StrOf(o, "id");
      auto id = SafeText(raw_id, 64);
      auto label = SafeText(StrOf(o, "label"), 80);
      // The id must survive cleaning unchanged, since chosen ids are matched against it exactly:
      // "b " would become "b" and is skipped. A repeated id keeps its first option.
      if (!id || !label || *id != raw_id || q.HasOption(*id)) continue;
      q.options.push_back({*id, *label, SafeText(StrOf(o, "icon"), 16)});
    }
  }
  // Counted after the skipping, so three options with one bad still pass, but two with one bad do
  // not.
  if (q.options.size() < 2) return std::nullopt;
  if (const Json* ft = Find(j, "allowFreeText"); ft && ft->is_boolean()) q.free_text = ft->get<bool>();
  if (q.status == "answered") {
    std::vector<std::string> seen;
    q.chosen = OptionIDs(Find(j, "chosen"), q, 8, seen);
    // The first call returns at most 8 ids, so the subtraction cannot wrap below zero.
    auto more = OptionIDs(Find(j, "selected"), q, 8 - q.chosen.size(), seen);
    q.chosen.insert(q.chosen.end(), more.begin(), more.end());
    if (q.chosen.empty()) q.chosen = OptionIDs(Find(j, "choice"), q, 1, seen);
    q.label = SafeText(StrOf(j, "label"), 80);
  }
  return q;
}

}  // namespace

bool HasLink(std::string_view text) {
  return text.find("://") != std::string_view::npos || Lower(text).find("javascript:") != std::string::npos;
}

std::optional<std::string> SafeText(std::string_view text, std::size_t limit) {
  if (text.empty() || !base::IsValidUtf8(text) || HasLink(text)) return std::nullopt;
  std::string out = CleanLine(text);
  if (base::RuneCount(out) > limit) {
    // The cut can land just after a space: "abc def" at 4 gives "abc ", then "abc".
    out = CutRunes(out, limit);
    TrimRight(out, " ");
  }
  if (out.empty() || HasLink(out)) return std::nullopt;
  return out;
}

std::optional<std::string> CheckAddress(std::string_view address) {
  if (address.empty() || address.size() > 2048 || !base::IsValidUtf8(address)) return std::nullopt;
  for (std::size_t i = 0, len = 1; i < address.size(); i += len) {
    int r = base::DecodeRune(address, i, len);
    // Some URL parsers take a backslash for a slash and would see another host than this check
    // does.
    if (base::IsSpaceRune(r) || IsControl(r) || IsFormat(r) || r == '\\') return std::nullopt;
  }
  constexpr std::string_view kScheme = "https://";
  if (address.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  auto u = egress::ParseUrl(address);
  if (!u || u->scheme != "https" || !u->userinfo.empty() || u->Hostname().empty()) return std::nullopt;
  std::string_view authority = AuthorityOf(address.substr(kScheme.size()));
  // The raw text also shows an @ with nothing before it, which would leave userinfo empty.
  if (authority.find('@') != std::string_view::npos || !AsciiClean(authority)) return std::nullopt;
  std::string port = u->Port();
  if (!port.empty() && port != "443") return std::nullopt;
  if (!PublicHost(u->Hostname())) return std::nullopt;
  return std::string(address);
}

std::string SiteOf(std::string_view address) {
  // Unlike CheckAddress, this takes any scheme and port; the result is text to show, not an
  // address.
  std::string_view a = base::TrimSpace(address);
  std::size_t sep = a.find("://");
  if (sep == std::string_view::npos) return "";
  auto u = egress::ParseUrl(a);
  if (!u) return "";
  if (!AsciiClean(AuthorityOf(a.substr(sep + 3)))) return "";
  std::string host = Lower(u->Hostname());
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  if (host.empty() || host.find_first_of(" \t\r\n/\\@") != std::string::npos) return "";
  return SafeText(host, 80).value_or("");
}

bool Question::HasOption(std::string_view id) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.id == id; });
}

nlohmann::ordered_json Question::ToJson() const {
  nlohmann::ordered_json j;
  // ordered_json keeps keys in the order they are first set, so the order of these lines is the
  // order in the output.
  j["kind"] = "question";
  j["card_id"] = card_id;
  j["prompt"] = prompt;
  j["type"] = type;
  j["options"] = nlohmann::ordered_json::array();
  for (const auto& o : options) {
    nlohmann::ordered_json e;
    e["id"] = o.id;
    e["label"] = o.label;
    if (o.icon) e["icon"] = *o.icon;
    j["options"].push_back(std::move(e));
  }
  if (free_text) j["free_text"] = true;
  j["status"] = status;
  if (ends_at) j["ends_at"] = *ends_at;
  if (answerable) j["answerable"] = *answerable;
  if (!chosen.empty()) j["chosen"] = chosen;
  if (label) j["label"] = *label;
  return j;
}

std::optional<Question> ParseQuestion(std::string_view frame) {
  if (frame.empty() || frame.size() > kMaxQuestion) return std::nullopt;
  return Parse(frame);
}

std::optional<Question> QuestionOf(const nlohmann::json& bag) {
  if (!bag.is_object()) return std::nullopt;
  auto it = bag.find("quick_answer_card");
  if (it == bag.end() || it->is_null()) return std::nullopt;
  // The replace handler puts a substitute character for invalid UTF-8, where dump would otherwise
  // throw.
  std::string raw =
      it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (raw.empty() || raw.size() > kMaxQuestion || raw == "null") return std::nullopt;
  auto q = Parse(raw);
  // Set only for pending cards; for the other states ToJson leaves the key out.
  if (q && q->status == "pending") q->answerable = false;
  return q;
}

std::string Thinking(std::string_view text) {
  if (base::TrimSpace(text).empty() || !base::IsValidUtf8(text)) return "";
  std::string s;
  for (char c : text) {
    if (c != '\r') s += c;
  }
  std::string out;
  int kept = 0;
  std::size_t start = 0;
  // start may equal the size: text that ends in a newline has one last, empty line. Empty lines do
  // not count towards the 12.
  while (start <= s.size() && kept < 12) {
    std::size_t nl = s.find('\n', start);
    std::string line = CleanLine(
        std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) {
      if (kept > 0) out += '\n';
      out += line;
      ++kept;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The newlines between the kept lines count towards the 1200 too.
  if (base::RuneCount(out) > 1200) {
    out = CutRunes(out, 1200);
    TrimRight(out, " \n");
  }
  return out;
}

std::optional<std::string> Held::Address(std::string_view card_id, int index) const {
  if (index < 0 || index >= kMaxRow) return std::nullopt;
  auto it = rows.find(std::string(card_id));
  if (it == rows.end() || static_cast<std::size_t>(index) >= it->second.size()) return std::nullopt;
  const std::string& a = it->second[static_cast<std::size_t>(index)];
  if (a.empty()) return std::nullopt;
  return CheckAddress(a);
}

bool Held::Any() const {
  for (const auto& [_, row] : rows)
    for (const auto& a : row)
      if (!a.empty()) return true;
  return false;
}

}  // namespace quiv::answer
