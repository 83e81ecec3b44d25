// The client side of the local API: find the daemon's socket and token, say hello, then multiplex
// numbered calls and the daemon's events over the one connection. Both command-line clients stand
// on it; the menu-bar app's link uses only Connect and ReadLine.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/buildid/buildid.h"
#include "pkg/nodeapi/frame.h"
#include "pkg/nodeapi/types.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::nodeclient {

inline constexpr std::string_view kDefaultKind = "cli";
inline constexpr std::string_view kDefaultName = "nodeclient";
inline constexpr std::string_view kDefaultVersion = buildid::kVersion;
inline constexpr std::string_view kDefaultContract = nodeapi::kContractVersion;
inline constexpr std::chrono::milliseconds kDefaultDialTimeout{5000};
inline constexpr size_t kEventQueue = 1024;
inline constexpr size_t kReadBuffer = 65536;

// The platform word this build declares in hello.
inline constexpr std::string_view kPlatform = buildid::kPlatform;

// What a connection is made with. Empty or zero fields take their defaults when the frame is built
// and the socket dialled; the record keeps what the caller gave.
struct Options {
  std::string socket_path;
  std::string token_path;
  std::string token;  // when set, the token file is not read
  std::string kind;
  std::string name;
  std::string version;
  std::string contract;
  std::chrono::milliseconds dial_timeout{0};
};

// Options whose socket and token are those of the folder rules' default paths.
base::Result<Options> DefaultOptions(std::string_view kind, std::string_view name);
// Options for a socket folder: <dir>/node.sock and <dir>/node.token.
Options OptionsForDir(const std::string& dir, std::string_view kind, std::string_view name);
// The bytes of the hello request, without a line end.
std::string HelloFrame(const Options& o, int64_t id, std::string_view token);

// Dial failures that mean the daemon is not there: no socket file, or nobody accepting on it.
inline const base::Error kErrNotRunning = base::Error::Sentinel("nodeclient: not running");
inline const base::Error kErrLineTooLong = base::Error::Sentinel("line too long");
inline const base::Error kErrEOF = base::Error::Sentinel("EOF");
inline const base::Error kErrTimeout = base::Error::Sentinel("i/o timeout");
// A reply that came but whose result is not of the method's shape (a member of the wrong type, a
// result that is not an object): "nodeclient: decode result: <the member and what was wanted>".
inline const base::Error kErrBadResult = base::Error::Sentinel("nodeclient: decode result");

// A method of the contract's catalogue, as the generated traits in pkg/nodeapi/methods.h name them.
template <class M>
concept MethodTrait = requires {
  { M::kName } -> std::convertible_to<std::string_view>;
  typename M::Params;
  typename M::Result;
};

// An event of the contract, as the generated traits name them.
template <class E>
concept EventTrait = requires {
  { E::kName } -> std::convertible_to<std::string_view>;
  typename E::Data;
};

// Reads a result as a reader of results does: unknown members are ignored and absent ones stay
// empty; a blank or null result is the empty record; a member of the wrong type is kErrBadResult.
template <nodeapi::ContractRecord R>
base::Result<R> DecodeResult(std::string_view text) {
  R out;
  if (text == "null") return out;
  if (auto s = nodeapi::Decode(text, &out, nodeapi::DecodeMode::kLenient); !s) {
    return base::Fail(s.error().Wrap("nodeclient: decode result").Mark(kErrBadResult));
  }
  return out;
}

// An error reply from the daemon, carried as the payload of a base::Error (read it back with
// e.As<CallError>() or ReasonOf).
struct CallError {
  int64_t code = 0;
  std::string message;
  std::optional<nodeapi::Problem> problem;  // the reply's data, when it carried a Problem

  // "<reason> (<message>)" with a problem, else "rpc error <code>: <message>".
  std::string Text() const;
  // The problem's reason, or "".
  std::string Reason() const;
  // The problem's args[key], or "".
  std::string Arg(std::string_view key) const;
  base::Error ToError() const;
};

// The reason of the first CallError an error carries; "" when none or without a problem.
std::string ReasonOf(const base::Error& e);

// A buffered reader of one connection. ReadLine returns a line without its line end; a final line
// without a line feed still counts; more than 1 MiB of content is kErrLineTooLong.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = nodeapi::kMaxLine) : fd_(fd), buf_(max_line) {}
  // Waits at most until `deadline` (none: for ever) for the line.
  base::Result<std::string> ReadLine(std::optional<std::chrono::steady_clock::time_point> deadline = {});

 private:
  int fd_;
  nodeapi::LineBuffer buf_;
  bool eof_ = false;
};

// A connection after a successful hello.
struct Raw {
  base::UniqueFd conn;
  std::unique_ptr<LineReader> reader;
  nlohmann::json hello;    // the decoded hello result
  std::string hello_line;  // the reply line as read
};

base::Result<Raw> Connect(const base::Context& ctx, const Options& o);

// The one call of a program that makes a single call on a Raw connection and closes it, without a
// reading task: the request goes out with id 2 (the id a Client's first call takes) and lines are
// read until its reply, passing over events. It fails as Client::Call does ("nodeclient: connection
// closed before the reply", a CallError, the context's error); the wait is bounded by the context's
// deadline. The hook commands use it: a second thread would cost them more than the call.
base::Status CallOnce(Raw& raw, const base::Context& ctx, std::string_view method, std::string_view params,
                      std::string* result);
base::Status CallOnce(Raw& raw, const base::Context& ctx, std::string_view method,
                      const nlohmann::json& params, nlohmann::json* result);
// The same for a method of the catalogue: the params go out in the contract's encoding and the
// result comes back decoded (see DecodeResult).
template <MethodTrait M>
base::Result<typename M::Result> CallOnce(Raw& raw, const base::Context& ctx,
                                          const typename M::Params& params) {
  std::string result;
  if (auto s = CallOnce(raw, ctx, M::kName, std::string_view(nodeapi::Encode(params)), &result); !s) {
    return base::Fail(s.error());
  }
  return DecodeResult<typename M::Result>(result);
}

// One notification from the daemon.
struct Event {
  std::string name;
  int64_t seq = 0;
  std::string at;
  std::string data;  // raw JSON
  std::string line;  // the whole frame as read
};

// The event's data when it is the event E and its data decodes (see DecodeResult); nullopt otherwise.
template <EventTrait E>
std::optional<typename E::Data> EventData(const Event& ev) {
  if (ev.name != E::kName) return std::nullopt;
  auto d = DecodeResult<typename E::Data>(ev.data);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// A Raw connection with a reading task. Call is safe from several threads at once.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its reply, the context's end or the connection's end.
  // `params` null is sent as {}; `result` may be null.
  base::Status Call(const base::Context& ctx, std::string_view method, const nlohmann::json& params,
                    nlohmann::json* result);
  // The same with params and result as raw JSON text.
  base::Status CallRaw(const base::Context& ctx, std::string_view method, std::string_view params,
                       std::string* result);
  // A method of the catalogue, typed: the params go out in the contract's encoding and the result
  // comes back decoded (see DecodeResult). A call that fails fails as Call does. `raw`, when given,
  // gets the result's text as it came, for a caller that prints the daemon's own reply; it is set
  // even when the result does not decode.
  template <MethodTrait M>
  base::Result<typename M::Result> Call(const base::Context& ctx, const typename M::Params& params,
                                        std::string* raw = nullptr) {
    std::string result;
    if (auto s = CallRaw(ctx, M::kName, nodeapi::Encode(params), &result); !s) return base::Fail(s.error());
    auto decoded = DecodeResult<typename M::Result>(result);
    if (raw) *raw = std::move(result);
    return decoded;
  }

  // The next event, waiting until one arrives, the context ends or the connection ends (nullopt for
  // the last two; queued events are still handed out after the connection ended).
  std::optional<Event> NextEvent(const base::Context& ctx);
  uint64_t Dropped() const { return dropped_.load(); }
  // True once the reading task has ended.
  bool Done() const;
  // Why the reading task ended; nullopt while it runs.
  std::optional<base::Error> Err() const;
  void Close();

  const nlohmann::json& Hello() const { return raw_.hello; }

 private:
  friend base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Options& o);
  explicit Client(Raw raw);
  void ReadLoop();

  struct Pending {
    bool done = false;
    bool closed = false;
    nodeapi::Response response;
  };

  Raw raw_;
  std::atomic<int64_t> next_id_{1};
  std::mutex wmu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> err_;
  std::deque<Event> events_;
  std::atomic<uint64_t> dropped_{0};
  bool done_ = false;
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Options& o);

}  // namespace quiv::nodeclient
