/*
 * Forwards each hand-off call to the shared client and turns its reply into the structs the
 * service works with. A failed call passes the client's error on unchanged, so the service can
 * still tell an expired mailbox from a used one. Nothing is retried or remembered between calls;
 * the client is the only state. Replies that carry secrets are copied out and then wiped in place.
 */
#include "internal/handoff/rest.h"

#include "internal/apivell/apivell.h"
#include "internal/keys/secure.h"

namespace quiv::handoff {

base::Status RestAPI::CancelHandoff(const base::Context& ctx, const std::string& token,
                                    const std::string& id) {
  return client_->CancelHandoff(ctx, token, id);
}

base::Result<KeyDirectory> RestAPI::EncryptionKey(const base::Context& ctx, const std::string& token,
                                                  const std::string& user_id) {
  auto r = client_->EncryptionKey(ctx, token, user_id);
  if (!r) return base::Fail(r.error());
  // found travels beside the key, because Settle tells the prover from it whether a published key
  // exists at all.
  return KeyDirectory{r->found, std::move(r->public_key)};
}

base::Result<KeysState> RestAPI::GetKeysState(const base::Context& ctx, const std::string& token) {
  auto r = client_->GetKeysState(ctx, token);
  if (!r) return base::Fail(r.error());
  // A missing signing key becomes an empty string, but the keyring stays optional: Settle passes
  // an absent keyring to the prover as absent.
  return KeysState{r->sign_public_key.value_or(""), std::move(r->keyring), r->amk_generation};
}

base::Result<Mailbox> RestAPI::OpenHandoff(const base::Context& ctx, const std::string& token) {
  auto r = client_->OpenHandoff(ctx, token);
  if (!r) return base::Fail(r.error());
  // expires is passed on as it came; OpenKeyOnly puts its own lifetime in place of a default time.
  return Mailbox{std::move(r->id), r->expires};
}

base::Result<Taken> RestAPI::TakeHandoff(const base::Context& ctx, const std::string& token,
                                         const std::string& id) {
  auto r = client_->TakeHandoff(ctx, token, id);
  if (!r) return base::Fail(r.error());
  // PollOnce looks at waiting first and reads sealed only when it is false.
  return Taken{std::move(r->sealed), r->waiting, r->expires};
}

base::Status RestAPI::CancelDeviceHandoff(const base::Context& ctx, const std::string& id) {
  return client_->CancelDeviceHandoff(ctx, id);
}

base::Result<DeviceMailbox> RestAPI::OpenDeviceHandoff(const base::Context& ctx, const std::string& eph_pub,
                                                       const std::string& label, const std::string& atom_id) {
  auto r = client_->OpenDeviceHandoff(ctx, eph_pub, label, atom_id);
  if (!r) return base::Fail(r.error());
  return DeviceMailbox{std::move(r->id), r->expires, r->ttl};
}

base::Status RestAPI::RegisterDevice(const base::Context& ctx, const std::string& token,
                                     const std::string& device_id, const std::string& label,
                                     const std::string& platform) {
  return client_->RegisterDevice(ctx, token, device_id, label, platform);
}

base::Result<DeviceTaken> RestAPI::TakeDeviceHandoff(const base::Context& ctx, const std::string& id) {
  auto r = client_->TakeDeviceHandoff(ctx, id);
  if (!r) return base::Fail(r.error());
  DeviceTaken t;
  // value_or copies here, which leaves the client's strings intact for the wipes below. An absent
  // session or key becomes an empty string.
  t.session = r->session.value_or("");
  t.key = r->key.value_or("");
  t.done = r->done;
  t.waiting = r->waiting;
  t.approved = r->approved;
  t.key_deposited = r->key_deposited;
  t.session_taken = r->session_taken;
  t.expires = r->expires;
  // Clears the reply's own copies before they are freed; the copies in t are now the caller's to
  // wipe.
  if (r->session) keys::Wipe(*r->session);
  if (r->key) keys::Wipe(*r->key);
  return t;
}

base::Result<Profile> RestAPI::UserProfile(const base::Context& ctx, const std::string& token,
                                           const std::string& user_id) {
  auto r = client_->UserProfile(ctx, token, user_id);
  if (!r) return base::Fail(r.error());
  return Profile{std::move(r->name), std::move(r->avatar_url)};
}

}  // namespace quiv::handoff
