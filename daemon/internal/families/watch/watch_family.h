// Watch live in the Node: one hub, fed by the hands family's cards and browser tasks, its frames sent
// to the paired phone over its channel, and the seven watch.* methods of the local API.
//
// The phone link itself (the current link's channels, the relay, the attached devices, the consent's
// read check for a channel) reaches watch live through PhoneLine; until a line is set, no phone is
// paired and the relay is down, so viewing answers "relay_off" and nothing is sent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/clock/clock.h"
#include "internal/core/module.h"
#include "internal/families/watch/watchphone.h"
#include "internal/watch/hub.h"
#include "internal/watch/watch.h"

namespace quiv::logring {
class Logger;
}
namespace quiv::consent {
class Consent;
}

namespace quiv::families {

class HandsFamily;

// What watch live needs of the phone link line: the current link's ready channel for a phone, the
// relay's state, whether a device is attached (not revoked, not expired), and whether frames may go
// to that phone now (the consent's read check on its channel).
class PhoneLine {
 public:
  virtual ~PhoneLine() = default;
  virtual std::shared_ptr<watch::Channel> ChannelOf(const std::string& device) = 0;
  virtual bool Up() = 0;
  virtual bool Attached(const std::string& device) = 0;
  virtual bool ReadOK(const std::string& device) = 0;
};

struct WatchOptions {
  std::shared_ptr<watch::Sink> sink;
  std::shared_ptr<watch::Sealer> sealer;
  std::function<bool()> has_browser;
  std::function<void(const std::string& task_id)> end_task;
  std::function<bool(const std::string& device)> paired;  // unset: see EnableWatchLive
  std::function<std::pair<bool, std::string>()> phone;    // unset: the consent's PhoneBrowser
  clock::Duration frame_every{0}, takeover_ttl{0};
  // Local clients may neither take over nor type (a phone does, through its own messages).
  bool no_face_drive = true;
};

// What the family is built over; each may be absent.
struct WatchInputs {
  std::shared_ptr<core::Node> node;
  std::shared_ptr<HandsFamily> hands;
  std::function<std::shared_ptr<consent::Consent>()> consent;
  std::function<bool()> secure;  // the Companion link is encrypted
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  // Read at every call, so a line made or replaced later is followed without rebuilding the hub.
  std::function<std::shared_ptr<PhoneLine>()> line;
  // The consent's nonce book for signed phone answers; unset: every approval is "replayed".
  std::function<bool(const std::string& device, const std::string& nonce)> spend_nonce;
};

class WatchFamily : public core::Module, public std::enable_shared_from_this<WatchFamily> {
 public:
  explicit WatchFamily(WatchInputs in);
  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void Stop() override;

  std::shared_ptr<watch::Hub> Hub() const { return hub_; }
  std::shared_ptr<WatchPhone> Bridge() const { return std::atomic_load(&bridge_); }
  // What the consent routes the phone's watch messages to, once it does.
  std::function<void(PhoneChannel&, const std::string& type, std::string& bytes)> PhoneHandler();

  // The release options: frames to the paired phone over its channel (passed through, the channel
  // seals them), the hands family's browser, and no driving from local clients.
  WatchOptions LiveWatchOptions();
  // Builds the hub over the options and fills the hands family's watch neighbours with it.
  std::shared_ptr<watch::Hub> EnableWatchLive(WatchOptions o);
  // Stops the browser task of that task id and declines its waiting card and every checkpoint.
  void EndBrowserTask(const std::string& task_id);

  // A hub refusal as the local API's problem; anything else "invalid_state".
  static base::Error WatchFail(const base::Error& e);

 private:
  template <class M>
  void BindDark(core::Binder& b, std::function<bool()> offered, core::TypedHandler<M> h);
  std::shared_ptr<consent::Consent> Consent() const;

  WatchInputs in_;
  std::shared_ptr<watch::Hub> hub_;
  std::shared_ptr<WatchPhone> bridge_;  // read and set with the atomic free functions
  bool no_face_drive_ = true;
};

}  // namespace quiv::families
