/*
 * Keeps the signed-in session in fields guarded by mu_ and mirrors it to one JSON item in the
 * secret store. Open, Restore and Take hold pmu_ from start to finish, so the item and the fields
 * change in the same order. Refresh takes rmu_, asks the API with the other two locks free, then
 * commits the answer only if the token is still the one it sent. Locks are taken in the order
 * rmu_, pmu_, mu_, and calls to the store, the API and the hooks run without mu_.
 */
#include "internal/session/memory.h"

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"

namespace quiv::session {

namespace {

// NeedsRefresh compares strictly: with 4 minutes left the token is due, with exactly 5 it is not
// yet.
constexpr auto kRefreshAhead = std::chrono::minutes(5);
// Counted from when the posted logout task runs, not from when it is queued, because the task
// builds its own context.
constexpr auto kLogoutLimit = std::chrono::seconds(5);

std::string Encode(const std::string& token, const std::string& user_id, const Atom& atom) {
  nlohmann::json a = {{"id", atom.id}, {"name", atom.name}};
  if (atom.avatar_url) a["avatar_url"] = *atom.avatar_url;
  nlohmann::json j = {{"token", token}, {"user_id", user_id}, {"atom", a}};
  return j.dump();
}

struct Stored {
  std::string token;
  std::string user_id;
  Atom atom;
};

// An absent or null field stays empty, while one of the wrong type rejects the whole item: {}
// gives empty strings, {"token":5} gives nullopt. Restore decides which fields must not be empty.
std::optional<Stored> Decode(const std::string& raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Stored s;
  auto text = [](const nlohmann::json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text(j, "token", s.token) || !text(j, "user_id", s.user_id)) return std::nullopt;
  auto a = j.find("atom");
  if (a != j.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    if (!text(*a, "id", s.atom.id) || !text(*a, "name", s.atom.name)) return std::nullopt;
    std::string avatar;
    auto av = a->find("avatar_url");
    if (av != a->end() && !av->is_null()) {
      if (!av->is_string()) return std::nullopt;
      s.atom.avatar_url = av->get<std::string>();
    }
  }
  return s;
}

}  // namespace

// Splits the token at its two dots and reads exp from the middle part. For "h.abc.s" the dots are
// at 1 and 5, so the payload starts at 2 and is 5 - 1 - 1 = 3 characters long.
std::optional<base::Time> Expiry(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
  std::string_view payload(token.data() + first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto raw = base::Base64RawUrlDecode(payload);
  if (!raw) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto exp = j.find("exp");
  if (exp == j.end() || !exp->is_number()) return std::nullopt;
  int64_t secs = 0;
  // is_number_integer is true for unsigned values too, so the unsigned case comes first.
  if (exp->is_number_unsigned()) {
    auto u = exp->get<uint64_t>();
    // The limit is 9223372036, the largest count of seconds that still fits int64 when multiplied
    // to nanoseconds. It is checked before the cast, which could turn a larger value negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000)) return std::nullopt;
    secs = static_cast<int64_t>(u);
  } else if (exp->is_number_integer()) {
    secs = exp->get<int64_t>();
  } else {
    // A number written with a fraction or an exponent is parsed as a double: 1.9e9 is whole and
    // passes, 1.5 is refused.
    double d = exp->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d > 9.2e9) return std::nullopt;
    secs = static_cast<int64_t>(d);
  }
  if (secs <= 0 || secs > std::numeric_limits<int64_t>::max() / 1'000'000'000) return std::nullopt;
  return base::FromUnixSeconds(secs);
}

std::shared_ptr<Memory> Memory::New(std::shared_ptr<Api> api, std::shared_ptr<clock::Clock> clk,
                                    std::shared_ptr<secrets::Store> store,
                                    std::shared_ptr<clock::Executor> executor) {
  return std::make_shared<Memory>(std::move(api), std::move(clk), std::move(store), std::move(executor));
}

// A null api, executor or clock gets a default, so the methods call them unchecked; store_ may
// stay null and is tested at each use.
Memory::Memory(std::shared_ptr<Api> api, std::shared_ptr<clock::Clock> clk,
               std::shared_ptr<secrets::Store> store, std::shared_ptr<clock::Executor> executor)
    : api_(api ? std::move(api) : std::make_shared<NoRest>()),
      executor_(executor ? std::move(executor) : clock::DefaultExecutor()),
      clk_(clk ? std::move(clk) : clock::Real()),
      store_(std::move(store)) {}

void Memory::UseClock(std::shared_ptr<clock::Clock> clk) {
  std::lock_guard<std::mutex> l(mu_);
  clk_ = clk ? std::move(clk) : clock::Real();
}

// Nothing is copied between stores, and an Open, Restore or Take that has already read store_
// finishes with the old one.
void Memory::UseStore(std::shared_ptr<secrets::Store> store) {
  std::lock_guard<std::mutex> l(mu_);
  store_ = std::move(store);
}

base::Status Memory::Persist(const std::shared_ptr<secrets::Store>& store, const std::string& token,
                             const std::string& user_id, const Atom& atom) {
  if (!store) return base::Fail(secrets::kErrUnavailable);
  return store->Set(kItem, Encode(token, user_id, atom));
}

std::uint64_t Memory::Generation() {
  std::lock_guard<std::mutex> l(mu_);
  return gen_;
}

// pmu_ spans both writes: without it two Opens could interleave and leave one session in the store
// and the other in memory. mu_ is free during the store write, so readers of the token need not
// wait for it.
base::Result<std::uint64_t> Memory::Open(const std::string& token, const std::string& user_id,
                                         const Atom& atom) {
  std::lock_guard<std::mutex> p(pmu_);
  std::shared_ptr<secrets::Store> store;
  {
    std::lock_guard<std::mutex> l(mu_);
    store = store_;
  }
  if (auto st = Persist(store, token, user_id, atom); !st) return base::Fail(st.error());
  std::lock_guard<std::mutex> l(mu_);
  token_ = token;
  user_id_ = user_id;
  atom_ = atom;
  refreshed_at_ = clk_->Now();
  return ++gen_;
}

base::Result<Atom> Memory::Restore() {
  std::lock_guard<std::mutex> p(pmu_);
  std::shared_ptr<secrets::Store> store;
  {
    std::lock_guard<std::mutex> l(mu_);
    store = store_;
  }
  if (!store) return base::Fail(secrets::kErrNotFound);
  auto raw = store->Get(kItem);
  if (!raw) return base::Fail(raw.error());
  auto s = Decode(std::string(raw->view()));
  if (!s || s->token.empty() || s->atom.id.empty()) {
    // A damaged item would trip every later start; drop it.
    (void)store->Delete(kItem);
    return base::Fail(secrets::kErrNotFound);
  }
  std::lock_guard<std::mutex> l(mu_);
  token_ = s->token;
  user_id_ = s->user_id;
  atom_ = s->atom;
  // The item holds no refresh time, so the moment of the restore stands in for it.
  refreshed_at_ = clk_->Now();
  ++gen_;
  return s->atom;
}

// Without a generation TakeWhen has nothing to mismatch, so the optional is set.
std::pair<std::string, base::Status> Memory::Take() { return *TakeWhen(std::nullopt); }

std::optional<std::pair<std::string, base::Status>> Memory::TakeIf(std::uint64_t generation) {
  return TakeWhen(generation);
}

// Holding pmu_ until the delete is done keeps an Open from storing a new item that this delete
// would then remove.
std::optional<std::pair<std::string, base::Status>> Memory::TakeWhen(
    std::optional<std::uint64_t> generation) {
  std::lock_guard<std::mutex> p(pmu_);
  std::string old;
  std::shared_ptr<secrets::Store> store;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Compared under the same lock that clears the fields, so no other session can slip in
    // between.
    if (generation && *generation != gen_) return std::nullopt;
    ++gen_;
    old = std::move(token_);
    // A moved-from string has an unspecified value, and an empty token_ is what marks the session
    // as signed out.
    token_.clear();
    user_id_.clear();
    atom_ = Atom{};
    store = store_;
  }
  base::Status st;
  if (store) st = store->Delete(kItem);
  return std::make_pair(std::move(old), std::move(st));
}

std::string Memory::Token() {
  std::lock_guard<std::mutex> l(mu_);
  return token_;
}

Atom Memory::GetAtom() {
  std::lock_guard<std::mutex> l(mu_);
  return atom_;
}

std::optional<Creds> Memory::GetCreds() {
  std::lock_guard<std::mutex> l(mu_);
  if (token_.empty()) return std::nullopt;
  return Creds{token_, user_id_};
}

base::Time Memory::Now() {
  std::shared_ptr<clock::Clock> clk;
  {
    std::lock_guard<std::mutex> l(mu_);
    clk = clk_;
  }
  return clk->Now();
}

// A token already past its expiry gives a negative difference and counts as due; one without a
// readable expiry does not.
bool Memory::NeedsRefresh() {
  std::string token;
  std::shared_ptr<clock::Clock> clk;
  {
    std::lock_guard<std::mutex> l(mu_);
    token = token_;
    clk = clk_;
  }
  if (token.empty()) return false;
  auto exp = Expiry(token);
  if (!exp) return false;
  return *exp - clk->Now() < kRefreshAhead;
}

std::optional<Info> Memory::GetInfo(const std::string& device_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (token_.empty()) return std::nullopt;
  Info info;
  info.atom = atom_;
  info.device_id = device_id;
  auto exp = Expiry(token_);
  info.token_expires_at = base::FormatRFC3339(exp ? *exp : clk_->Now());
  if (refreshed_at_) info.refreshed_at = base::FormatRFC3339Nano(*refreshed_at_);
  return info;
}

void Memory::OnExpired(std::function<void(std::uint64_t)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  expired_ = std::move(fn);
}

void Memory::OnSlotWait(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  slot_wait_ = std::move(fn);
}

void Memory::Expired() { Expired(Generation()); }

// The hook is called after mu_ is released, so it may call back into Memory. Old generations are
// passed on too; TakeIf is what turns them away.
void Memory::Expired(std::uint64_t generation) {
  std::function<void(std::uint64_t)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    fn = expired_;
  }
  if (fn) fn(generation);
}

base::Status Memory::Refresh(const base::Context& ctx) {
  std::string old = Token();
  if (old.empty()) return base::Fail(kErrSessionExpired);

  // Wait for the slot, giving up when the caller's scope ends first.
  if (!rmu_.try_lock()) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      hook = slot_wait_;
    }
    if (hook) hook();
    // A timed_mutex cannot wait on a context, so the wait is cut into 20 ms slices with a look at
    // ctx after each.
    while (!rmu_.try_lock_for(std::chrono::milliseconds(20))) {
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
  }
  std::unique_lock<std::timed_mutex> slot(rmu_, std::adopt_lock);

  std::string now_token = Token();
  // If two callers start with "old" and the first stores "fresh-token", the second sees the
  // difference here and succeeds without a request.
  if (now_token != old) {
    // Another refresh, a sign-out or a sign-in happened while this one waited.
    if (now_token.empty()) return base::Fail(kErrSignedOut);
    return {};
  }

  auto fresh = api_->Refresh(ctx, old);
  if (!fresh) return base::Fail(fresh.error());

  // pmu_ stays held through the store write below, so a Take cannot delete the item just before
  // this write brings it back.
  std::unique_lock<std::mutex> p(pmu_);
  std::unique_lock<std::mutex> l(mu_);
  // gen_ is left alone: a renewed token is the same session, and TakeIf with its generation must
  // still work.
  if (token_ == old) {
    token_ = *fresh;
    refreshed_at_ = clk_->Now();
    std::string user_id = user_id_;
    Atom atom = atom_;
    auto store = store_;
    l.unlock();
    // The new token is in use either way; a failed write only costs the next start its session.
    if (store) (void)store->Set(kItem, Encode(*fresh, user_id, atom));
    return {};
  }
  bool signed_out = token_.empty();
  l.unlock();
  // The session changed under the request: the token the server just issued belongs to nobody, so end
  // it quietly. At shutdown the executor may drop this: the token then lapses on its own.
  executor_->Post([api = api_, token = *fresh] {
    (void)api->Logout(base::Context::WithTimeout(base::Context::Background(), kLogoutLimit), token);
  });
  // After a new sign-in there is a usable token, so the caller gets success.
  if (signed_out) return base::Fail(kErrSignedOut);
  return {};
}

}  // namespace quiv::session
