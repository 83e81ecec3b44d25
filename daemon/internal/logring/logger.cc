#include "internal/logring/logger.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quiv::logring {

int Rank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warn") return 2;
  return 3;
}

std::string ToText(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>()
                       : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Magnitude as unsigned so the most negative span does not overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    uint64_t whole = v / unit, rest = v % unit;
    std::string out = std::to_string(whole);
    if (rest) {
      std::string digits = std::to_string(rest);
      size_t width = std::to_string(unit).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.' + digits;
    }
    return out + suffix;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 1000, "µs");
  } else if (u < 1000000000) {
    out = frac(u, 1000000, "ms");
  } else {
    uint64_t h = u / 3600000000000ull, rest = u % 3600000000000ull;
    uint64_t m = rest / 60000000000ull;
    rest %= 60000000000ull;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += frac(rest, 1000000000, "s");
  }
  return neg ? "-" + out : out;
}

namespace {

constexpr std::array<std::string_view, 51> kSensitiveKeys = {
    "text",     "body",          "transcript",   "draft",         "message",
    "reply",    "reply_text",    "user_text",    "prompt",        "subject",
    "audio",    "content",       "jwt",          "token",         "authorization",
    "password", "secret",        "accesstoken",  "access_token",  "id_token",
    "idtoken",  "refresh_token", "refreshtoken", "socket_token",  "sockettoken",
    "otp",      "code",          "passcode",     "code_verifier", "codeverifier",
    "verifier", "client_secret", "clientsecret", "session_info",  "sessioninfo",
    "postbody", "post_body",     "api_key",      "apikey",        "key",
    "email",    "to_email",      "phone",        "phone_number",  "contact_jid",
    "cc",       "snippet",       "preview",      "final",         "segment",
    "words"};

struct SortedKeys {
  std::array<std::string_view, kSensitiveKeys.size()> keys = kSensitiveKeys;
  SortedKeys() { std::sort(keys.begin(), keys.end()); }
};

const SortedKeys& Keys() {
  static const SortedKeys k;
  return k;
}

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

struct Scrubber {
  std::vector<Pattern> patterns;
  // Any of the patterns, in one pass: most lines hold nothing to scrub, and when none of the patterns
  // matches the text no step changes it, so the steps can be skipped.
  std::unique_ptr<RE2> any;
};

std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(true);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) std::abort();  // a fixed pattern of ours: a fault of the build, not of input
  return re;
}

// The scrub patterns, compiled once, in the order they run.
const Scrubber& Patterns() {
  static const Scrubber* scrubber = [] {
    const std::string json_names =
        "token|socket_token|sockettoken|access_token|accesstoken|id_token|idtoken|refresh_token|refreshtoken|"
        "api_key|apikey|client_secret|clientsecret|password|passcode|otp|code|code_verifier|codeverifier|"
        "session_info|sessioninfo|post_body|postbody|authorization|jwt|body|message|text|transcript|draft|"
        "subject|reply|reply_text|user_text|content|prompt|audio|snippet|preview|email|to_email|phone|"
        "phone_number|contact_jid|cc";
    const std::string param_names =
        "token|socket_token|sockettoken|access_token|accesstoken|id_token|idtoken|refresh_token|refreshtoken|"
        "key|api_key|apikey|secret|client_secret|clientsecret|password|passcode|otp|code|code_verifier|"
        "codeverifier|verifier|session_info|sessioninfo|post_body|postbody|authorization";
    auto* sc = new Scrubber();
    auto* p = &sc->patterns;
    // JWT-looking strings.
    p->push_back({Compile(R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]*)"), "[redacted]"});
    // JSON string members with sensitive names: the name and colon stay. An escape takes any
    // character after the backslash, a line feed too, since error texts may span lines.
    p->push_back({Compile(R"re((?is)("(?:)re" + json_names + R"re()"\s*:\s*)"(?:[^"\\]|\\.)*")re"),
                  R"(\1"[redacted]")"});
    // Google installed-app authorization codes and OAuth client secrets.
    p->push_back({Compile(R"(\b4/[A-Za-z0-9_-]{20,}|GOCSPX-[A-Za-z0-9_-]+)"), "[redacted]"});
    // Authorization header values: the scheme stays as written.
    p->push_back({Compile(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})"), R"(\1 [redacted])"});
    // Query and form parameters.
    p->push_back(
        {Compile(R"((?i)(^|[?&;\s,{(])()" + param_names + R"()=[^&\s"',})]+)"), R"(\1\2=[redacted])"});
    // One-time codes in words: the word and separator stay.
    p->push_back(
        {Compile(R"((?i)\b(otp|passcode|code)\b(\s*(?:is|was|=|:)?\s*)\d{4,8}\b)"), R"(\1\2[redacted])"});
    // Long token-like runs.
    p->push_back({Compile(R"([A-Za-z0-9_-]{40,})"), "[redacted]"});
    std::string any;
    for (const auto& pat : *p) {
      if (!any.empty()) any += '|';
      any += "(?:" + pat.re->pattern() + ")";
    }
    sc->any = Compile(any);
    return sc;
  }();
  return *scrubber;
}

// Forces compilation at start-up so the first log line pays nothing.
[[maybe_unused]] const bool kCompiled = (Patterns(), Keys(), true);

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  if (key.size() > 32) return false;
  char buf[32];
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, key.size());
  const auto& k = Keys().keys;
  return std::binary_search(k.begin(), k.end(), lower);
}

std::string RenderLine(std::string_view msg, std::span<const std::string> kv) {
  std::string text(msg);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    text += ' ';
    text += kv[i];
    text += '=';
    text += IsSensitiveKey(kv[i]) ? std::string_view("[redacted]") : std::string_view(kv[i + 1]);
  }
  // Every control character, not only line breaks: values from outside (client names, paths) must
  // not forge lines or drive a terminal. Invalid UTF-8 is repaired on the way. Printable ASCII, the
  // common case, needs neither.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return base::ReplaceControl(text, " ");
  }
  return text;
}

std::string ScrubPatterns(std::string_view text) {
  std::string out(text);
  const Scrubber& sc = Patterns();
  if (!RE2::PartialMatch(out, *sc.any)) return out;
  for (const auto& p : sc.patterns) RE2::GlobalReplace(&out, *p.re, p.rewrite);
  return out;
}

std::string ScrubWith(std::string_view text, std::span<const std::string> secrets) {
  constexpr std::string_view kRedacted = "[redacted]";
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return ScrubPatterns(out);
}

namespace {

class DiscardLogger : public Logger {
 public:
  bool Enabled(std::string_view) const override { return false; }
  void LogKV(std::string_view, std::string_view, std::string_view, std::span<const std::string>) override {}
  void AddSecret(std::string_view) override {}
  void DropSecret(std::string_view) override {}
  std::string Scrub(std::string_view text) const override { return ScrubPatterns(text); }
};

}  // namespace

std::shared_ptr<Logger> Discard() {
  static const std::shared_ptr<Logger>* d = new std::shared_ptr<Logger>(std::make_shared<DiscardLogger>());
  return *d;
}

}  // namespace quiv::logring
