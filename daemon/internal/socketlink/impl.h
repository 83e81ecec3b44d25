// The social link's record, shared by its translation units: the session of the supervisor as the link keeps
// it, the presence state, the parts (each with its own lock) and the supervisor with its Wire, the link's
// side of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/linkloop/presence.h"
#include "internal/linkloop/supervisor.h"
#include "internal/socketlink/keyasks.h"
#include "internal/socketlink/lanes.h"
#include "internal/socketlink/ledger.h"
#include "internal/socketlink/link.h"
#include "internal/socketlink/polls.h"
#include "internal/socketlink/receiver.h"
#include "internal/socketlink/requests.h"
#include "internal/socketlink/send.h"

namespace quiv::socketlink {

namespace detail {

// A socket-vell address as the link dials it.
struct Base {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // host[:port]
  std::string hostname;
};
base::Result<Base> ParseEndpoint(const std::string& endpoint);

}  // namespace detail

struct Link::Impl : std::enable_shared_from_this<Impl> {
  using Json = nlohmann::json;
  using Item = detail::Item;
  using Lanes = detail::Lanes;
  // The link's record of one session of the supervisor: what it declared, its lanes, and what the handshake
  // brought.
  struct Session {
    linkloop::SessionPtr ls;
    base::Context ctx;
    bool up = false;
    std::string sent;
    bool secure = false;
    std::shared_ptr<Lanes> lanes;
    detail::LinePtr line;  // what the receive pipeline sees of it
    Creds creds;
    bool got = false;
    Json auth;
    std::vector<Frame> held;
    bool was_honoured = false, now_honoured = false;
  };
  using SessPtr = std::shared_ptr<Session>;
  using Lock = std::unique_lock<std::mutex>;

  Config cfg;
  std::string caps;

  std::mutex mu;
  bool poll_want = false;
  SessPtr sess, ending;
  // The supervisor's side of this link (its own lock over the dial record), then the supervisor, which goes
  // first.
  struct Wire;
  std::unique_ptr<Wire> wire;
  std::unique_ptr<linkloop::Supervisor> sup;
  bool opened = false, secure = false;
  std::string user_id;
  bool honoured = false;
  linkloop::Tasks tasks;  // Stop waits for them
  // Start and stop, wanted or not, and the device id, over the supervisor.
  linkloop::Presence presence;
  // Each job with its own lock: the receive pipeline's memory, the requests, the key asks.
  std::shared_ptr<detail::Ledger> ledger;
  std::shared_ptr<detail::Requests> requests;
  std::shared_ptr<detail::KeyAsks> key_asks;
  std::shared_ptr<detail::Receiver> receiver;
  std::unique_ptr<detail::Sender> sender;
  std::unique_ptr<detail::Polls> polls;
  bool own_keys = false;  // the link's own asks are its Keys

  std::atomic<std::int64_t> unreadable{0};

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg.log) cfg.log->Log(level, "socketlink", msg, kv...);
  }

  std::string ScrubErr(const std::string& text) const {
    static const std::regex token_re(R"(([Tt][Oo][Kk][Ee][Nn]=)[^&\s"']*)");
    std::string out = std::regex_replace(text, token_re, "$1[redacted]");
    if (cfg.log) out = cfg.log->Scrub(out);
    return out;
  }
  std::string ScrubErr(const base::Error& e) const { return ScrubErr(e.Text()); }

  Time Now() { return cfg.clock->Now(); }
  void Activity() {
    if (cfg.activity) cfg.activity();
  }

  // A task of the link's executor that Stop waits for.
  void Spawn(std::function<void()> fn);

  void MakeSupervisor();
  // The parts hold the record weakly: the record owns them.
  void MakeParts();
  void MakeReceiver();

  // A part's view of the record: read under the link's lock; `none` once the record is gone.
  template <class T, class F>
  std::function<T()> Reader(T none, F read) {
    std::weak_ptr<Impl> w = shared_from_this();
    return [w, none, read] {
      auto self = w.lock();
      if (!self) return none;
      std::lock_guard l(self->mu);
      return T(read(*self));
    };
  }

  // The link's record of the supervisor's session, while it is the current one.
  SessPtr Of(const linkloop::SessionPtr& ls);
  void Kick() { sup->Kick(); }
  void CountUnreadable(int n);
  void EndSession(const SessPtr& s, bool chosen);
  bool Feed(const SessPtr& s, const base::Context& ctx, Item it);
  base::Status WriteSess(const SessPtr& s, const std::string& frame);
  base::Status Write(const std::string& frame);
  void RunCatchUp(const base::Context& ctx, const Creds& creds);
  void RestPoll(const base::Context& ctx);
  void PollDone(const base::Context& ctx);
};

// The supervisor's side of the social link: the dial address with its token, a refusal's wipe order, the
// `authenticated` handshake and its checks, the session's lanes and catch-up, the frames handed to the
// receive pipeline, and each session's end. Its lock guards only the dial record below and is never held
// while calling out; it meets the record under the record's lock.
struct Link::Impl::Wire final : linkloop::SignedIn {
  explicit Wire(Impl* record)
      : SignedIn(record->cfg.auth, [record](std::string_view t) { return record->ScrubErr(std::string(t)); }),
        rec_(record) {}

  void OnState(linkloop::State st, std::string_view reason) override;
  base::Result<std::optional<std::string>> Url(const base::Context&) override;
  linkloop::Refreshed Refresh(const base::Context& ctx) override;
  linkloop::Verdict OnRefused(const linkloop::Dialed& r) override;
  void OnSession(const linkloop::SessionPtr& ls) override;
  // The handshake: the first `authenticated` frame, and what followed it in the same message.
  linkloop::Verdict OnHandshake(const linkloop::SessionPtr& ls, const egress::WsMessage& m) override;
  linkloop::Verdict OnUp(const linkloop::SessionPtr& ls) override;
  void OnLive(const linkloop::SessionPtr& ls) override;
  void OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& m) override;
  void OnClosing(const linkloop::SessionPtr&) override;
  linkloop::Verdict OnEnd(const linkloop::SessionPtr& ls, const linkloop::Ended& e) override;
  // The lanes' runners of the ended session leave before Close may return.
  void AfterEnd(const linkloop::SessionPtr&) override;

 private:
  // A refusal that would expire the link, made with a token that is no longer current, counts as a
  // failure instead: a newer session must not end for an older token's answer.
  std::string DialedToken() override;
  bool WipeCounts(bool tls, const std::string& url);
  void Wiped(const std::string& reason);
  bool NoteClose(const linkloop::SessionPtr& s);

  Impl* rec_;
  std::mutex mu_;
  // What the last dial carried: the session's credentials and the address.
  Creds creds_;
  std::string url_;
};

}  // namespace quiv::socketlink
