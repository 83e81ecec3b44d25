// Errors as values. An Error is a text that begins with its package's name and a colon, plus the
// identities of the distinguished errors it wraps, so a caller can still recognise "paths: socket path
// is too long for a unix socket" after it travelled up as "core: start: paths: ...".
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace quiv::base {

class Error {
 public:
  // A plain error; it is recognised only by its text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A distinguished error: a value to compare against with Is, through any wrapping. Define these
  // once, as `inline const Error kErrX = Error::Sentinel("pkg: ...");`.
  static Error Sentinel(std::string text);

  // An error that carries a typed payload a caller can read back with As<T>() (for example a
  // Problem from the daemon), still recognisable through wrapping.
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // "prefix: text", keeping what this error wraps.
  Error Wrap(std::string_view prefix) const;
  // Like Wrap, but the new error is also recognisable as `sentinel`.
  Error Mark(const Error& sentinel) const;

  bool Is(const Error& sentinel) const;

  template <class T>
  const T* As() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::vector<std::uint64_t> ids_;  // identities of the sentinels this error is or wraps
  std::shared_ptr<std::any> payload_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap an error travelling up: Wrapf(err, "rpc: lock") gives "rpc: lock: <err>".
template <class... Args>
Error Wrapf(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return inner.Wrap(fmt::format(f, std::forward<Args>(args)...));
}

// The text of errno as Go's syscall errors spell it, e.g. "no such file or directory".
std::string ErrnoText(int err);
// "op path: errno text", the shape of Go's *PathError.
Error PathError(std::string_view op, std::string_view path, int err);

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

}  // namespace quiv::base

template <>
struct fmt::formatter<quiv::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quiv::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
