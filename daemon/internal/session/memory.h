// The signed-in session with the cloud service: the bearer token, the user id and the account (atom).
// Memory keeps it in memory and in the secret store (item "session") so that it survives a restart,
// refreshes the token one refresh at a time, and tells its owner when a cloud link reports that the
// server refused the session. Every cloud client reads its token here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/secrets/secrets.h"
#include "internal/session/api.h"

namespace quiv::session {

// Refresh found the session taken away (signed out) while it ran.
inline const base::Error kErrSignedOut = base::Error::Sentinel("session: signed out");

// The name of the secret-store item that holds the session.
inline constexpr const char* kItem = "session";

struct Atom {
  std::string id;  // the numeric account id as text
  std::string name;
  std::optional<std::string> avatar_url;
  bool operator==(const Atom&) const = default;
};

// What session.get shows; never the token.
struct Info {
  Atom atom;
  std::string device_id;
  std::string token_expires_at;             // RFC 3339, whole seconds, UTC
  std::optional<std::string> refreshed_at;  // RFC 3339 with fractional seconds as needed
};

struct Creds {
  std::string token;
  std::string user_id;
};

// The expiry of a JWT, read without checking its signature; nullopt when the token is no JWT or
// carries no positive integer `exp`.
std::optional<base::Time> Expiry(const std::string& token);

class Memory : public std::enable_shared_from_this<Memory> {
 public:
  // store may be null (no secret store): Open then fails, Restore answers not found. Background work
  // runs on executor (the shared default one when null).
  static std::shared_ptr<Memory> New(std::shared_ptr<Api> api, std::shared_ptr<clock::Clock> clk,
                                     std::shared_ptr<secrets::Store> store,
                                     std::shared_ptr<clock::Executor> executor = nullptr);

  void UseClock(std::shared_ptr<clock::Clock> clk);
  void UseStore(std::shared_ptr<secrets::Store> store);

  // Every Open, Restore and Take starts a new generation of the session, so that a report about a
  // session (it expired, the server ended it, a sign-in committed it) can be told from one about an
  // earlier session and dropped.
  std::uint64_t Generation();

  // Stores a new session: the secret store first (its error leaves memory unchanged), then memory;
  // answers the new session's generation.
  base::Result<std::uint64_t> Open(const std::string& token, const std::string& user_id, const Atom& atom);
  // Loads the stored session at start-up. The store's not-found error when none is stored (or no
  // store is set); a damaged item is deleted and reported as not found; other store errors unchanged.
  base::Result<Atom> Restore();
  // Signs out locally: clears memory, then deletes the stored item; answers the old token and the
  // delete's error.
  std::pair<std::string, base::Status> Take();
  // Take, only while the session is still of that generation; nullopt (nothing taken) otherwise.
  std::optional<std::pair<std::string, base::Status>> TakeIf(std::uint64_t generation);

  std::string Token();
  Atom GetAtom();
  std::optional<Creds> GetCreds();
  base::Time Now();
  // The token has a known expiry less than 5 minutes from now.
  bool NeedsRefresh();
  std::optional<Info> GetInfo(const std::string& device_id);

  // fn hears the generation of the session that was refused.
  void OnExpired(std::function<void(std::uint64_t generation)> fn);
  // A cloud link saw the server refuse the session it holds now, or the one of that generation.
  void Expired();
  void Expired(std::uint64_t generation);

  // Renews the token (at most one request at a time); see memory.cc.
  base::Status Refresh(const base::Context& ctx);

  // Runs when a Refresh finds the slot taken and starts waiting for it (a seam for tests that need
  // two refreshes to overlap).
  void OnSlotWait(std::function<void()> fn);

  explicit Memory(std::shared_ptr<Api> api, std::shared_ptr<clock::Clock> clk,
                  std::shared_ptr<secrets::Store> store, std::shared_ptr<clock::Executor> executor = nullptr);

 private:
  std::optional<std::pair<std::string, base::Status>> TakeWhen(std::optional<std::uint64_t> generation);
  base::Status Persist(const std::shared_ptr<secrets::Store>& store, const std::string& token,
                       const std::string& user_id, const Atom& atom);

  std::shared_ptr<Api> api_;
  const std::shared_ptr<clock::Executor> executor_;
  std::timed_mutex rmu_;  // the refresh slot
  std::mutex pmu_;        // persistence: held across every change that writes the store
  std::mutex mu_;         // state: short reads and writes only
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<secrets::Store> store_;
  std::string token_;
  std::string user_id_;
  Atom atom_;
  std::optional<base::Time> refreshed_at_;
  std::uint64_t gen_ = 0;
  std::function<void(std::uint64_t)> expired_;
  std::function<void()> slot_wait_;
};

}  // namespace quiv::session
