// The phone link line: the Node's owner of the workbench phone link for the signed-in account. At
// each sign-in it binds to the atom (finds the relay address, opens the sealed pairing store, builds
// the relay client and the link, wired to the consent); it keeps the relay running only while
// something needs it (a pairing opened here, a live pairing, the two seconds after a revoke); and it
// gives the consent a late-bound view of the link. It knows the room only through the hooks the room
// hands it: the consent (or the light room's reduced responder) the link is wired to, and the few
// things the room does when the line changes.
//
// Locks: run_mu_ before mu_; enable_mu_ before mu_. mu_ is released before the relay is closed or a
// run is awaited, so relay callbacks that take it never block a stop. The line's loops (the link's
// sweep, the poll, discovery, the relay run) are tasks on the line's own executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/consent/consent.h"
#include "internal/consent/lite.h"
#include "internal/linkloop/supervisor.h"
#include "internal/logring/logger.h"
#include "internal/secrets/secrets.h"
#include "internal/wblink/link.h"
#include "internal/wblink/relay.h"
#include "internal/wblink/store.h"

namespace quiv::families {

class HandsFamily;
class PhoneLine;

struct WorkbenchLinkOptions {
  std::string relay_url;  // fixed; never re-resolved
  std::function<std::string(const base::Context&)> resolve;
  bool allow_plain_loopback = false;
  // The session's credentials: (token, whether one is held).
  std::function<std::pair<std::string, bool>()> auth;
  std::string dir;
  std::shared_ptr<secrets::Store> secrets;
  std::shared_ptr<wblink::Sealer> sealer;
  std::string label;
  std::chrono::nanoseconds poll{0};
  std::chrono::nanoseconds pair_wait{0};
  std::chrono::nanoseconds resolve_every{0};
  linkloop::Dialer dial;
  std::function<double()> rand;
};

// The link as the consent sees it: the current one, or none.
class LateLink final : public consent::ConsentLink {
 public:
  void Set(std::shared_ptr<wblink::Link> l);
  std::shared_ptr<wblink::Link> Get() const;
  void CloseAll(const std::string& reason) override;
  std::vector<std::shared_ptr<consent::ConsentPhone>> Phones() override;
  void SetPresence(bool awake, bool locked, bool active_recently, const std::string& version,
                   const std::string& link) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<wblink::Link> link_;
};

// A channel as the consent's phone.
std::shared_ptr<consent::ConsentPhone> PhoneOf(const std::shared_ptr<wblink::Channel>& ch);
// The channel behind a phone that PhoneOf made; none for any other phone. Two phones are one channel
// when their channels are the same object.
std::shared_ptr<wblink::Channel> ChannelOf(const std::shared_ptr<consent::ConsentPhone>& phone);
bool SameChannel(const std::shared_ptr<consent::ConsentPhone>& a,
                 const std::shared_ptr<consent::ConsentPhone>& b);

// The 256 emoji of the SAS: byte b shows as entry b.
extern const char* const kSasEmoji[256];

// The relay's bearer token expiry read from a JWT's payload; the epoch when there is none.
clock::Time JwtExpiry(const std::string& token);
// The link key in the secret store: made when missing or of the wrong size.
base::Result<std::string> LinkKey(secrets::Store* store);

// What the line needs of the room, as callbacks; an unset one does nothing (or answers none).
struct LineHooks {
  // The parts a new link is wired to, read when it is built: the consent, or without one the light
  // room's reduced responder; and the hands whose gesture tokens it takes.
  std::function<std::shared_ptr<consent::Consent>()> consent;
  std::function<std::shared_ptr<consent::Lite>()> lite;
  std::function<std::shared_ptr<HandsFamily>()> hands;
  // The consent's view of the current link, set as links come and go.
  std::shared_ptr<LateLink> late;
  // A Companion tool call from the relay, as the raw bytes it came in.
  std::function<void(std::string_view raw)> tool_call;
  // A phone's channel closed (after the consent heard it).
  std::function<void(const std::shared_ptr<consent::ConsentPhone>& phone)> detached;
  // A link event for the local clients.
  std::function<void(const std::string& name, const nlohmann::json& fields)> event;
  // A pairing was confirmed at the laptop: phone use may switch on.
  std::function<void()> paired;
  // Whether the Companion needs the relay although no phone does.
  std::function<bool()> companion_want;
  // The line's state changed: the status is published again.
  std::function<void()> status;
  // The relay came up: the Companion gets its held answers and the whole picture again.
  std::function<void()> relay_up;
};

class WbLine : public std::enable_shared_from_this<WbLine> {
 public:
  WbLine(LineHooks h, WorkbenchLinkOptions o, std::shared_ptr<clock::Clock> clk,
         std::shared_ptr<logring::Logger> log);
  ~WbLine();

  void Bind(const std::string& atom);
  void SignedOut();
  void Hold(bool on);
  void Shutdown();
  void Eval();

  std::shared_ptr<wblink::Link> Cur() const;
  std::string State() const;  // "off", "open" or "closed"
  bool Held() const;
  int Paired() const;
  bool AskNow();
  base::Result<wblink::RelayToken> Jwt(const base::Context& ctx);
  bool RelayUp() const;
  // A whole raw frame to the relay (the Companion's frames); false when the relay did not take it.
  bool SendRaw(const std::string& type, const std::string& body);
  std::string Atom() const;

  // The pairing record of the pairing opened here.
  struct PairRec {
    std::string id, label;
    bool enable_on_done = false;
    std::string enable_kind;
    std::int64_t enable_held_ms = 0;
  };
  std::optional<PairRec> Pair() const;
  void SetPair(PairRec r);
  void SetPairLabel(const std::string& id, const std::string& label);
  bool ArmEnable(const std::string& id, const std::string& kind, std::int64_t held_ms);
  void DisarmEnable();
  std::optional<PairRec> TakeEnable();
  void NoteAttach(const std::string& device);
  std::optional<clock::Time> LastAttach(const std::string& device) const;
  void LingerAfterRevoke();
  // The hold's release, re-evaluated on a task of its own.
  void Release();
  std::mutex& EnableMu() { return enable_mu_; }
  const WorkbenchLinkOptions& Opts() const { return o_; }
  const std::shared_ptr<clock::Clock>& Clock() const { return clk_; }
  void Spawn(std::function<void()> fn);
  // The consent the line is wired to; none while there is none.
  std::shared_ptr<consent::Consent> Consent() const { return h_.consent ? h_.consent() : nullptr; }

 private:
  std::uint64_t Unbind(const std::string& reason);
  void Discover(const std::string& atom);
  std::string Resolve(const base::Context& ctx);
  void Start(const std::string& atom, const std::string& url, std::uint64_t gen);
  void Poll(const base::Context& ctx);
  void Recheck(const base::Context& ctx, clock::Time& next);
  void OnRelay(bool up);
  static void StopRun(const std::shared_ptr<wblink::Relay>& rl, const base::Context& run,
                      const std::shared_future<void>& done, const std::string& reason);
  void Warn(const std::string& msg, const std::string& err);

  LineHooks h_;
  WorkbenchLinkOptions o_;
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<logring::Logger> log_;
  std::shared_ptr<clock::PoolExecutor> tasks_;

  std::mutex run_mu_;
  std::mutex enable_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<wblink::Relay> rl_;
  std::chrono::steady_clock::time_point linger_{};
  std::optional<PairRec> pair_;
  std::map<std::string, clock::Time> attached_;
  std::string atom_;
  std::shared_ptr<wblink::Store> store_;
  std::shared_ptr<wblink::Link> link_;
  std::optional<base::Context> loop_ctx_;
  std::optional<base::Context> run_ctx_;
  std::shared_future<void> run_done_f_;
  bool forced_ = false;
  bool closed_ = false;
  std::string url_;
  std::optional<base::Context> disc_;
  std::string disc_for_;
  std::uint64_t gen_ = 0;
  std::shared_ptr<std::atomic<bool>> kick_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<clock::Alarm> disc_wait_;
};

// The line as watch live reads it: the current link's ready channels, the relay, the paired devices
// and the consent's read gate (without freshening) for a phone.
std::shared_ptr<PhoneLine> WatchLineOf(const std::shared_ptr<WbLine>& line);

}  // namespace quiv::families
