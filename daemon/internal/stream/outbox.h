// The Stream outbox: the rows this laptop adds to the person's Stream (thoughts, and a mirror of each
// direct message it sent) until the Companion confirms each one. Thought rows survive restarts in
// stream-outbox.json; mirrored messages hold another person's name and words and stay in memory.
//
// Rows go out as "stream_event" config frames over the encrypted Companion link, one frame id per
// attempt ("sp-<n>"); the link hands each acknowledgement or refusal back through Reply. The delivery
// loop (Run) is one task at a time on the injected executor, woken by Kick and by a 15 s timer on the
// injected clock, so tests drive it by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "internal/stream/shapes.h"

namespace quiv::stream {

inline constexpr std::string_view kFileName = "stream-outbox.json";
inline constexpr size_t kMaxRows = 500;
inline constexpr size_t kMaxTextBytes = 16384;
// A file larger than this is not ours to read: 500 of the largest rows, escaped twice, stay well under.
inline constexpr size_t kMaxFileBytes = 64u << 20;

// What Send answers besides success. Any other error counts as kErrLinkNotNow.
inline const base::Error kErrNotAllowed = base::Error::Sentinel("stream: the frame is not allowed");
inline const base::Error kErrLinkNotNow = base::Error::Sentinel("stream: the link cannot carry it now");

inline constexpr std::string_view kNotAvailableText = "Your Stream is not available on this companion yet.";
inline constexpr std::string_view kNotYoursText =
    "This laptop may only add your own quivlets and the messages it sent to your Stream.";

struct KeptProblem {
  std::string reason, message;
  bool retryable = false;
};
// The data of a "stream.kept" event.
struct Kept {
  std::string post_id, state, kind;
  std::optional<KeptProblem> problem;
};

struct Config {
  std::string dir;
  std::shared_ptr<clock::Clock> clock;        // the real clock when null
  std::shared_ptr<clock::Executor> executor;  // where Run's passes run; the default executor when null
  std::shared_ptr<logring::Logger> log;
  std::function<std::string()> node_id;
  std::function<base::Status(const std::string& frame_id, const Json& data)> send;
  std::function<bool()> secure;
  std::function<void(const Kept&)> emit;
  // Whether the Companion holds the key to seal rows; absent: not asked.
  std::function<base::Result<bool>(const base::Context&)> ready;
};

struct Posted {
  std::string key, state;  // state "sent" or "queued"
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static base::Result<std::shared_ptr<Service>> Open(Config cfg);
  ~Service();

  void Bind(const std::string& atom_id);
  void Clear();
  // Refusals are local API errors (rpc::Fail / rpc::InvalidParams).
  base::Result<Posted> Post(std::string_view text, std::string_view via, std::string_view talk_id);
  void MirrorSent(const std::string& message_id, const std::string& thread_id, const std::string& text,
                  Time sent, const std::string& own_atom, const std::vector<Friend>& friends);
  void Flush(const base::Context& ctx);
  bool Reply(const std::string& frame_id, bool accepted, const std::string& message);

  // Starts the delivery loop (once); it ends when ctx is cancelled. Stop cancels it and waits for a
  // pass under way.
  void Run(const base::Context& ctx);
  void Stop();
  // Wakes the loop; never waits.
  void Kick();

  // For tests and the status: rows waiting (thoughts and mirrors).
  size_t Waiting();
  std::string AtomID();

  struct Row {
    std::string key, kind;
    Event ev;
    Time captured_at{}, queued_at{};
    int64_t tries = 0;
    Time retry_at{};
    std::string via;
    std::string digest;  // memory only
  };

 private:
  explicit Service(Config cfg);
  Time Now();
  base::Status PersistLocked();
  std::string Digest(std::string_view text, std::string_view via) const;
  std::optional<Row> RemoveLocked(const std::string& key);
  std::string StateLocked(const std::string& key);
  void ForgetLocked(const std::string& key);
  void Emit(const Kept& k);
  template <class... KV>
  void Log(std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log("info", "stream", msg, kv...);
  }
  void Schedule();
  void Pass();

  struct Inflight {
    std::string key;
    Time at{};
  };

  Config cfg_;
  std::string path_;
  std::mutex mu_;
  std::string atom_id_;
  std::vector<Row> rows_;
  std::map<std::string, std::string> talks_;
  std::map<std::string, Inflight> frames_;
  std::map<std::string, std::string> sent_key_;
  int64_t last_ms_ = 0;
  Time no_stream_till_{};
  std::map<std::string, Inflight> recent_;  // digest → (key, at)
  Time held_note_{};
  std::mutex flush_mu_;
  std::atomic<uint64_t> seq_{0};
  std::string digest_key_;

  // The loop: one pass at a time on the executor.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::optional<base::Context> loop_ctx_;
  bool queued_ = false, running_ = false, again_ = false, stopped_ = false;
  std::shared_ptr<clock::Timer> timer_;
};

}  // namespace quiv::stream
