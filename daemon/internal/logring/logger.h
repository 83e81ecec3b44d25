// The daemon's one logger. Every package logs through a Logger: a level word ("debug", "info", "warn",
// "error"), a component name, a message and alternating key-value pairs of any printable type:
//
//   log->Info("rpc", "client connected", "kind", kind, "pid", pid);
//
// A line below the minimum level is dropped before any text is built. A line that is taken has the
// values of sensitive keys (text, token, email, ...) printed as "[redacted]", every control character
// replaced with a space, registered secrets and token-like strings scrubbed, and then goes to the ring
// read by diag.logs.tail and to the writer (standard error in the daemon). Logging never fails.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace quiv::logring {

// The rank of a level word: debug 0, info 1, warn 2, error 3; any other word ranks as error.
int Rank(std::string_view level);

// Printing of key-value values in their plain form: strings unchanged, numbers in decimal, errors as
// their text, times in RFC 3339, JSON compact, vectors as "[a b]", anything else through fmt. A type
// of another package prints through its own ToText overload beside the type (found by argument-
// dependent lookup) or its fmt formatter.
std::string ToText(const nlohmann::json& v);
inline std::string ToText(std::string_view v) { return std::string(v); }
inline std::string ToText(const std::string& v) { return v; }
inline std::string ToText(const char* v) { return v ? std::string(v) : std::string("<nil>"); }
inline std::string ToText(bool v) { return v ? "true" : "false"; }
inline std::string ToText(const base::Error& v) { return v.Text(); }
inline std::string ToText(base::Time v) { return base::FormatRFC3339Nano(v); }

template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) std::string ToText(T v) {
  return fmt::format("{}", v);
}
template <class T>
requires std::is_enum_v<T> std::string ToText(T v) {
  return fmt::format("{}", static_cast<std::underlying_type_t<T>>(v));
}
// A span as "1h2m3.5s", "1.5ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string ToText(std::chrono::duration<Rep, Period> d) {
  return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
std::string ToText(const std::optional<T>& v) {
  return v ? ToText(*v) : std::string("<nil>");
}
template <class T>
std::string ToText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += ToText(v[i]);
  }
  out += ']';
  return out;
}

template <class T>
requires(!std::is_arithmetic_v<T> && !std::is_enum_v<T> &&
         !std::is_convertible_v<const T&, std::string_view> && fmt::is_formattable<T>::value) std::string
    ToText(const T& v) {
  return fmt::format("{}", v);
}

// A log line as the ring keeps it and diag.logs.tail returns it.
struct LogLine {
  std::string at;      // RFC 3339, UTC, whole seconds
  std::string level;   // the level word as the caller passed it
  std::string module;  // the component
  std::string msg;     // message and pairs, redacted and scrubbed
};

class Logger {
 public:
  virtual ~Logger() = default;

  // True when a line of this level would be taken. Cheap; the logging templates test it first.
  virtual bool Enabled(std::string_view level) const = 0;
  // Logs one line whose pairs are already printed: kv alternates keys and values, a last key without
  // a value is dropped.
  virtual void LogKV(std::string_view level, std::string_view module, std::string_view msg,
                     std::span<const std::string> kv) = 0;
  // Registers a secret (8 bytes or more) to be replaced in every later line and Scrub.
  virtual void AddSecret(std::string_view secret) = 0;
  // Removes the first registered entry equal to secret.
  virtual void DropSecret(std::string_view secret) = 0;
  // The text with registered secrets and token-like strings replaced; for error texts passed on.
  virtual std::string Scrub(std::string_view text) const = 0;

  template <class... KV>
  void Log(std::string_view level, std::string_view module, std::string_view msg, const KV&... kv) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(KV) == 0) {
      LogKV(level, module, msg, {});
    } else {
      const std::string texts[] = {ToText(kv)...};
      LogKV(level, module, msg, texts);
    }
  }
  template <class... KV>
  void Debug(std::string_view module, std::string_view msg, const KV&... kv) {
    Log("debug", module, msg, kv...);
  }
  template <class... KV>
  void Info(std::string_view module, std::string_view msg, const KV&... kv) {
    Log("info", module, msg, kv...);
  }
  template <class... KV>
  void Warn(std::string_view module, std::string_view msg, const KV&... kv) {
    Log("warn", module, msg, kv...);
  }
  template <class... KV>
  void Error(std::string_view module, std::string_view msg, const KV&... kv) {
    Log("error", module, msg, kv...);
  }
};

// True when the lower-cased key is one whose values are never logged.
bool IsSensitiveKey(std::string_view key);

// The finished text of a line: msg, then " key=value" for each complete pair (values of sensitive
// keys as "[redacted]"), with every control character replaced by a space. Not yet scrubbed.
std::string RenderLine(std::string_view msg, std::span<const std::string> kv);

// The pattern scrub alone (no registered secrets): JWTs, sensitive JSON string members, Google sign-in
// secrets, Authorization header values, sensitive query and form parameters, one-time codes in words
// and long token-like runs.
std::string ScrubPatterns(std::string_view text);

// Registered secrets replaced with "[redacted]" (each in turn), then ScrubPatterns.
std::string ScrubWith(std::string_view text, std::span<const std::string> secrets);

// A logger that takes nothing.
std::shared_ptr<Logger> Discard();

}  // namespace quiv::logring
