// The context key's hand-over to the user's own Companion: the account's context key once per key
// generation per session, only over TLS and only while the key holder is unlocked, then the opened
// context blob; the droplet's answers to both; and the state word the status shows. Its lock guards
// the holder, the word, the runs under way and each session's `KeyMark`; it is taken last and never
// held while reading the holder, writing, fetching or calling out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/gateway/manager.h"

namespace quiv::gateway::detail {

// What a session carried of the key, guarded by the ContextKey's lock.
struct KeyMark {
  bool busy = false;   // a run is active for this session
  bool again = false;  // a key change came while that run was active; it runs once more
  bool sent = false;   // the context key was written on this session
  std::uint64_t gen = 0;
};

// What the hand-over asks of the link. From the link's config it takes the log, `mono` (the bound of
// the blob's fetch), the executor, `auth`, `context_blob` and `on_wipe`.
struct ContextKeyHooks {
  // The session is the link's current one and up.
  std::function<bool(const std::shared_ptr<Manager::Session>&)> live;
  // The link's current session (up or not); null when none.
  std::function<std::shared_ptr<Manager::Session>()> current;
  std::function<base::Status(const std::shared_ptr<Manager::Session>&, const std::string& frame)> write;
  std::function<std::string(const base::Error&)> scrub;
};

class ContextKey {
 public:
  using SessionP = std::shared_ptr<Manager::Session>;
  // The link's config outlives the ContextKey (the link owns both).
  ContextKey(const Config& link, ContextKeyHooks hooks) : link_(link), hooks_(std::move(hooks)) {}

  void SetHolder(std::shared_ptr<keys::Holder> holder);
  std::shared_ptr<keys::Holder> Holder();
  // The word of the status: "", "needs_wss", "locked", "missing", "key_sent", "key_acked",
  // "synced", "no_blob", "blob_unreadable", "failed" or "closed".
  std::string State();
  // The session ended: the word goes with it.
  void SessionEnded();
  // Hands the key over on that session when it is live, as a task of the executor; a change that
  // comes while a run is active runs once more after it.
  void Sync(const SessionP& s);
  // The droplet's answer to a context frame; false: not one.
  bool Reply(const Frame& f);
  // Returns once no run is under way.
  void Wait();

 private:
  void Run(const SessionP& s);
  void Pass(const SessionP& s, const std::shared_ptr<keys::Holder>& h);
  void SendBlob(const SessionP& s, const std::shared_ptr<keys::Holder>& h);
  // Every word but the closed sanctuary's, which stays.
  void SetStateLocked(const std::string& word);
  void SetState(const std::string& word);
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (link_.log) link_.log->Log(level, "gateway", msg, kv...);
  }

  const Config& link_;
  ContextKeyHooks hooks_;
  std::mutex mu_;
  std::shared_ptr<keys::Holder> keys_;
  std::string state_;
  linkloop::Tasks tasks_;
};

}  // namespace quiv::gateway::detail
