// The peer wall as the local server's verifier.
#pragma once

#include <memory>

#include "internal/peerwall/peerwall.h"
#include "internal/rpc/server.h"

namespace quiv::peerwall {

class RpcVerifier : public rpc::PeerVerifier {
 public:
  explicit RpcVerifier(std::shared_ptr<Verifier> v) : v_(std::move(v)) {}
  // The server has already checked the peer's user id.
  bool Verify(int fd, uid_t) override { return v_ && v_->Verify(fd); }
  const std::shared_ptr<Verifier>& verifier() const { return v_; }

 private:
  std::shared_ptr<Verifier> v_;
};

}  // namespace quiv::peerwall
