// The catch-up of the social link over the account REST API: which conversations changed since a
// stored cursor (the sync index), then each of them page by page, every message handed on as a Pulse.
// Conversations that did not finish are tried again on later runs for up to 14 days.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/socketlink/link.h"

namespace quiv::egress {
class HttpClient;
}

namespace quiv::socketlink {

inline const base::Error kErrSessionChanged = base::Error::Sentinel("sync: the session changed");

class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual std::optional<std::int64_t> Get() = 0;  // Unix ms
  virtual void Set(std::int64_t ms) = 0;
};

// Offered by a Cursor that keeps the failed conversations beside it.
class FailedStore {
 public:
  virtual ~FailedStore() = default;
  virtual std::map<std::string, std::int64_t> Failed() = 0;
  virtual void SetFailed(const std::map<std::string, std::int64_t>& failed) = 0;
};

// 8 hex characters, salted once per process, for logging a conversation without naming it.
std::string ConvHash(const std::string& conversation_id);

// ---- answer decoding (pure, apart for fuzzing) ----
struct IndexPage {
  std::vector<std::string> conversations;
  std::int64_t sync_timestamp = 0;
  std::string next_until;
};
base::Result<IndexPage> DecodeIndex(std::string_view body);

struct BatchEntry {
  bool present = false;
  std::string error;
  std::vector<Pulse> pulses;
  std::int64_t largest_id = 0;  // the largest numeric message id of the page, 0 for none
  bool has_more = false;
};
base::Result<BatchEntry> DecodeBatch(std::string_view body, const std::string& conversation_id);

struct CatchUpOptions {
  std::string base_url;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<Cursor> cursor;
  std::shared_ptr<egress::HttpClient> client;  // default: 30 s, same-host redirects only
  int limit = 0;                               // 50 when not above 0
  int max_hops = 0;                            // 40 when not above 0
  std::function<void(const std::string& reason)> on_wipe;
  std::function<void(int listed)> on_truncated;
  std::shared_ptr<clock::Clock> clock;        // "now" for the first run; default: real
  std::shared_ptr<clock::Executor> executor;  // for on_wipe; default: the shared one
  bool plain_loopback_wipes = false;          // as the link's
  std::shared_ptr<logring::Logger> log;
};

class RESTCatchUp : public CatchUp {
 public:
  explicit RESTCatchUp(CatchUpOptions o);
  base::Status Run(const base::Context& ctx, const Creds& creds, const Deliver& deliver) override;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  base::Result<std::string> Do(const base::Context& ctx, const std::string& user, const std::string& method,
                               const std::string& path, const std::string& query, const std::string& body,
                               const std::string& token);
  bool SameAtom(const std::string& user);
  struct Fetched {
    bool complete = false;
    std::string reason;
  };
  base::Result<Fetched> FetchConv(const base::Context& ctx, const std::string& user, const std::string& token,
                                  const std::string& conv, std::int64_t since, const Deliver& deliver);
  void Bound();

  CatchUpOptions o_;
  std::mutex mu_;  // the conversation phase
  std::mutex state_mu_;
  bool loaded_ = false;
  std::map<std::string, std::int64_t> failed_;
  std::map<std::string, std::int64_t> resume_;
};

}  // namespace quiv::socketlink
