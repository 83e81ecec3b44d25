/*
 * Translates between the gateway's wire text and the values the daemon works with, in both
 * directions. Inbound, Split cuts a message into frames whose data stays as JSON text, and small
 * readers then pull typed values out of it, mostly answering malformed input with an empty or
 * absent value. Outbound, each encoder assembles a frame, writes it to text and has that finished
 * text checked before returning it. The tables at the top decide which frame types, config types,
 * lanes and image types pass. The functions keep no state between calls, so they can be called in
 * any order.
 */
#include "internal/gateway/frames.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/linkloop/lines.h"
#include "internal/linkloop/linkloop.h"

namespace quiv::gateway {

namespace {

using OJson = nlohmann::ordered_json;

// CheckOutboundOn refuses a frame whose type is not listed here, so a new outbound type needs an
// entry as well as an encoder.
constexpr std::string_view kOutboundTypes[] = {"message",      "abort", "new_chat",
                                               "client_state", "ping",  "config"};
// Config types that may go over any link. EncodeConfig accepts only these, and the check on the
// finished frame reads the same table.
constexpr std::string_view kConfigTypes[] = {
    "wa_send_draft",      "send_email_draft", "rephrase_draft",    "cancel_draft",       "draft_claim",
    "send_thought_draft", "model_preference", "answer_quick_card", "client_tool_result", "wa_status"};
// Config types that CheckOutboundOn passes only when told the link is encrypted. A new entry also
// needs a branch in CheckSecureShape, or every field but config_type is refused.
constexpr std::string_view kSecureConfigTypes[] = {"context_key", "context_sync", "stream_event", "wa_pair",
                                                   "wa_pair_code"};
constexpr std::string_view kModelLanes[] = {"quivlets", "pro", "pro_kimi", "pro_ultra"};
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/webp", "image/gif"};
constexpr std::string_view kLineWords[] = {"banned",     "linked",     "unknown",
                                           "outdated",   "line_down",  "connecting",
                                           "logged_out", "not_linked", "not_offered"};

template <std::size_t N>
bool In(const std::string_view (&table)[N], std::string_view v) {
  return std::find(std::begin(table), std::end(table), v) != std::end(table);
}

// Returns a view into the caller's bytes, so the result must not outlive them. The casts matter:
// std::isspace is undefined for a negative char, which a byte of non-ASCII text can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The replace handler turns invalid UTF-8 into the replacement character; the library's default
// would throw here.
std::string Dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string DumpRaw(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Measures the nesting first, so text deeper than kMaxDepth is turned away before the parser
// builds anything. Bad JSON gives nullopt and not an exception, since the parser is called with
// exceptions off.
std::optional<Json> Parse(std::string_view s) {
  if (base::JsonDepth(s) > kMaxDepth) return std::nullopt;
  Json j = Json::parse(s.begin(), s.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Puts the refusal in words and also marks it with kErrNotAllowed, so the kind of error does not
// have to be read from the text.
base::Error Refuse(std::string_view detail) {
  return base::Error(std::string(kErrNotAllowed.Text()) + ": " + std::string(detail)).Mark(kErrNotAllowed);
}

std::size_t Chars(std::string_view s) { return base::RuneCount(s); }

// A missing key, a value of another type and an empty string all come back as "", so callers can
// refuse the three with one test.
std::string TextOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Status CheckImages(const Json& v) {
  if (!v.is_array() || v.empty() || v.size() > 10) return base::Fail(Refuse("images"));
  for (const auto& e : v) {
    // Exactly three members, together with the three lookups below, leaves no room for an extra
    // key.
    if (!e.is_object() || e.size() != 3) return base::Fail(Refuse("image entry"));
    auto t = e.find("type"), m = e.find("mime_type"), d = e.find("data");
    if (t == e.end() || !t->is_string() || *t != "base64") return base::Fail(Refuse("image entry"));
    if (m == e.end() || !m->is_string() || !In(kImageTypes, m->get<std::string>()))
      return base::Fail(Refuse("image entry"));
    if (d == e.end() || !d->is_string() || d->get<std::string>().empty())
      return base::Fail(Refuse("image entry"));
  }
  return {};
}

base::Status CheckDocuments(const Json& v) {
  if (!v.is_array() || v.empty() || v.size() > 4) return base::Fail(Refuse("documents"));
  for (const auto& e : v) {
    if (!e.is_object()) return base::Fail(Refuse("document entry"));
    std::string name = TextOf(e, "file_name"), text = TextOf(e, "extracted_text");
    if (name.empty() || text.empty() || Chars(text) > 60000) return base::Fail(Refuse("document entry"));
    // An unknown key refuses the whole document; it is not silently removed.
    for (const auto& [k, _] : e.items()) {
      if (k != "file_name" && k != "extracted_text" && k != "was_truncated")
        return base::Fail(Refuse("document field " + base::Quote(k)));
    }
  }
  return {};
}

// Checks a secure config against two lists: the fields it may carry and those it must carry as
// non-empty strings. "wa_pair" matches no branch, so both lists stay empty and config_type is the
// only field it can hold.
base::Status CheckSecureShape(const std::string& type, const Json& data) {
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> required;
  if (type == "context_key") {
    allowed = required = {"key"};
  } else if (type == "context_sync") {
    allowed = required = {"blob"};
  } else if (type == "stream_event") {
    allowed = {"source",  "type",     "direction", "dedupe_key", "summary",
               "payload", "salience", "link_ref",  "timestamp",  "update"};
    required = {"source", "type", "dedupe_key"};
  } else if (type == "wa_pair_code") {
    allowed = required = {"phone"};
  }
  for (const auto& [k, v] : data.items()) {
    if (k == "config_type") continue;
    // The phone is judged by its form here. That it is there at all is left to the loop over the
    // required fields.
    if (type == "wa_pair_code" && k == "phone") {
      if (!v.is_string() || !PairPhoneOK(v.get<std::string>()))
        return base::Fail(Refuse("wa_pair_code needs a full international number"));
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      return base::Fail(Refuse(type + " field " + base::Quote(k)));
  }
  // The loop above sees only the fields that are present, so a missing one has to be looked for
  // separately.
  for (auto key : required) {
    auto it = data.find(std::string(key));
    if (it == data.end() || !it->is_string() || it->get<std::string>().empty())
      return base::Fail(Refuse(type + " needs " + base::Quote(key)));
  }
  return {};
}

// Only card_id is compulsory; the other fields are checked when they are there. Lengths are
// counted in characters, not bytes, so a choice of 64 two-byte letters passes although it takes
// 128 bytes.
base::Status CheckQuickAnswer(const Json& data) {
  auto bad = [](std::string_view d) { return base::Fail(Refuse("answer_quick_card " + std::string(d))); };
  static const std::regex card_re("^[A-Za-z0-9_.-]{1,64}$");
  for (const auto& [k, _] : data.items()) {
    if (k != "config_type" && k != "card_id" && k != "choice" && k != "label" && k != "selected" &&
        k != "free_text" && k != "dismiss")
      return bad("field " + k);
  }
  auto card = data.find("card_id");
  if (card == data.end() || !card->is_string() || !std::regex_match(card->get<std::string>(), card_re))
    return bad("card_id");
  struct Lim {
    const char* key;
    std::size_t most;
  } lims[] = {{"choice", 64}, {"label", 80}, {"free_text", 500}};
  for (const auto& l : lims) {
    auto it = data.find(l.key);
    if (it == data.end()) continue;
    if (!it->is_string() || Chars(it->get<std::string>()) > l.most) return bad(l.key);
  }
  if (auto it = data.find("selected"); it != data.end()) {
    if (!it->is_array() || it->size() > 8) return bad("selected");
    for (const auto& e : *it) {
      if (!e.is_string() || e.get<std::string>().empty() || Chars(e.get<std::string>()) > 64)
        return bad("selected");
    }
  }
  if (auto it = data.find("dismiss"); it != data.end() && !it->is_boolean()) return bad("dismiss");
  return {};
}

// Checks the written text and not the object it came from, so what is judged is byte for byte what
// the caller sends.
base::Result<std::string> Encode(const OJson& frame) {
  std::string out = Dump(frame);
  if (auto st = CheckOutbound(out); !st) return base::Fail(st.error());
  return out;
}

// Copies the members in the key order in which Json iterates, which makes the output order
// predictable. Each value goes through text because the two JSON types differ. Anything but an
// object becomes {}.
OJson Sorted(const Json& data) {
  OJson out = OJson::object();
  if (data.is_object()) {
    for (const auto& [k, v] : data.items()) out[k] = OJson::parse(DumpRaw(v));
  }
  return out;
}

base::Result<std::string> BuildConfig(std::string_view id, std::string_view config_type, const Json& data) {
  Json d = data.is_object() ? data : Json::object();
  // Set after the caller's data is copied, so a config_type inside `data` cannot override the one
  // asked for.
  d["config_type"] = std::string(config_type);
  OJson frame;
  frame["type"] = "config";
  if (!id.empty()) frame["id"] = std::string(id);
  frame["data"] = Sorted(d);
  return Encode(frame);
}

// Letters, digits and these signs need no escaping inside a JSON string, which is what lets
// EncodeContextKey paste its values between quotes. An empty string passes too, so the caller
// tests for that itself.
bool PlainAlphabet(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '+' || c == '/' ||
           c == '=' || c == '.';
  });
}

}  // namespace

base::Error MakeError(std::string reason, std::string message, bool retryable, std::int64_t retry_after_ms) {
  // Built before `message` is moved into the payload below; the other way round the text would
  // lose its words.
  std::string text = "gateway: " + message;
  return base::Error::WithPayload(text,
                                  Error{std::move(reason), std::move(message), retryable, retry_after_ms});
}

base::Error InvalidParams(std::string msg) {
  std::string text = "invalid params: " + msg;
  return base::Error::WithPayload(text, InvalidError{std::move(msg)});
}

bool IsModelLane(std::string_view lane) { return In(kModelLanes, lane); }

// ---- inbound readers ----------------------------------------------------------------------------

SplitResult Split(std::string_view message) {
  SplitResult out;
  out.unreadable =
      linkloop::ReadFrames(message, kMaxDepth, [&](const Json& j, std::string type, std::string id) {
        Frame f;
        f.type = std::move(type);
        f.id = std::move(id);
        // The data is kept as text for a later reader to decode. An explicit null becomes the text
        // "null", while a frame without data leaves the field untouched.
        if (auto d = j.find("data"); d != j.end()) f.data = DumpRaw(*d);
        out.frames.push_back(std::move(f));
        return true;
      });
  return out;
}

// Puts members held as JSON text back into `data`, replacing those of the same name. Text that
// does not parse is skipped, so an existing member stands. `data` must be an object or null,
// because the library throws when any other value is indexed by name.
Json WithRaw(Json data, const RawMembers& raw) {
  for (const auto& [name, text] : raw) {
    auto v = Json::parse(text, nullptr, false);
    if (!v.is_discarded()) data[name] = std::move(v);
  }
  return data;
}

// Writes `data` with the raw members laid over it, without parsing them, so each raw text must
// already be valid JSON. An empty text removes the member. With data {"a":2,"b":1} and raw b set
// to [3], the result is {"a":2,"b":[3]}. If `data` is not an object, `raw` is ignored.
std::string EventText(const Json& data, const RawMembers& raw) {
  auto compact = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (raw.empty() || !data.is_object()) return compact(data);
  // A written Json orders its members by the bytes of their names; so does this map.
  std::map<std::string, std::string> members;
  for (auto it = data.begin(); it != data.end(); ++it) members[it.key()] = compact(it.value());
  for (const auto& [name, text] : raw) {
    if (text.empty()) {
      members.erase(name);
    } else {
      members[name] = text;
    }
  }
  std::string out = "{";
  for (const auto& [name, text] : members) {
    // A length over 1 means something follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += compact(Json(name));
    out += ':';
    out += text;
  }
  out += '}';
  return out;
}

// Joins texts that are already JSON, again without parsing them; no texts give "[]".
std::string ListText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& t : texts) {
    if (out.size() > 1) out += ',';
    out += t;
  }
  out += ']';
  return out;
}

// Blank input counts as success and leaves `out` as it was, so a caller that starts with a fresh
// Json sees null. `out` is also untouched when parsing fails.
bool JsonUnmarshal(std::string_view raw, Json& out) {
  if (Trim(raw).empty()) return true;
  auto j = Parse(raw);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

// Reads what it can and leaves the rest empty; it reports no error. Entries of the wrong type are
// skipped one by one in the two lane maps, but a single one in any of the three members empties
// the feature list. Sizes and names are not judged here; CleanAuthenticated does that.
Authenticated DecodeAuthenticated(std::string_view raw) {
  Authenticated a;
  Json j;
  if (!JsonUnmarshal(raw, j) || (!j.is_null() && !j.is_object())) return a;
  if (j.is_null()) return a;
  bool clean = true;
  // A null member counts as a missing one, so it does not cost the feature list.
  if (auto it = j.find("lane_rates"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      clean = false;
    } else {
      for (const auto& [k, v] : it->items()) {
        if (!v.is_number()) {
          clean = false;
          continue;
        }
        a.lane_rates[k] = v.get<double>();
      }
    }
  }
  if (auto it = j.find("lane_models"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      clean = false;
    } else {
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) {
          clean = false;
          continue;
        }
        a.lane_models[k] = v.get<std::string>();
      }
    }
  }
  if (auto it = j.find("node_features"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      clean = false;
    } else {
      for (const auto& v : *it) {
        if (!v.is_string()) {
          clean = false;
          // Stopping early loses nothing, as the whole list is cleared below once `clean` is
          // false.
          break;
        }
        a.node_features.push_back(v.get<std::string>());
      }
    }
  }
  if (!clean) a.node_features.clear();
  return a;
}

// Trims the decoded offer to sane names, values and sizes in place, and returns how many entries
// were dropped. A lane name has 1 to 32 characters and starts with a lowercase letter; a rate must
// be finite and not negative.
int CleanAuthenticated(Authenticated& a) {
  static const std::regex lane_re("^[a-z][a-z0-9_]{0,31}$");
  int dropped = 0;
  auto lane_ok = [&](const std::string& k) { return std::regex_match(k, lane_re); };
  for (auto it = a.lane_rates.begin(); it != a.lane_rates.end();) {
    bool keep = lane_ok(it->first) && std::isfinite(it->second) && it->second >= 0;
    // Refused entries are erased on the way, so the distance from the start equals the number kept
    // so far. After 16 are kept it is 16, and each later entry goes. The map is sorted, so the
    // first 16 good names in key order survive.
    if (keep && std::distance(a.lane_rates.begin(), it) >= 16) keep = false;
    if (!keep) {
      ++dropped;
      it = a.lane_rates.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = a.lane_models.begin(); it != a.lane_models.end();) {
    // UTF-8 is checked before the characters are counted, so only well-formed text is measured.
    bool keep = lane_ok(it->first) && base::IsValidUtf8(it->second) && Chars(it->second) <= 80;
    if (keep && std::distance(a.lane_models.begin(), it) >= 16) keep = false;
    if (!keep) {
      ++dropped;
      it = a.lane_models.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> features;
  for (auto& f : a.node_features) {
    // Features keep their order of arrival and the first 64 good ones stay. Repeats are not
    // merged, so they use up places too.
    if (features.size() < 64 && !f.empty() && base::IsValidUtf8(f) && Chars(f) <= 64) {
      features.push_back(std::move(f));
    } else {
      ++dropped;
    }
  }
  a.node_features = std::move(features);
  return dropped;
}

// Answers only with a word from kLineWords. Bad JSON, a value that is not a string and an unknown
// word all give "", so callers need no error path.
std::string WaLineWord(std::string_view raw) {
  Json j;
  if (!JsonUnmarshal(raw, j) || !j.is_string()) return "";
  std::string w = j.get<std::string>();
  return In(kLineWords, w) ? w : "";
}

// Looks at the outer quotes without parsing. The two bytes of "" are too short to pass, while a
// quoted single letter has three and passes.
bool RawNonEmptyString(std::string_view raw) {
  raw = Trim(raw);
  return raw.size() > 2 && raw.front() == '"' && raw.back() == '"';
}

// True for a JSON true or the string "true" in any letter case. Numbers do not count, so 1 is
// false, as are a missing key and text that is not an object.
bool MetaFlag(std::string_view raw_object, std::string_view key) {
  Json j;
  if (Trim(raw_object).empty() || !JsonUnmarshal(raw_object, j) || !j.is_object()) return false;
  auto it = j.find(std::string(key));
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "true";
  }
  return false;
}

std::optional<std::string> ToolSummary(std::string_view raw_result) {
  Json j;
  if (Trim(raw_result).empty() || !JsonUnmarshal(raw_result, j) || !j.is_object()) return std::nullopt;
  std::string s(Trim(TextOf(j, "summary")));
  if (s.empty()) return std::nullopt;
  // Counted and cut by characters, so a multi-byte letter is not split. A summary of 161
  // characters becomes its first 160 plus "...", and one of exactly 160 is returned whole.
  if (Chars(s) > 160) {
    std::string cut;
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < 160) {
      std::size_t len = 1;
      base::DecodeRune(s, i, len);
      cut.append(s, i, len);
      i += len;
      ++n;
    }
    return cut + "...";
  }
  return s;
}

// Gives nullopt only when is_group is not a JSON true. A bad name or size leaves just that field
// unset, and the result is still a group.
std::optional<Group> ParseGroup(const Json& is_group, const Json& group_name, const Json& group_size) {
  if (!is_group.is_boolean() || !is_group.get<bool>()) return std::nullopt;
  Group g;
  if (group_name.is_string()) {
    std::string n(Trim(group_name.get<std::string>()));
    // An overlong name is left out whole, not shortened.
    if (!n.empty() && base::IsValidUtf8(n) && Chars(n) <= 200) g.name = n;
  }
  if (group_size.is_number()) {
    double d = group_size.get<double>();
    // Takes whole numbers from 1 to 10000, also when written as a float: 12.0 gives 12, while 12.5
    // is ignored.
    if (d >= 1 && d <= 10000 && std::floor(d) == d) g.size = static_cast<std::int64_t>(d);
  }
  return g;
}

// Accepts one string or an array of strings, each of which may itself hold several entries split
// by commas or semicolons. Blank pieces vanish, so "a, b;;c" gives a, b and c. Array elements that
// are not strings are skipped, and any other value gives an empty list.
std::vector<std::string> SplitAddrs(const Json& value) {
  std::vector<std::string> out;
  auto cut = [&](const std::string& s) {
    std::size_t start = 0;
    // Ends because a last piece without a separator sets `end` to the size, which puts `start` one
    // past it.
    while (start <= s.size()) {
      std::size_t end = s.find_first_of(",;", start);
      if (end == std::string::npos) end = s.size();
      std::string_view p = Trim(std::string_view(s).substr(start, end - start));
      if (!p.empty()) out.emplace_back(p);
      start = end + 1;
    }
  };
  if (value.is_string()) {
    cut(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& e : value) {
      if (e.is_string()) cut(e.get<std::string>());
    }
  }
  return out;
}

// Brings an id to plain decimal digits, whether it came as an integer, a float or a string. Zero,
// negative, fractional and non-numeric values give "", which therefore means that there is no
// usable id.
std::string IdText(const Json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    // The library reports unsigned values as integers too. They are kept out of this test because
    // one above the signed range would turn negative when read as int64.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() <= 0) return "";
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      return u == 0 ? "" : std::to_string(u);
    }
    return std::to_string(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The upper bound keeps the cast inside the int64 range; converting a larger double would be
    // undefined. 12.0 gives "12" and 12.5 gives "".
    if (d >= 1 && std::floor(d) == d && d < 9.2e18) return std::to_string(static_cast<std::int64_t>(d));
    return "";
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::string_view s = Trim(text);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    // Two digit strings of equal length compare as text in the same order as by value, so the
    // largest int64 can be tested without converting. Leading zeros are already gone, so "007"
    // arrives here as "7".
    if (s.size() > 19 || (s.size() == 19 && s > "9223372036854775807")) return "";
    if (s == "0") return "";
    return std::string(s);
  }
  return "";
}

// ---- other functions ----------------------------------------------------------------------------

std::string NewUUID() { return linkloop::NewID(); }

// The pattern limits the characters and the overall length, and the count then asks for 8 to 15
// real digits. "(((( 1234" fits the pattern with its nine characters but is refused for having
// only four digits.
bool PairPhoneOK(std::string_view phone) {
  static const std::regex re(R"(^\+?[0-9 ()-]{8,24}$)");
  if (!std::regex_match(phone.begin(), phone.end(), re)) return false;
  auto digits = std::count_if(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits >= 8 && digits <= 15;
}

// ---- outbound check ---------------------------------------------------------------------------

base::Status CheckToolResult(const Json& data) {
  // Uses the same words as the check for a missing call_id below, since data that is not an object
  // cannot hold one.
  if (!data.is_object()) return base::Fail(Refuse("client_tool_result without a call_id"));
  for (const auto& [k, _] : data.items()) {
    if (k != "call_id" && k != "success" && k != "result" && k != "error" && k != "config_type")
      return base::Fail(Refuse("client_tool_result field " + base::Quote(k)));
  }
  auto it = data.find("call_id");
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty())
    return base::Fail(Refuse("client_tool_result without a call_id"));
  return {};
}

// Judges a finished frame from its bytes alone: first that it is an object, then its type, then
// the fields of that type. `secure` says whether the link is encrypted, and the secure config
// types are refused without it. The first rule broken gives the error.
base::Status CheckOutboundOn(std::string_view bytes, bool secure) {
  auto j = Parse(bytes);
  if (!j || !j->is_object()) return base::Fail(Refuse("not JSON"));
  auto t = j->find("type");
  if (t != j->end() && !t->is_string() && !t->is_null()) return base::Fail(Refuse("not JSON"));
  // Absent and null data are both treated as an empty object, so the branches below can look
  // fields up without testing for it.
  Json data = Json::object();
  if (auto d = j->find("data"); d != j->end() && !d->is_null()) {
    if (!d->is_object()) return base::Fail(Refuse("not JSON"));
    data = *d;
  }
  // A missing or null type turns into "", which no table holds, so the next line refuses it.
  std::string type = t != j->end() && t->is_string() ? t->get<std::string>() : "";
  if (!In(kOutboundTypes, type)) return base::Fail(Refuse("type " + base::Quote(type)));
  if (type == "message") {
    for (const auto& [k, v] : data.items()) {
      if (k != "text" && k != "images" && k != "documents" && k != "voice_mode" && k != "conversation_type")
        return base::Fail(Refuse("message field " + base::Quote(k)));
      if (k == "images") {
        if (auto st = CheckImages(v); !st) return st;
      }
      if (k == "documents") {
        if (auto st = CheckDocuments(v); !st) return st;
      }
    }
    if (auto it = data.find("conversation_type"); it != data.end() && it->is_string()) {
      // An empty value passes like an absent one; any other text has to be "ai_dm".
      std::string ct = it->get<std::string>();
      if (!ct.empty() && ct != "ai_dm") return base::Fail(Refuse("conversation_type " + base::Quote(ct)));
    }
    return {};
  }
  if (type == "client_state") {
    std::string s = TextOf(data, "state");
    if (s != "active" && s != "inactive") return base::Fail(Refuse("client_state " + base::Quote(s)));
    return {};
  }
  if (type == "config") {
    std::string ct = TextOf(data, "config_type");
    // The tables are looked up before any field is read, so a missing config_type, read as "",
    // fails here.
    bool plain = In(kConfigTypes, ct), sec = In(kSecureConfigTypes, ct);
    if (!plain && !sec) return base::Fail(Refuse("config_type " + base::Quote(ct)));
    if (ct == "client_tool_result") return CheckToolResult(data);
    if (sec) {
      // Tested before the shape, so a secure config on a plain link gets this answer even if its
      // fields are wrong as well.
      if (!secure) return base::Fail(Refuse("this needs the encrypted link"));
      return CheckSecureShape(ct, data);
    }
    if (ct == "answer_quick_card") return CheckQuickAnswer(data);
    if (ct == "wa_status") {
      // This request carries nothing beyond its own config_type.
      for (const auto& [k, _] : data.items()) {
        if (k != "config_type") return base::Fail(Refuse("wa_status field " + base::Quote(k)));
      }
      return {};
    }
    if (ct == "model_preference") {
      auto p = data.find("preference");
      std::string pref = p != data.end() && p->is_string() ? p->get<std::string>() : "";
      if (!IsModelLane(pref)) return base::Fail(Refuse("model_preference " + base::Quote(pref)));
      for (const auto& [k, _] : data.items()) {
        if (k != "config_type" && k != "preference")
          return base::Fail(Refuse("model_preference field " + base::Quote(k)));
      }
    }
    return {};
  }
  return {};  // abort, new_chat, ping
}

// ---- encoders ---------------------------------------------------------------------------------

base::Result<std::string> EncodeConfig(std::string_view id, std::string_view config_type, const Json& data) {
  // Turns away the secure types before anything is built, so they have to come through
  // EncodeSecureConfig or EncodeContextKey.
  if (!In(kConfigTypes, config_type)) return base::Fail(Refuse("config_type " + base::Quote(config_type)));
  return BuildConfig(id, config_type, data);
}

base::Result<std::string> EncodeSecureConfig(std::string_view id, std::string_view config_type,
                                             const Json& data) {
  // The context key is kept off this path, which copies its data through several JSON objects;
  // EncodeContextKey writes that frame directly.
  if (!In(kSecureConfigTypes, config_type) || config_type == "context_key")
    return base::Fail(Refuse("config_type " + base::Quote(config_type)));
  return BuildConfig(id, config_type, data);
}

base::Result<std::string> EncodeContextKey(std::string_view id, std::string_view key) {
  // Both values are pasted between quotes unescaped below, so a quote or backslash in either would
  // break the frame. The alphabet test rules that out.
  if (id.empty() || id.size() > 64 || !PlainAlphabet(id) || key.empty() || !PlainAlphabet(key))
    return base::Fail(Refuse("context_key"));
  std::string out;
  // The fixed text comes to 71 bytes, so 80 plus both lengths covers the whole frame. The string
  // does not have to grow while the key is appended, and no outgrown buffer is left holding part
  // of it.
  out.reserve(80 + id.size() + key.size());
  out.append(R"({"type":"config","id":")")
      .append(id)
      .append(R"(","data":{"config_type":"context_key","key":")");
  out.append(key).append("\"}}");
  if (auto st = CheckOutboundOn(out, true); !st) {
    std::fill(out.begin(), out.end(), '\0');
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::string> EncodeContextSync(std::string_view id, std::string_view blob) {
  // The blob has to be JSON, yet it travels as a string, so its quotes are escaped and the
  // receiver gets text to parse a second time.
  if (!Parse(blob)) return base::Fail(Refuse("context_sync blob is not JSON"));
  return EncodeSecureConfig(id, "context_sync", Json{{"blob", std::string(blob)}});
}

base::Result<std::string> EncodeMessage(std::string_view id, std::string_view text, bool voice) {
  return EncodeMessageWith(id, text, voice, {});
}

// Sorts the attachments into images and text documents, then builds one message frame. One
// unusable attachment fails the whole message; nothing is left out quietly. The limits match
// CheckImages and CheckDocuments but are tested here first, so the user gets a specific reason and
// not a general refusal.
base::Result<std::string> EncodeMessageWith(std::string_view id, std::string_view text, bool voice,
                                            const std::vector<Attachment>& attachments) {
  if (id.empty()) return base::Fail("gateway: a message needs an id");
  OJson images = OJson::array(), documents = OJson::array();
  for (const auto& a : attachments) {
    // An image of a type not listed falls through to the file test below and is refused there,
    // because its kind is not "file".
    if ((a.kind == "image" || a.kind == "gif") && In(kImageTypes, a.mime)) {
      OJson e;
      e["type"] = "base64";
      e["data"] = base::Base64StdEncode(a.data);
      e["mime_type"] = a.mime;
      images.push_back(std::move(e));
      continue;
    }
    bool text_mime =
        a.mime.rfind("text/", 0) == 0 || a.mime == "application/json" || a.mime == "application/xml";
    if (a.kind != "file" || !text_mime || !base::IsValidUtf8(a.data)) {
      return base::Fail(
          MakeError("invalid_state", "that kind of file cannot go to the Companion from a laptop"));
    }
    // Trimmed before counting, so blanks around the text do not use up the 60000 characters.
    std::string body(Trim(a.data));
    bool truncated = false;
    if (Chars(body) > 60000) {
      std::size_t i = 0, n = 0;
      while (i < body.size() && n < 60000) {
        std::size_t len = 1;
        base::DecodeRune(body, i, len);
        i += len;
        ++n;
      }
      // `i` is a byte offset that always lies between two characters. For 60001 two-byte letters
      // the loop stops at 120000, and the body shrinks from 120002 bytes to that.
      body.resize(i);
      truncated = true;
    }
    if (body.empty()) return base::Fail(MakeError("invalid_state", "that file has no words in it"));
    std::string name(Trim(a.name));
    OJson d;
    // CheckDocuments refuses an empty file_name, so a nameless attachment gets a stand-by name.
    d["file_name"] = name.empty() ? "file" : name;
    d["extracted_text"] = body;
    if (truncated) d["was_truncated"] = true;
    documents.push_back(std::move(d));
  }
  if (images.size() > 10 || documents.size() > 4)
    return base::Fail(MakeError("too_large", "too many attachments for one message"));
  OJson frame;
  frame["type"] = "message";
  frame["id"] = std::string(id);
  OJson data;
  data["text"] = std::string(text);
  // Left out when empty, because CheckImages and CheckDocuments refuse an empty array.
  if (!images.empty()) data["images"] = std::move(images);
  if (!documents.empty()) data["documents"] = std::move(documents);
  data["voice_mode"] = voice;
  data["conversation_type"] = "ai_dm";
  frame["data"] = std::move(data);
  std::string out = Dump(frame);
  // The limit is 1048576 bytes of finished frame, base64 included. Base64 turns 3 bytes into 4, so
  // an image of 786432 bytes fills it alone and is refused once the rest of the frame is added.
  if (out.size() > (1u << 20))
    return base::Fail(
        MakeError("too_large", "the message with its attachments is larger than the Companion reads"));
  // A message is not a secure config, so it is checked as for a plain link.
  if (auto st = CheckOutboundOn(out, false); !st) return base::Fail(st.error());
  return out;
}

// Only what the user gave is written: empty texts, an empty selection and a false dismiss leave
// their keys out. The length limits are not applied here but stand in CheckQuickAnswer.
base::Result<std::string> EncodeAnswerQuickCard(std::string_view id, std::string_view card_id,
                                                std::string_view choice, std::string_view label,
                                                const std::vector<std::string>& selected, bool dismiss,
                                                std::string_view free_text) {
  Json d = {{"card_id", std::string(card_id)}};
  if (!choice.empty()) d["choice"] = std::string(choice);
  if (!label.empty()) d["label"] = std::string(label);
  if (!free_text.empty()) d["free_text"] = std::string(free_text);
  if (!selected.empty()) d["selected"] = selected;
  if (dismiss) d["dismiss"] = true;
  return EncodeConfig(id, "answer_quick_card", d);
}

base::Result<std::string> WASendDraft(std::string_view id, std::string_view draft_id,
                                      std::string_view contact_jid, std::string_view message) {
  Json d = {{"draft_id", std::string(draft_id)}, {"contact_jid", std::string(contact_jid)}};
  // A message of blanks alone is left out. Trimming serves only this test; the text is sent with
  // its own spacing.
  if (!Trim(message).empty()) d["message"] = std::string(message);
  return EncodeConfig(id, "wa_send_draft", d);
}

base::Result<std::string> SendEmailDraft(std::string_view id, std::string_view draft_id,
                                         std::string_view body, std::string_view to_email,
                                         std::string_view from_account_id, std::string_view to_address) {
  // These three are written even when empty, unlike the two optional fields below.
  Json d = {
      {"draft_id", std::string(draft_id)}, {"body", std::string(body)}, {"to_email", std::string(to_email)}};
  if (!from_account_id.empty()) d["from_account_id"] = std::string(from_account_id);
  if (!to_address.empty()) d["to_address"] = std::string(to_address);
  return EncodeConfig(id, "send_email_draft", d);
}

base::Result<std::string> RephraseDraft(std::string_view id, std::string_view draft_id,
                                        std::string_view message, std::string_view instruction) {
  return EncodeConfig(id, "rephrase_draft",
                      {{"draft_id", std::string(draft_id)},
                       {"message", std::string(message)},
                       {"instruction", std::string(instruction)}});
}

base::Result<std::string> ThoughtDraftReport(std::string_view id, std::string_view draft_id,
                                             std::string_view recipient_id, std::string_view status,
                                             std::string_view message_id, std::string_view message,
                                             std::string_view error_text) {
  Json d = {{"draft_id", std::string(draft_id)},
            {"recipient_id", std::string(recipient_id)},
            {"status", std::string(status)}};
  if (!message_id.empty()) d["message_id"] = std::string(message_id);
  if (!message.empty()) d["message"] = std::string(message);
  // The parameter travels under the key "error", and only when there is something to report.
  if (!error_text.empty()) d["error"] = std::string(error_text);
  return EncodeConfig(id, "send_thought_draft", d);
}

base::Result<std::string> CancelDraft(std::string_view id, std::string_view draft_id) {
  return EncodeConfig(id, "cancel_draft", {{"draft_id", std::string(draft_id)}});
}

base::Result<std::string> DraftClaim(std::string_view id, std::string_view draft_id) {
  return EncodeConfig(id, "draft_claim", {{"draft_id", std::string(draft_id)}});
}

// Does not test the lane itself; the model_preference branch of CheckOutboundOn is where
// kModelLanes applies.
base::Result<std::string> EncodeModelPreference(std::string_view id, std::string_view lane) {
  return EncodeConfig(id, "model_preference", {{"preference", std::string(lane)}});
}

base::Result<std::string> EncodeWAStatus(std::string_view id) {
  return EncodeConfig(id, "wa_status", Json::object());
}

// Takes the caller's object as it stands. CheckSecureShape holds the list of fields it may have,
// and needs source, type and dedupe_key as non-empty strings.
base::Result<std::string> EncodeStreamEvent(std::string_view id, const Json& data) {
  return EncodeSecureConfig(id, "stream_event", data);
}

base::Result<std::string> EncodeWAPair(std::string_view id) {
  return EncodeSecureConfig(id, "wa_pair", Json::object());
}

base::Result<std::string> EncodeWAPairCode(std::string_view id, std::string_view phone) {
  return EncodeSecureConfig(id, "wa_pair_code", {{"phone", std::string(phone)}});
}

base::Result<std::string> EncodeClientState(std::string_view word) {
  OJson frame;
  frame["type"] = "client_state";
  // Indexing a member that does not exist yet creates it, so this one line makes the data object
  // and its state.
  frame["data"]["state"] = std::string(word);
  return Encode(frame);
}

// The two ids differ in role: `id` labels this frame and may be empty, while `turn_id` goes into
// the data as request_id.
base::Result<std::string> EncodeAbort(std::string_view id, std::string_view turn_id) {
  OJson frame;
  frame["type"] = "abort";
  if (!id.empty()) frame["id"] = std::string(id);
  frame["data"]["request_id"] = std::string(turn_id);
  return Encode(frame);
}

base::Result<std::string> EncodeNewChat(std::string_view id) {
  OJson frame;
  frame["type"] = "new_chat";
  if (!id.empty()) frame["id"] = std::string(id);
  return Encode(frame);
}

// Writes the outcome twice, in detail under result and in short as success and error. Only the
// status "ok" counts as success. A status of "denied" without a reason gives success false and
// error "denied"; with a reason, the reason becomes the error.
base::Result<std::string> EncodeToolResult(std::string_view frame_id, std::string_view call_id,
                                           std::string_view status, std::string_view reason,
                                           const std::optional<Json>& data) {
  if (call_id.empty()) return base::Fail(Refuse("a result needs its call id"));
  OJson result;
  result["status"] = std::string(status);
  if (!reason.empty()) result["reason"] = std::string(reason);
  // An absent value leaves the key out, while one that holds JSON null is written as null.
  if (data) result["data"] = OJson::parse(DumpRaw(*data));
  OJson d;  // sorted: call_id, config_type, error, result, success
  d["call_id"] = std::string(call_id);
  d["config_type"] = "client_tool_result";
  if (status != "ok") d["error"] = reason.empty() ? std::string(status) : std::string(reason);
  d["result"] = std::move(result);
  d["success"] = status == "ok";
  OJson frame;
  frame["type"] = "config";
  if (!frame_id.empty()) frame["id"] = std::string(frame_id);
  frame["data"] = std::move(d);
  return Encode(frame);
}

}  // namespace quiv::gateway
