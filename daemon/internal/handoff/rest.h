// The hand-off routes of the cloud REST client, as the service asks for them.
#pragma once

#include <memory>

#include "internal/handoff/handoff.h"

namespace quiv::apivell {
// Declared only, so that users of this header don't pull in the client's; a shared_ptr member
// needs no complete type here.
class Client;
}

namespace quiv::handoff {

// One object can stand behind both interfaces: the service calls CancelHandoff through o_.api and
// CancelDeviceHandoff through o_.add->api.
class RestAPI final : public API, public DoorAPI {
 public:
  // The client must not be null, since the methods call through it directly.
  explicit RestAPI(std::shared_ptr<apivell::Client> client) : client_(std::move(client)) {}

  base::Status CancelHandoff(const base::Context& ctx, const std::string& token,
                             const std::string& id) override;
  base::Result<KeyDirectory> EncryptionKey(const base::Context& ctx, const std::string& token,
                                           const std::string& user_id) override;
  base::Result<KeysState> GetKeysState(const base::Context& ctx, const std::string& token) override;
  base::Result<Mailbox> OpenHandoff(const base::Context& ctx, const std::string& token) override;
  base::Result<Taken> TakeHandoff(const base::Context& ctx, const std::string& token,
                                  const std::string& id) override;

  // Opening, taking and cancelling a device hand-off carry no session token; RegisterDevice and
  // UserProfile below do need one.
  base::Status CancelDeviceHandoff(const base::Context& ctx, const std::string& id) override;
  base::Result<DeviceMailbox> OpenDeviceHandoff(const base::Context& ctx, const std::string& eph_pub,
                                                const std::string& label,
                                                const std::string& atom_id) override;
  base::Status RegisterDevice(const base::Context& ctx, const std::string& token,
                              const std::string& device_id, const std::string& label,
                              const std::string& platform) override;
  base::Result<DeviceTaken> TakeDeviceHandoff(const base::Context& ctx, const std::string& id) override;
  base::Result<Profile> UserProfile(const base::Context& ctx, const std::string& token,
                                    const std::string& user_id) override;

 private:
  // Shared ownership keeps the client alive for as long as this object may call it.
  std::shared_ptr<apivell::Client> client_;
};

}  // namespace quiv::handoff
