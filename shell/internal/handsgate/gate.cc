/*
 * Screens the JSON lines the front end sends and attaches a witness of a physical press where a
 * method calls for one. Gate::Outgoing splits a line into raw members, refuses what the front end
 * may not send, removes a witness it brought along, and asks the book for a press. What goes out
 * is written anew from the checked members, so the receiver sees the values that were checked. The
 * gate itself keeps only its configuration; presses are spent in the book.
 */
#include "internal/handsgate/gate.h"

#include <map>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/nodelink/link.h"
#include "pkg/nodeapi/json_text.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::handsgate {

namespace {

using namespace std::chrono_literals;
namespace m = nodeapi::method;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJson(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Past one string token starting at p (which is '"'); the text is known to be valid JSON.
const char* SkipString(const char* p, const char* end) {
  // A backslash takes the next character with it, so an escaped quote does not end the token.
  ++p;
  while (p < end && *p != '"') p += (*p == '\\') ? 2 : 1;
  return p < end ? p + 1 : end;
}

// Past one value of valid JSON starting at p.
const char* SkipValue(const char* p, const char* end) {
  if (*p == '"') return SkipString(p, end);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        ++p;
        if (--depth == 0) return p;
        continue;
      }
      ++p;
    }
    return end;
  }
  while (p < end && *p != ',' && *p != '}' && *p != ']' && !IsSpace(*p)) ++p;
  return p;
}

struct Member {
  std::string name;
  std::string_view raw;
};

// A JSON object whose member values stay raw; nullopt when the text is not exactly one object.
std::optional<std::vector<Member>> ReadObject(std::string_view text) {
  text = TrimJson(text);
  // The full syntax check has to come first: the scanning below steps over quotes, colons and
  // commas without testing them. Repeated names are all returned, in order.
  if (text.empty() || text.front() != '{' || !nodeapi::IsJsonValue(text)) return std::nullopt;
  std::vector<Member> out;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size();
  auto skip = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  for (;;) {
    skip();
    if (p >= end || *p == '}') break;
    if (*p == ',') {
      ++p;
      continue;
    }
    const char* k = p;
    p = SkipString(p, end);
    auto name = nodeapi::DecodeJsonString(std::string_view(k, static_cast<size_t>(p - k)));
    if (!name) return std::nullopt;
    skip();
    ++p;  // ':'
    skip();
    const char* v = p;
    p = SkipValue(p, end);
    out.push_back({std::move(*name), std::string_view(v, static_cast<size_t>(p - v))});
  }
  return out;
}

std::string Compact(std::string_view raw) {
  std::string out;
  (void)nodeapi::AppendCompactJson(out, raw);
  return out;
}

// The text of a raw member, "" when it is not a JSON text.
std::string TextOf(std::string_view raw) {
  raw = TrimJson(raw);
  if (raw.empty() || raw.front() != '"') return "";
  auto s = nodeapi::DecodeJsonString(raw);
  return s ? *s : "";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether an id is the front end's to use: a text not beginning with "sh-", or a number.
bool FaceId(std::string_view raw) {
  raw = TrimJson(raw);
  if (raw.empty()) return false;
  if (raw.front() == '"') {
    auto s = nodeapi::DecodeJsonString(raw);
    return s && !s->starts_with("sh-");
  }
  // In valid JSON a leading minus or digit means a number; null, true, false, lists and objects
  // are refused as ids.
  return raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9');
}

using Sorted = std::map<std::string, std::string>;  // name -> compact raw value

// Values go in as they are, so they must already be JSON. The map fixes the key order: id,
// jsonrpc, method, params.
std::string Write(const Sorted& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out.push_back(',');
    nodeapi::AppendJsonString(out, k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

std::string SubjectOf(const Sorted& params, std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t dot = name.find('.', from);
    parts.push_back(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // A name such as a.0.b means field b of the first element of list a; other names, dotted or not,
  // are looked up whole.
  if (parts.size() == 3 && parts[1] == "0") {
    auto it = params.find(std::string(parts[0]));
    if (it == params.end()) return "";
    std::string_view list = TrimJson(it->second);
    if (list.empty() || list.front() != '[') return "";
    const char* p = list.data() + 1;
    const char* end = list.data() + list.size();
    while (p < end && IsSpace(*p)) ++p;
    if (p >= end || *p == ']') return "";
    const char* first = p;
    p = SkipValue(p, end);
    auto obj = ReadObject(std::string_view(first, static_cast<size_t>(p - first)));
    if (!obj) return "";
    std::string found;
    for (auto& mem : *obj) {
      if (mem.name == parts[2]) found = TextOf(mem.raw);
    }
    return found;
  }
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : TextOf(it->second);
}

Verdict Forward(std::string line) {
  Verdict v;
  // A line of exactly kMaxFrame bytes is refused too. The forward text then stays empty, which
  // Outgoing relies on to tell that no witness went out.
  if (line.size() >= nodelink::kMaxFrame) {
    v.error = nodelink::kErrFrameTooLarge;
    return v;
  }
  v.forward = std::move(line);
  return v;
}

}  // namespace

std::span<const WitnessedCall> WitnessedCalls() { return nodeapi::WitnessedCalls(); }

const WitnessedCall* WitnessedCallFor(std::string_view method) { return nodeapi::FindWitnessedCall(method); }

const std::set<std::string, std::less<>>& ShellOnlyCalls() {
  static const std::set<std::string, std::less<>> calls = {
      std::string(m::KeyPasskeyUnlock::kName),  std::string(m::HandsGrant::kName),
      std::string(m::TalkCaptureStatus::kName), std::string(m::TalkCaptureChunk::kName),
      std::string(m::WakeReport::kName),        std::string(m::WakeDetected::kName),
      std::string(m::WakeSpeechEnd::kName),     std::string(m::WakePhraseRejected::kName),
      std::string(m::CallGroupKeys::kName),
  };
  return calls;
}

std::string RefusalReply(std::string_view raw_id) {
  raw_id = TrimJson(raw_id);
  // A line without an id is a notification, which gets no answer in JSON-RPC. Otherwise the id is
  // echoed as raw JSON, so 7 stays a number and "7" a text.
  if (raw_id.empty()) return "";
  return R"({"error":{"code":-32000,"message":"peer_not_trusted","data":{"reason":"peer_not_trusted",)"
         R"("message":"refused by the shell","retryable":false}},"id":)" +
         Compact(raw_id) + R"(,"jsonrpc":"2.0"})";
}

std::string WitnessJson(const nodewitness::Witness& w) {
  std::string out = "{";
  auto text = [&](std::string_view k, std::string_view v) {
    if (out.size() > 1) out.push_back(',');
    nodeapi::AppendJsonString(out, k);
    out.push_back(':');
    nodeapi::AppendJsonString(out, v);
  };
  text("witness_id", w.witness_id);
  text("for_call", w.for_call);
  text("subject_id", w.subject_id);
  text("kind", w.kind);
  out += R"(,"held_ms":)" + std::to_string(w.held_ms);
  out += std::string(R"(,"held":)") + (w.held ? "true" : "false");
  text("at", w.at);
  text("mac", w.mac);
  out.push_back('}');
  return out;
}

Gate::Gate(Config c) : c_(std::move(c)) {
  if (!c_.now) c_.now = [] { return base::Time::clock::now(); };
  if (c_.wait.count() <= 0) c_.wait = 250ms;
  // A retry of zero would keep TakeWithRetry's count from ever reaching the wait, so non-positive
  // values get the defaults.
  if (c_.retry.count() <= 0) c_.retry = 10ms;
  if (!c_.sleep) c_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void Gate::Log(const std::string& s) const {
  if (c_.logf) c_.logf(s);
}

std::optional<Gesture> Gate::TakeWithRetry(std::string_view method, std::string_view subject) const {
  // A press whose native release arrives a little after the front end's click handler sent the
  // line is still found. The wait is counted in pauses so a test's pause function moves time.
  std::chrono::milliseconds waited{0};
  for (;;) {
    if (auto g = c_.book->Take(method, subject)) return g;
    // Tested after a Take, so the book gets a last look once the time is up: 250 ms in steps of 10
    // makes 26 looks. The calling thread is held up meanwhile.
    if (waited >= c_.wait) return std::nullopt;
    c_.sleep(c_.retry);
    waited += c_.retry;
  }
}

// An empty verdict drops the line without an answer, a reply refuses it, and a forward text passes
// it on. A missing press is not a refusal here: the line goes on without a witness.
Verdict Gate::Outgoing(std::string_view line) const {
  auto members = ReadObject(line);
  if (!members) return {};
  for (const auto& mem : *members) {
    if (mem.name == "id" || mem.name == "method" || mem.name == "params" || mem.name == "jsonrpc") continue;
    Log(fmt::format("handsgate: dropped a face line with the key {}", base::Quote(mem.name)));
    // The id is matched in any case because the odd key may be the id itself: {"ID":7} is refused
    // with id 7.
    for (const auto& idm : *members) {
      if (EqualFold(idm.name, "id")) return {.reply = RefusalReply(idm.raw)};
    }
    return {};
  }
  Sorted top;
  // Repeated names collapse to the last one, so a line with two methods is checked and forwarded
  // as the same single method.
  for (const auto& mem : *members) top[mem.name] = Compact(mem.raw);
  auto id = top.find("id");
  if (id != top.end() && !FaceId(id->second)) {
    Log("handsgate: dropped a face line whose id is not the face's to use");
    return {.reply = RefusalReply(id->second)};
  }
  std::string method = top.contains("method") ? TextOf(top["method"]) : "";
  if (ShellOnlyCalls().contains(method)) {
    Log(fmt::format("handsgate: dropped a face line for the shell-only call {}", method));
    return {.reply = id == top.end() ? "" : RefusalReply(id->second)};
  }
  std::optional<Sorted> params;
  // Reads top and params at the time of the call, so top["params"] must be rewritten before this
  // is used.
  auto forward = [&] {
    Verdict v = Forward(Write(top));
    v.method = method;
    if (auto m = top.find("method"); m != top.end()) {
      std::string_view raw = TrimJson(m->second);
      v.method_not_text = raw.empty() || raw.front() != '"';
    }
    if (id != top.end()) v.id = id->second;
    v.params = params;
    return v;
  };
  if (auto p = top.find("params"); p != top.end()) {
    std::string_view raw = TrimJson(p->second);
    if (!raw.empty() && raw != "null") {
      auto obj = ReadObject(raw);
      // Params that are a list or a plain value go on without a witness; they have no named field
      // to read a subject from or to put one in.
      if (!obj) return forward();
      params.emplace();
      for (auto& mem : *obj) (*params)[mem.name] = Compact(mem.raw);
    }
  }
  if (params) {
    // Done before the table lookup, so that methods needing no witness lose it too, whatever its
    // case. One minted below is then the only one among the params.
    std::erase_if(*params, [](const auto& kv) { return EqualFold(kv.first, "witness"); });
    top["params"] = Write(*params);
  }
  const WitnessedCall* row = WitnessedCallFor(method);
  if (!row || !params) return forward();
  std::string subject = !row->subject.empty()    ? SubjectOf(*params, row->subject)
                        : !row->constant.empty() ? std::string(row->constant)
                                                 : std::string("resume");
  std::string digest;
  if (!row->digest.empty()) {
    auto d = params->find(std::string(row->digest));
    if (d != params->end()) digest = TextOf(d->second);
  }
  // Arm refuses empty subjects, so no target could match; leaving here saves the full retry wait.
  if (subject.empty()) return forward();
  auto g = TakeWithRetry(method, subject);
  if (!g) return forward();
  auto key =
      c_.key ? c_.key() : base::Result<std::string>(tl::unexpect, base::Error("handsgate: no key source"));
  if (!key) {
    Log(fmt::format("handsgate: no witness key: {}", key.error().Text()));
    return forward();
  }
  auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(g->held).count();
  auto w = nodewitness::Mint(*key, method, subject, g->shortcut ? "shortcut" : "hold",
                             g->shortcut ? 0 : held_ms, digest, c_.now());
  (*params)["witness"] = WitnessJson(w);
  top["params"] = Write(*params);
  Verdict v = forward();
  // The witness lengthens the line and can push it to the frame limit; Forward then returns no
  // text, and the line does not count as witnessed.
  v.witnessed = !v.forward.empty();
  return v;
}

Gate::KeyFunc TokenFileKey(std::string path) {
  // The file is read at each call, so a changed token takes effect without a new Gate.
  return [path = std::move(path)]() -> base::Result<std::string> {
    auto token = base::ReadFile(path, 1 << 16);
    if (!token) return base::Fail(token.error().Wrap("handsgate: token"));
    auto key = nodewitness::Key(*token);
    std::fill(token->begin(), token->end(), '\0');
    return key;
  };
}

base::Result<nodewitness::Witness> Gate::GrantWitness(std::string_view path, std::string_view mode,
                                                      bool search, bool repo) const {
  if (!c_.key) return base::Fail("handsgate: no key source");
  auto key = c_.key();
  if (!key) return base::Fail(key.error());
  // The book is not asked, so whether to grant must be settled before this call. The front end
  // cannot send this method itself, as ShellOnlyCalls lists it.
  return nodewitness::Mint(*key, m::HandsGrant::kName, nodewitness::GrantSubject(path, mode, search, repo),
                           "dialog", 0, "", c_.now());
}

}  // namespace quiv::handsgate
