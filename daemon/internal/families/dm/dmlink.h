// The Node's adapters to the social link: its Auth over the session memory, its catch-up cursor,
// failed list and seen list over the settings file's sync record, and the status record it reports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/socketlink/catchup.h"
#include "internal/socketlink/link.h"
#include "pkg/nodeapi/types.h"

namespace quiv::session {
class Memory;
}
namespace quiv::store {
class Store;
}

namespace quiv::families {

// The social link's Auth: every call goes straight to the session memory.
class SocketAuth : public socketlink::Auth {
 public:
  explicit SocketAuth(std::shared_ptr<session::Memory> a) : a_(std::move(a)) {}
  std::optional<socketlink::Creds> GetCreds() override;
  void Expired() override;
  base::Status Refresh(const base::Context& ctx) override;

 private:
  std::shared_ptr<session::Memory> a_;
};

// The catch-up cursor, failed list and seen list of the known atom in the settings file. With no
// store or no atom, reads answer nothing and writes do nothing; write errors are the store's concern
// (the next run reads the same span again).
class StoreCursor : public socketlink::Cursor, public socketlink::FailedStore, public socketlink::SeenStore {
 public:
  StoreCursor(std::shared_ptr<store::Store> st, std::function<std::string()> atom)
      : st_(std::move(st)), atom_(std::move(atom)) {}
  std::optional<std::int64_t> Get() override;
  void Set(std::int64_t ms) override;
  std::map<std::string, std::int64_t> Failed() override;
  void SetFailed(const std::map<std::string, std::int64_t>& failed) override;
  std::vector<std::string> Seen() override;
  void SetSeen(const std::vector<std::string>& ids) override;

 private:
  std::shared_ptr<store::Store> st_;
  std::function<std::string()> atom_;
};

// The status's dm_link record from the link's snapshot.
nodeapi::StatusDmLink DMLinkStatus(const socketlink::Snapshot& snap);

}  // namespace quiv::families
