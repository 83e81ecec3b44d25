// The Companion's side of the supervisor: where to dial (the resolution, the address with the token,
// the same address again after a refresh), the `authenticated` handshake and what followed it, the
// first and last `client_state`, the frames handed to the dispatch, and what each state and session
// end means for the droplet's word and the turns. Its lock guards only the dial record below and is
// never held while calling out.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/gateway/manager.h"
#include "internal/linkloop/supervisor.h"

namespace quiv::gateway {

// How often the droplet is asked again by default while it is being provisioned, and while there is
// none (Timing).
inline constexpr Duration kProvisionPoll = std::chrono::seconds(15);
inline constexpr Duration kNonePoll = std::chrono::seconds(60);

struct Manager::Wire final : linkloop::SignedIn {
  explicit Wire(Manager* manager)
      : SignedIn(manager->cfg_.auth,
                 [manager](std::string_view t) { return manager->ScrubErr(std::string(t)); }),
        m(manager) {}

  // The grace of the next close; its last `client_state` has half of it.
  void SetCloseGrace(Duration grace);

  base::Result<std::optional<std::string>> Url(const base::Context& ctx) override;
  Duration NothingToDial() override;
  linkloop::Verdict OnRefused(const linkloop::Dialed& r) override;
  linkloop::Refreshed Refresh(const base::Context& ctx) override;
  void OnSession(const linkloop::SessionPtr& ls) override;
  linkloop::Verdict OnHandshake(const linkloop::SessionPtr& ls, const egress::WsMessage& msg) override;
  linkloop::Verdict OnUp(const linkloop::SessionPtr& ls) override;
  void OnLive(const linkloop::SessionPtr& ls) override;
  void OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& msg) override;
  void OnClosing(const linkloop::SessionPtr& ls) override;
  linkloop::Verdict OnEnd(const linkloop::SessionPtr& ls, const linkloop::Ended& e) override;
  void OnState(linkloop::State st, std::string_view reason) override;

 private:
  std::string DialedToken() override;
  using Target = std::optional<std::pair<std::string, std::string>>;  // the address and its token
  std::shared_ptr<Session> Of(const linkloop::SessionPtr& ls);
  base::Result<Target> Resolve(const Creds& creds);
  // The resolver's answer, with one refresh after an unauthorized answer.
  base::Result<std::pair<Resolution, Creds>> Ask(const Creds& creds);
  void Poll(Duration d);

  Manager* m;
  std::mutex mu_;
  // What the dial carries: the resolved address, its token, and after a refresh the address kept for
  // the redial; a failure that keeps the droplet word ("none" stays "none"); the wait before asking
  // again when there is nothing to dial; the plain addresses already warned of.
  std::string endpoint_, token_;
  bool redial_same_ = false, keep_word_ = false;
  Duration poll_{0};
  std::set<std::string> plain_warned_;
  Duration close_grace_ = std::chrono::seconds(2);
};

}  // namespace quiv::gateway
