/*
 * Builds the watch family from the kit, enables its hub with the phone link options, connects the
 * consent's phone messages to it and adds it to the node as a module. The consent, the Companion
 * and the phone line are reached through callbacks that look them up at each call, so they may
 * appear or go away later.
 */
#include "internal/families/watch/setup.h"

#include "internal/consent/consent.h"
#include "internal/core/node.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/consent/setup.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/watch/watch_family.h"

namespace quiv::families {
namespace {

// A consent phone as watch live's phone channel.
class ConsentChannel final : public PhoneChannel {
 public:
  explicit ConsentChannel(std::shared_ptr<consent::ConsentPhone> p) : p_(std::move(p)) {}
  std::string Device() override { return p_->DeviceID(); }
  base::Status Send(std::string_view payload) override { return p_->Send(payload); }
  bool VerifyChip(std::string_view msg, std::string_view sig) override { return p_->VerifyChip(msg, sig); }
  std::string ActionKey() override { return p_->MacKey(); }

 private:
  std::shared_ptr<consent::ConsentPhone> p_;
};

}  // namespace

base::Status SetUpWatch(Kit& kit) {
  WatchInputs in;
  in.node = kit.node;
  in.hands = kit.hands;
  if (auto slot = kit.consent_slot) in.consent = [slot] { return slot->Get(); };
  std::weak_ptr<DropletFamily> companion = kit.companion;
  in.secure = [companion] {
    auto c = companion.lock();
    return c && c->Secure();
  };
  in.clock = kit.clock;
  in.executor = kit.executor;
  in.log = kit.log;
  in.line = kit.phone_line;
  if (auto slot = kit.consent_slot) {
    // Without a consent the nonce counts as not spent, which is reported as false.
    in.spend_nonce = [slot](const std::string& device, const std::string& nonce) {
      auto c = slot->Get();
      return c && c->SpendNonce(device, nonce);
    };
  }
  auto f = std::make_shared<WatchFamily>(std::move(in));
  f->EnableWatchLive(f->LiveWatchOptions());
  // The phone's watch messages reach the hub through the consent's gates.
  if (auto c = kit.consent_slot ? kit.consent_slot->Get() : nullptr) {
    // Installed only on a consent that is in the slot now, unlike the lookups above, which read
    // the slot each time.
    c->SetWatchLive([h = f->PhoneHandler()](const std::shared_ptr<consent::ConsentPhone>& ph,
                                            const std::string& type, const std::string& body) {
      // The channel lives on the stack for this one message, and the body is copied because the
      // handler takes a mutable string.
      ConsentChannel ch(ph);
      std::string bytes = body;
      h(ch, type, bytes);
    });
  }
  kit.node->AddModule(f);
  return {};
}

}  // namespace quiv::families
