/*
 * Runs one REST call for a route row, from parameter text to filtered answer text. Call looks the
 * row up by id and CallRow takes one from its caller; both end in Run, which pins and guards a
 * copy of the parameters, has Place turn it into path, query, headers and body, and then sends.
 * The atom read at the start of Run ties the steps together: it is compared with fresh snapshots
 * before, during and after the exchange, so an answer is not handed to another account. Failures
 * travel as base errors carrying an Error or ParamError record, which AsError and AsParamError
 * recover. Config and the SeenSets of learned ids are the state shared between calls.
 */
#include "internal/restproxy/proxy.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/jsontree.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/restproxy/filters.h"
#include "internal/restproxy/learn.h"

namespace quiv::restproxy {

namespace jt = base::jsontree;

// Copies the reason, message and retry hints; the HTTP status and the server's refusal body are
// left out, so they do not travel with the problem.
rpc::Problem Error::Problem() const {
  rpc::Problem p;
  p.reason = reason;
  p.message = message;
  p.retryable = retryable;
  p.retry_after_ms = retry_after_ms;
  return p;
}

base::Error ToBase(Error e) {
  // The text has to be built before e is moved into the payload, or it would be read from a
  // moved-from record.
  std::string text = "restproxy: " + e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}
base::Error ToBase(ParamError e) {
  std::string text = "restproxy: " + e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}
const Error* AsError(const base::Error& e) { return e.As<Error>(); }
const ParamError* AsParamError(const base::Error& e) { return e.As<ParamError>(); }

namespace {

tl::unexpected<base::Error> Fail(std::string reason, std::string message, int status = 0,
                                 bool retryable = false) {
  Error e;
  e.reason = std::move(reason);
  e.message = std::move(message);
  e.status = status;
  e.retryable = retryable;
  return tl::unexpected<base::Error>(ToBase(std::move(e)));
}
tl::unexpected<base::Error> Fail(Error e) { return tl::unexpected<base::Error>(ToBase(std::move(e))); }
tl::unexpected<base::Error> FailParam(std::string msg) {
  return tl::unexpected<base::Error>(ToBase(ParamError{std::move(msg)}));
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // With equal lengths, a matching prefix is the whole string.
  return a.size() == b.size() && StartsWithFold(a, b);
}

std::string StripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Acceptable text: at most 2048 bytes, valid UTF-8, no NUL.
bool AcceptableText(const std::string& s) {
  return s.size() <= 2048 && base::IsValidUtf8(s) && s.find('\0') == std::string::npos;
}

std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12a", "1.0" and "1e3" stop early and give nothing, as does
  // 9223372036854775808, which is one past the int64 range. from_chars also takes no leading space
  // or "+".
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Go's canonical header form: the first letter and every letter after "-" upper case, the rest lower.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The flag is set from the character just written, so "x-some-id" becomes "X-Some-Id".
    up = c == '-';
  }
  return out;
}

// Works on bytes, so a character outside ASCII becomes one escape per UTF-8 byte: "é" gives
// "%C3%A9", and a space gives "%20", not "+".
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool HoldsBreakOrControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    int r = base::DecodeRune(s, i, n);
    i += n;
    // Covers the C0 controls, DEL, the C1 controls and the Unicode line and paragraph separators.
    // Decoding whole runes matters here, since bytes 0x80 to 0x9F also occur inside ordinary UTF-8
    // characters.
    if ((r >= 0 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) return true;
  }
  return false;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not expanded again and the loop ends. from must not be empty, as an empty needle would match
  // forever; the callers pass "{name}".
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The sub-object of body a value goes into.
jt::Object& Target(jt::Object& body, const std::string& under) {
  if (under.empty()) return body;
  // Indexing creates the member when it is absent, and anything there that is not an object is
  // replaced by an empty one. Later parameters with the same under find that object and add to it.
  jt::Value& v = body[under];
  if (!v.AsObject()) v = jt::Value{jt::Object{}};
  return *v.AsObject();
}

// Checks a list of objects against the fields the table gives for its items and builds each object
// anew. The first fault refuses the whole list, so nothing is placed in part.
base::Result<jt::Value> PlaceObjects(const Param& p, std::string_view raw) {
  auto v = jt::Read(raw);
  const jt::Array* list = v ? v->AsArray() : nullptr;
  if (!list) return FailParam(p.name + " must be a list");
  // An empty list fails for a required parameter but passes through as [] for an optional one. The
  // upper bound comes from the row's own max.
  if ((p.required && list->empty()) || static_cast<int>(list->size()) > p.max)
    return FailParam(p.name + " must be a short list");
  jt::Array out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    const jt::Object* o = e.AsObject();
    if (!o) return FailParam(p.name + " holds something that is not an object");
    for (const auto& member : *o) {
      const std::string& k = member.first;
      // Unknown keys are refused rather than dropped, so the caller learns of a misspelt one. The
      // key is caller text and goes through SafeID before it enters the message.
      bool known = std::any_of(p.item.begin(), p.item.end(), [&k](const Field& f) { return f.name == k; });
      if (!known) return FailParam(p.name + " holds an unknown key " + SafeID(k));
    }
    jt::Object rebuilt;
    for (const auto& f : p.item) {
      auto it = o->find(f.name);
      // A null field counts as absent: it is left out when optional and reported as missing when
      // required.
      if (it == o->end() || it->second.IsNull()) {
        if (f.required) return FailParam(p.name + " is missing " + f.name);
        continue;
      }
      const jt::Value& fv = it->second;
      std::string where = p.name + "." + f.name;
      switch (f.kind) {
        case Kind::kInt: {
          const auto* n = fv.AsNumber();
          if (!n || !WholeNumber(n->text)) return FailParam(where + " must be a whole number");
          // Writes the parsed value back instead of the caller's spelling, so "-0" goes out as 0.
          rebuilt[f.name] = jt::Value{jt::Number{std::to_string(*WholeNumber(n->text))}};
          break;
        }
        case Kind::kBool:
          if (!fv.AsBool()) return FailParam(where + " must be true or false");
          rebuilt[f.name] = fv;
          break;
        case Kind::kString:
          if (!fv.AsString() || !AcceptableText(*fv.AsString()))
            return FailParam(where + " must be acceptable text");
          rebuilt[f.name] = fv;
          break;
        default:
          // Items hold whole numbers, booleans and strings; a table entry with another field kind
          // ends here as soon as a caller supplies that field.
          return FailParam(where + " has a kind the table does not allow");
      }
    }
    out.push_back(jt::Value{std::move(rebuilt)});
  }
  return jt::Value{std::move(out)};
}

const RE2& NumberGrammar() {
  // The JSON number syntax, meant for a full match. The static is built once, on first use, and
  // shared by later calls.
  static const RE2 re("-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][-+]?[0-9]+)?");
  return re;
}

// A finite number in plain decimal without exponent, shortest form.
std::optional<std::string> PlainDecimal(std::string_view text) {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // An out-of-range result is let through here because underflow and overflow are told apart
  // below; text that is not fully consumed is refused at once.
  if (p != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; overflow is not finite.
    if (text.find_first_of("eE") == std::string_view::npos) return std::nullopt;
    // The sign of the exponent decides: "1e-400" leaves "-400" and gives "0", while "1e400" leaves
    // "400" and gives nothing.
    auto e = text.substr(text.find_first_of("eE") + 1);
    if (!e.empty() && e.front() == '-') return std::string("0");
    return std::nullopt;
  }
  // from_chars also reads words such as "inf" and "nan", which JSON cannot carry.
  if (!std::isfinite(d)) return std::nullopt;
  // Fixed notation can be long: the largest double has 309 digits before the point and the
  // smallest ones need about 330 characters, so 512 is enough. "2.5e3" comes out as "2500" and
  // "1e-7" as "0.0000001".
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::nullopt;
  return std::string(buf, r.ptr);
}

}  // namespace

std::string SafeID(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    // The length is tested before each rune, so a character is never split and the kept text may
    // pass 48 by up to three bytes. An id of exactly 48 ASCII bytes ends the loop first and gets
    // no dots; one of 49 is cut to 48 plus "...".
    if (out.size() >= 48) {
      out += "...";
      break;
    }
    std::size_t n = 0;
    int r = base::DecodeRune(id, i, n);
    if (r < 0 || r < 0x20 || r == 0x7F || r == 0xFFFD) {
      out += '?';
    } else {
      out.append(id.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  auto sorted = query;
  // The sort must be stable to keep the order of a repeated key's values: b=1, a=2, b=0 becomes
  // a=2&b=1&b=0.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += egress::QueryEscape(k);
    out += '=';
    out += egress::QueryEscape(v);
  }
  return out;
}

// Works in two passes: it first refuses any given name the row does not list, then walks the row's
// parameters in table order, checks each value by its kind and puts it where the table says. Every
// text is read as JSON, so a string must arrive with its quotes. The first fault ends the call,
// and no partly placed request is returned.
base::Result<Placed> Place(const Params& params, bool id_headers, const Route& row) {
  for (const auto& given : params) {
    const std::string& name = given.first;
    // A null value is skipped before the name is checked, so an unknown parameter set to null is
    // not an error.
    if (!Given(params, name)) continue;
    bool known =
        std::any_of(row.params.begin(), row.params.end(), [&name](const Param& p) { return p.name == name; });
    if (!known) return FailParam("unknown param " + SafeID(name));
  }
  Placed out;
  out.path = row.path;
  jt::Object body;
  bool has_body = false;
  for (const auto& p : row.params) {
    // Tested before asking whether the parameter was given, so a row with an unsuitable header
    // entry fails on every call and not just when a caller fills it in. Past this point a header
    // parameter is a string on a droplet row.
    if (p.in == Where::kHeader &&
        (p.kind != Kind::kString || !SentHeader(p.header) || row.host != Host::kDroplet))
      return FailParam("the route's header " + p.name + " is not one the daemon sends");
    // Null counts as not given, so a required parameter set to null is reported as missing.
    if (!Given(params, p.name)) {
      if (p.required) return FailParam("missing " + p.name);
      continue;
    }
    const std::string& raw = params.at(p.name);
    auto fault = [&](std::string_view what) { return FailParam(p.name + " " + std::string(what)); };
    auto place_body = [&](jt::Value v) {
      // A parameter "tz" with under "prefs" ends up as {"prefs":{"tz":...}}; with an empty under
      // it sits at the top level.
      Target(body, p.under)[p.name] = std::move(v);
      has_body = true;
    };
    switch (p.kind) {
      case Kind::kInt: {
        auto v = jt::Read(raw);
        const jt::Number* n = v ? v->AsNumber() : nullptr;
        // Holds the number read from inside a string. It is declared out here because n may point
        // into it and is used after the block below.
        std::optional<jt::Value> inner;
        if (!n && v && v->AsString()) {
          // A whole number may also come as text: "42" in quotes is read a second time and taken
          // as 42.
          inner = jt::Read(*v->AsString());
          if (inner) n = inner->AsNumber();
        }
        if (!n) return fault("must be a number");
        auto whole = WholeNumber(n->text);
        if (!whole) return fault("must be a whole number");
        std::string text = std::to_string(*whole);
        if (p.in == Where::kBody) {
          place_body(jt::Value{jt::Number{text}});
        } else if (p.in == Where::kPath) {
          ReplaceAll(out.path, "{" + p.name + "}", text);
        } else if (p.in == Where::kQuery) {
          out.query.emplace_back(p.name, text);
        }
        break;
      }
      case Kind::kNumber: {
        std::string t(base::TrimSpace(raw));
        // Unlike the whole-number kind, this one does not accept a number in quotes, and it says
        // so instead of giving the general message.
        if (!t.empty() && t.front() == '"') return fault("must be a number, not text");
        // The reader refuses a number past the float range; the grammar tells it from a non-number.
        auto v = jt::Read(t);
        if (!v && RE2::FullMatch(t, NumberGrammar())) return fault("must be a finite number");
        if (!v || !v->AsNumber()) return fault("must be a number");
        auto plain = PlainDecimal(v->AsNumber()->text);
        if (!plain) return fault("must be a finite number");
        // The place is tested after the value, so a caller's bad number is reported before a fault
        // in the table.
        if (p.in != Where::kBody) return fault("is a number the table puts outside the body");
        place_body(jt::Value{jt::Number{*plain}});
        break;
      }
      case Kind::kBool: {
        auto v = jt::Read(raw);
        if (!v || !v->AsBool()) return fault("must be true or false");
        if (p.in != Where::kBody) return fault("is a switch the table puts outside the body");
        place_body(*v);
        break;
      }
      case Kind::kString:
      case Kind::kUuid: {
        auto v = jt::Read(raw);
        const std::string* s = v ? v->AsString() : nullptr;
        if (!s) return fault("must be a string");
        if (p.kind == Kind::kUuid && !RE2::FullMatch(*s, UUIDPattern())) return fault("is not an id");
        // An optional string may be empty and is then still placed, except as a header, where it
        // is left out. If the row lists allowed words, the empty string must be among them.
        if (s->empty() && p.required) return fault("is empty");
        if (!p.one_of.empty() && std::find(p.one_of.begin(), p.one_of.end(), *s) == p.one_of.end())
          return fault("is not one of its words");
        if (!AcceptableText(*s)) return fault("is not acceptable text");
        switch (p.in) {
          case Where::kQuery:
            out.query.emplace_back(p.name, *s);
            break;
          case Where::kBody:
            place_body(jt::Value{*s});
            break;
          case Where::kPath:
            // URL handling resolves "." and ".." as path steps, so such a value would make the
            // path point at another resource than the row names.
            if (*s == "." || *s == "..") return fault("is not an id");
            ReplaceAll(out.path, "{" + p.name + "}", egress::PathEscape(*s));
            break;
          case Where::kHeader:
            // Without id headers the value travels in the query under the parameter's own name,
            // and the header rules below do not apply to it.
            if (!id_headers) {
              out.query.emplace_back(p.name, *s);
            } else {
              // A line break inside a header value would end that header early, so the value is
              // refused before it is added.
              if (HoldsBreakOrControl(*s)) return fault("holds a line break or a control character");
              if (s->empty()) break;
              out.headers.emplace_back(CanonicalHeader(p.header),
                                       p.header == kHeaderQuery ? PercentEncode(*s) : *s);
            }
            break;
        }
        break;
      }
      case Kind::kStatus: {
        auto v = jt::Read(raw);
        // The one accepted value is the string "read"; it goes into the body whatever place the
        // table gives.
        if (!v || !v->AsString() || *v->AsString() != "read") return fault("must be \"read\"");
        place_body(*v);
        break;
      }
      case Kind::kStrings: {
        auto v = jt::Read(raw);
        const jt::Array* a = v ? v->AsArray() : nullptr;
        if (!a || (p.required && a->empty()) || a->size() > 500)
          return fault("must be a short list of strings");
        // All elements are checked before any is placed, and one bad element refuses the list.
        for (const auto& e : *a) {
          if (!e.AsString()) return fault("must be a short list of strings");
          if (!AcceptableText(*e.AsString())) return fault("holds unacceptable text");
        }
        if (row.method == "GET") {
          // A GET row repeats the key: ["a","b"] for ids gives ids=a&ids=b, and an empty list adds
          // nothing. Other methods send the list in the body, where an empty one stays [].
          for (const auto& e : *a) out.query.emplace_back(p.name, *e.AsString());
        } else {
          place_body(*v);
        }
        break;
      }
      case Kind::kObjects: {
        if (p.in != Where::kBody) return fault("is a list the table puts outside the body");
        auto v = PlaceObjects(p, raw);
        if (!v) return base::Fail(v.error());
        place_body(std::move(*v));
        break;
      }
      case Kind::kRaw: {
        // The limit of 262,144 bytes applies to the raw text and is tested first, so a larger
        // value is never parsed.
        auto v = raw.size() <= 262'144 ? jt::Read(raw) : std::nullopt;
        if (!v) return fault("is not acceptable JSON");
        if (p.in != Where::kBody) return fault("is not a body param");
        place_body(std::move(*v));
        break;
      }
    }
  }
  // Catches a placeholder left over, for example because its parameter is optional and was not
  // given.
  if (out.path.find('{') != std::string::npos) return FailParam("the route's path is not filled");
  // The body stays an empty string when no parameter went into it, and Run then sends no
  // Content-Type. Writing the empty object regardless would turn that into "{}".
  if (has_body) out.body = jt::Write(jt::Value{std::move(body)});
  return out;
}

// ---- Proxy ----------------------------------------------------------------------------------------

Proxy::Proxy(Config config) : cfg_(std::move(config)), seen_(std::make_unique<SeenSets>()) {
  // Must come before the client is made below, which takes the time-out. Zero and negative values
  // both mean the default.
  if (cfg_.timeout.count() <= 0) cfg_.timeout = kDefaultTimeout;
  if (cfg_.max_body <= 0) cfg_.max_body = kDefaultMaxBody;
  cfg_.api_base = StripSlashes(cfg_.api_base);
  if (!cfg_.http) cfg_.http = egress::Client(cfg_.timeout);
}

// Defined here because the header only declares SeenSets, and the unique_ptr needs the complete
// type to delete it.
Proxy::~Proxy() = default;

std::shared_ptr<Proxy> Proxy::New(Config config) {
  // The constructor is private, which make_shared could not reach.
  return std::shared_ptr<Proxy>(new Proxy(std::move(config)));
}

void Proxy::Reset() { seen_->Reset(); }

SessionSnapshot Proxy::Snapshot() {
  if (cfg_.snapshot) {
    auto s = cfg_.snapshot();
    // Trimmed in both branches so that stray white space does not make the comparisons in Run see
    // a changed account.
    s.atom = std::string(base::TrimSpace(s.atom));
    return s;
  }
  SessionSnapshot s;
  if (cfg_.session) s.token = cfg_.session->Token();
  if (cfg_.self) s.atom = std::string(base::TrimSpace(cfg_.self()));
  return s;
}

void Proxy::Refused(std::string_view route, std::string_view why) {
  if (cfg_.log) cfg_.log->Info("restproxy", "refused", "route", route, "why", why);
}

// An id outside the public table is refused with the table's own reason if it has one, and
// otherwise as unknown. The id is caller text and passes through SafeID before it is logged or
// returned.
base::Result<std::string> Proxy::Call(const base::Context& ctx, std::string_view id, std::string_view method,
                                      const Params& params) {
  const Route* row = FindPublic(id);
  if (row) {
    // Before the method: a row this build cannot send has none to compare.
    if (!row->known) return Untold(*row);
    if (!method.empty() && !EqualFold(method, row->method)) {
      Refused(row->id, "method");
      return Fail("route_not_allowed", "route " + row->id + " does not take that method");
    }
    return Run(ctx, params, *row);
  }
  std::string why = "not in the table";
  if (auto reason = RefusedReason(id)) why = "refused: " + std::string(*reason);
  std::string safe = SafeID(id);
  Refused(safe, why);
  return Fail("route_not_allowed", "route " + safe + " " + why);
}

tl::unexpected<base::Error> Proxy::Untold(const Route& row) {
  Refused(row.id, "not known to this build");
  return Fail("not_available_yet", "this route is not known to this build");
}

// A public id is turned away so that public rows are run through Call, where the method is
// compared.
base::Result<std::string> Proxy::CallRow(const base::Context& ctx, const Params& params, const Route& row) {
  if (FindPublic(row.id))
    return Fail("route_not_allowed", "route " + SafeID(row.id) + " is in the public table");
  return Run(ctx, params, row);
}

namespace {

struct Answer {
  std::string body;
  int status = 0;
  std::optional<std::string> avatar_id;  // picture rows: the answer's X-Avatar-Id
};

// The outcome of one failed exchange, as the caller's own cancellation or a mapped Error.
tl::unexpected<base::Error> TransportFailure(const base::Context& caller, const base::Context& attempt,
                                             const base::Error& err) {
  // Comes first because attempt is made from the caller's context, so a cancelled caller could
  // otherwise be reported as a time-out. A caller's expired deadline is not returned unchanged but
  // becomes server_unavailable below.
  if (auto e = caller.Err(); e && e->Is(base::kErrCanceled)) return tl::unexpected<base::Error>(*e);
  if (attempt.Err() || err.Is(base::kErrDeadlineExceeded) || err.Is(egress::kErrTimeout))
    return Fail("server_unavailable", "timed out", 0, true);
  return Fail("offline", "could not reach the server", 0, true);
}

std::optional<std::int64_t> RetryAfter(const egress::Response& res) {
  auto h = res.Header("Retry-After");
  if (!h) return std::nullopt;
  std::string t(base::TrimSpace(*h));
  auto n = WholeNumber(t);
  // Accepts whole seconds below one day: "120" gives 120000 ms, while "86400" gives nothing. The
  // date form of the header is not a whole number and is dropped as well.
  if (!n || *n < 0 || *n >= 86400 || t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  return *n * 1000;
}

}  // namespace

// The numbered steps keep their order because later ones rest on earlier ones: parameters are
// pinned before the guards see them, and guarded before they are placed. The row's host, class and
// flags decide which steps apply.
base::Result<std::string> Proxy::Run(const base::Context& ctx, const Params& in, const Route& row) {
  const std::string& id = row.id;
  // 0. A row whose shape this build does not know is never guessed at.
  if (!row.known) return Untold(row);
  // 1. The link.
  if (row.cls == Class::kA && !(cfg_.secure && cfg_.secure())) {
    // A class kA row is refused unless the secure hook is set and says yes; a missing hook counts
    // as a plain link.
    Refused(id, "plain link");
    return Fail("needs_secure_link", "route " + id + " needs the encrypted link");
  }
  // 2-3. The atom, own parameters and the pair.
  const std::string atom = Snapshot().atom;
  const bool has_self = cfg_.snapshot || cfg_.self;
  // A copy, since pinning may change the parameters and the caller's map is const. The guards and
  // Place work on this copy, not on in.
  Params params = in;
  if (auto r = PinOwn(params, atom, has_self, row)) {
    if (!r->why.empty()) Refused(id, r->why);
    return Fail(std::move(r->error));
  }
  // 4. Rows of the user's own droplet.
  if (row.droplet_only && cfg_.cloud && cfg_.cloud()) {
    Refused(id, "the shared cloud Companion");
    return Fail("no_companion", "route " + id + " lives only on your own droplet");
  }
  // 5. Guards.
  if (auto r = CheckGuards(params, atom, has_self, row, cfg_.guards, *seen_)) {
    Refused(id, r->why);
    return Fail(std::move(r->error));
  }
  // 6. Placing.
  const bool id_headers = cfg_.id_headers && cfg_.id_headers();
  auto placed = Place(params, id_headers, row);
  if (!placed) return base::Fail(placed.error());
  // 7-8. The base address.
  std::string base =
      row.host == Host::kApi ? cfg_.api_base : StripSlashes(cfg_.droplet_base ? cfg_.droplet_base() : "");
  if (base.empty()) return Fail("no_companion", "no Companion address");
  if (row.cls == Class::kA) {
    if (StartsWithFold(base, "wss://")) base = "https://" + base.substr(6);
    if (!StartsWithFold(base, "https://")) {
      Refused(id, "address is not https");
      return Fail("needs_secure_link", "route " + id + " needs an https address");
    }
  }
  // 9-10. The session, and the same account as at the start.
  const SessionSnapshot again = Snapshot();
  // The session object is needed even when the snapshot hook supplies the token, because a 401
  // calls Refresh on it.
  if (!cfg_.session || again.token.empty()) return Fail("not_signed_in", "signed out");
  // The parameters were pinned and guarded for the first atom; sending them with another account's
  // token would mix the two.
  if (again.atom != atom) {
    Refused(id, "the atom changed");
    return Fail("forbidden", "the session changed; ask again");
  }
  // The path is appended to the base as plain text, so the base may not carry a user, query or
  // fragment. The search for "#" also catches an empty fragment, which the parsed field does not
  // show.
  auto base_url = egress::ParseUrl(base);
  if (!base_url || base_url->host.empty() || !base_url->userinfo.empty() || base_url->has_query ||
      !base_url->fragment.empty() || base.find('#') != std::string::npos)
    return Fail("internal", "bad base address");
  std::string url = base + placed->path;
  auto full = egress::ParseUrl(url);
  if (!full || full->scheme != base_url->scheme || full->host != base_url->host || !full->userinfo.empty())
    return Fail("internal", "bad base address");
  // Added after the address checks; keys and values are escaped in EncodeQuery.
  if (!placed->query.empty()) url += "?" + EncodeQuery(placed->query);

  // 11. Send, allowing one refresh.
  const auto started = std::chrono::steady_clock::now();
  // Makes at most two passes: a second one follows a 401 and a successful refresh, and every other
  // outcome returns.
  auto send = [&]() -> base::Result<Answer> {
    for (bool first = true;; first = false) {
      // Read anew in each pass, so the second one uses the refreshed token, and a change of
      // account in between stops the call.
      auto snap = Snapshot();
      if (snap.atom != atom) return Fail("forbidden", "the session changed; ask again");
      // Each pass gets its own time-out, and a refresh shares the one of the pass that got the
      // 401. A call can therefore last up to about twice the configured time.
      auto attempt = base::Context::WithTimeout(ctx, cfg_.timeout);
      egress::Request req;
      req.method = row.method;
      req.url = url;
      req.body = placed->body;
      if (snap.token.empty()) return Fail("not_signed_in", "signed out");
      // Copied rather than moved, because a second pass needs the placed headers again.
      req.headers = placed->headers;
      req.headers.emplace_back("Authorization", "Bearer " + snap.token);
      req.headers.emplace_back("Accept", row.picture ? "image/jpeg, image/png" : "application/json");
      if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
      req.max_body = static_cast<std::size_t>(cfg_.max_body);
      auto res = cfg_.http->Do(attempt, req);
      // A chain of redirects that never leaves the base is a redirect no more followed: the caller
      // hears of the redirect, not of an unreachable server it may try again.
      if (!res && res.error().Is(egress::kErrTooManyRedirects)) {
        const auto* stop = res.error().As<egress::RedirectStop>();
        return Fail("internal", "unexpected redirect", stop ? stop->status : 0);
      }
      if (!res) return TransportFailure(ctx, attempt, res.error());
      // The body may break off after the status has arrived; that is treated like a failed
      // connection, whatever the status was.
      if (res->body_error) return TransportFailure(ctx, attempt, *res->body_error);
      const int st = res->status;
      // Tested before the status, so a cut answer is never parsed, and an oversized 500 is
      // reported as too_large and not as retryable.
      if (res->truncated) return Fail("too_large", "answer over the cap", st);
      if (st >= 200 && st <= 299) {
        Answer a;
        a.body = std::move(res->body);
        a.status = st;
        if (row.picture) a.avatar_id = res->Header("X-Avatar-Id");
        return a;
      }
      if (st == 401) {
        // A second 401 means the fresh token was refused too; returning here keeps the loop from
        // refreshing without end.
        if (!first) return Fail("session_expired", "refused after one refresh", 401);
        auto r = cfg_.session->Refresh(attempt);
        if (!r) {
          const auto& e = r.error();
          // A sign-out during the refresh is not an expiry, so the expiry hook is not called for
          // it.
          if (e.Is(kErrRefreshSignedOut)) return Fail("not_signed_in", "signed out", 401);
          if (e.Is(kErrRefreshExpired)) {
            if (cfg_.on_session_expired) cfg_.on_session_expired();
            return Fail("session_expired", "session ended", 401);
          }
          // The same order as in TransportFailure: the caller's cancellation first, then the
          // time-out, then the unreachable server.
          if (auto ce = ctx.Err(); ce && ce->Is(base::kErrCanceled)) return tl::unexpected<base::Error>(*ce);
          if (attempt.Err() || e.Is(base::kErrDeadlineExceeded))
            return Fail("server_unavailable", "refresh timed out", 401, true);
          return Fail("offline", "refresh could not reach the server", 401, true);
        }
        continue;
      }
      auto cut = [&] { return res->body.substr(0, std::min(res->body.size(), kRefusalBodyCap)); };
      if (st == 403) {
        // The marker counts on API rows alone; a droplet answer with the same text is an ordinary
        // refusal.
        if (row.host == Host::kApi && res->body.find("device_removed") != std::string::npos) {
          if (cfg_.on_device_removed) cfg_.on_device_removed();
          return Fail("session_expired", "this device was removed", 403);
        }
        return Fail("forbidden", "refused", 403);
      }
      if (st == 404) {
        Error e{"not_found", "not found", false, std::nullopt, 404, cut()};
        return Fail(std::move(e));
      }
      if (st == 429) {
        Error e{"quota_exhausted", "rate limited", true, RetryAfter(*res), 429, {}};
        return Fail(std::move(e));
      }
      if (st >= 500) return Fail("server_unavailable", "server error", st, true);
      if (st >= 300 && st <= 399) return Fail("internal", "unexpected redirect", st);
      // Takes what is left, such as 400, 409 or 422, and keeps the start of the server's answer in
      // the record.
      Error e{"bad_request", "request refused", false, std::nullopt, st, cut()};
      return Fail(std::move(e));
    }
  };
  auto got = send();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();

  // 12-15. The outcome.
  if (got && Snapshot().atom != atom) {
    Refused(id, "the atom changed before the answer");
    return Fail("forbidden", "the session changed; ask again");
  }
  if (!got) {
    // May be null, since a cancelled call passes the caller's error on without an Error record;
    // the log line below then says "error".
    const Error* e = AsError(got.error());
    // A row with an older_server text answers a 404 with that text as a success, and the filter,
    // learning and walk are skipped for it.
    if (e && e->status == 404 && e->reason == "not_found" && !row.older_server.empty()) {
      if (cfg_.log) cfg_.log->Info("restproxy", "older server", "route", id, "status", 404, "ms", ms);
      return row.older_server;
    }
    if (cfg_.log)
      cfg_.log->Info("restproxy", "failed", "route", id, "reason", e ? e->reason : "error", "ms", ms);
    return base::Fail(got.error());
  }
  if (cfg_.log) cfg_.log->Info("restproxy", "ok", "route", id, "status", got->status, "ms", ms);

  // 16. Pictures.
  if (row.picture) {
    if (!cfg_.picture) return Fail("internal", "no picture reader");
    auto pic = cfg_.picture(got->body);
    // The type and size come from the picture reader, not from the server's headers, and all of
    // them must hold before anything is returned.
    if (!pic || (pic->mime != "image/jpeg" && pic->mime != "image/png") || pic->data.empty() ||
        pic->width <= 0 || pic->height <= 0)
      return Fail("internal", "answer is not a picture");
    nlohmann::json j = {{"mime", pic->mime},
                        {"data", base::Base64StdEncode(pic->data)},
                        {"width", pic->width},
                        {"height", pic->height}};
    if (got->avatar_id && RE2::FullMatch(*got->avatar_id, AvatarIDPattern()))
      j["avatar_id"] = *got->avatar_id;
    // dump throws on a string that is not valid UTF-8; the picture bytes themselves are Base64 by
    // now, so they cannot cause that.
    try {
      return j.dump();
    } catch (...) {
      return Fail("internal", "picture");
    }
  }
  // 17. An empty answer.
  std::string answer = std::move(got->body);
  // Must come before any parsing, as blank text is not JSON and would fail the checks below. Such
  // an answer skips the filter and the walk.
  if (base::TrimSpace(answer).empty()) return std::string("{}");
  // 18. Learning, on the raw answer. An unfiltered answer is read once, for learning and as the
  // check of step 19.
  const bool learns = !row.learn.empty() && !atom.empty() && Snapshot().atom == atom;
  std::optional<jt::Value> tree;
  // With a filter the tree serves learning alone. If the text cannot be read, nothing is learned,
  // and the filter decides whether the call fails.
  if (learns || row.filter == Filter::kNone) tree = jt::Read(answer);
  if (learns && tree) {
    // Learned from the answer as it came, before the filter can remove anything, and stored under
    // the atom the call began with.
    for (const auto& [set, learned] : Harvest(*tree, row)) seen_->Add(atom, set, learned);
  }
  // 19. The filter, or a check that the answer is JSON at all.
  if (row.filter != Filter::kNone) {
    // The filter works on the text, not on the tree; if it fails, the call fails rather than
    // returning the unfiltered answer.
    auto f = ApplyFilter(row.filter, answer);
    if (!f) return Fail("internal", "answer is not readable JSON");
    answer = std::move(*f);
  } else if (!tree) {
    return Fail("internal", "answer is not JSON");
  }
  // The tree is no longer needed, so its memory is released before the walk handles the answer
  // again.
  tree.reset();
  // 20. The picture walk.
  if (cfg_.walk && WalkedRow(id)) {
    // The walk gets the filtered text and its result replaces the answer; a failed walk fails the
    // call.
    auto w = cfg_.walk(answer);
    if (!w) return Fail("internal", "answer is not readable JSON");
    answer = std::move(*w);
  }
  return answer;
}

}  // namespace quiv::restproxy
