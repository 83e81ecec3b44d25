// The test cloud's shared state: what the account API, the identity service and the OAuth provider
// know, behind one lock. Tests read and change it with With(); the helpers below cover the usual
// set-ups.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::testcloud {

using Time = std::chrono::system_clock::time_point;

struct Droplet {
  bool active = false;
  std::string status;  // "provisioning", "running", ...
  std::string ip;
  std::string companion;  // endpoints.companion
  bool https = false;
  std::string node_host;
};

struct Account {
  std::string id;  // numeric text
  std::string phone;
  std::string google_sub;
  std::string email;
  std::string first_name;
  std::string display_name;
  std::string avatar;
  bool waitlisted = false;
  std::string sanctuary_name;  // named in login answers when not empty
  std::string masked_email;
  bool sanctuary_closed = false;  // every authorised call answers 403 closed_sanctuary
  Droplet droplet;
  // Key state.
  std::string sign_public_key_b64;  // "" answers null
  std::string keyring;              // "" answers null
  std::int64_t amk_generation = 0;
  std::string encryption_key_b64;           // "" answers 404
  std::int64_t encryption_key_version = 1;  // answered with the key
  std::optional<std::string> context_blob;  // nullopt answers 404
  std::int64_t context_version = 0;
};

struct Session {
  std::string user_id;
  std::string device_id;  // set when the device registers under this session
  bool expired = false;   // answers 403 (session expired)
};

struct Device {
  std::string user_id;
  std::string label;
  std::string platform;
  bool removed = false;  // its sessions answer 401 device_removed
  // How GET /api/keys/devices lists it, in the order the devices came (seq).
  std::string kind = "laptop";
  std::string created_at, last_seen_at;  // "" leaves the field out
  std::optional<bool> can_remove;        // nullopt answers null
  bool push_only = false;                // a phone known by its push registration: listed without an id
  std::int64_t seq = 0;
};

struct KeyHandoff {
  std::string user_id;
  std::string sealed_b64;  // "" while the phone has not deposited
  Time expires;
  bool taken = false;
};

struct DeviceHandoff {
  std::string eph_pub;
  std::string label;
  std::optional<std::int64_t> atom_id;
  Time expires;
  std::int64_t ttl_s = 600;
  bool approved = false;
  std::string session_b64;  // deposited by the phone
  std::string key_b64;
  bool key_skipped = false;  // the phone finished without sending the key
  bool session_taken = false;
  bool done = false;  // the key (or its skip) was taken: the mailbox is spent
};

struct OtpSession {
  std::string phone;
  std::string code;
  Time expires;
  bool used = false;
};

struct IdentityUser {  // a user of the identity service
  std::string local_id;
  std::string phone;
  std::string email;
  std::string display_name;
  std::string first_name;
  std::string last_name;
  std::string photo_url;
  std::string google_sub;
};

struct GoogleIdentity {  // who signs in at the OAuth provider's consent step
  std::string sub = "104857600000000000001";
  std::string email = "river@example.com";
  std::string name = "River Stone";
  std::string given_name = "River";
  std::string family_name = "Stone";
  std::string picture = "https://pictures.example/river.png";
};

struct AuthCode {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  GoogleIdentity who;
  Time expires;
  bool used = false;
};

struct Data {
  std::map<std::string, Account> accounts;     // by id
  std::map<std::string, Session> sessions;     // by token
  std::map<std::string, Device> devices;       // by device id
  std::map<std::string, KeyHandoff> handoffs;  // by id
  std::map<std::string, DeviceHandoff> device_handoffs;
  std::map<std::string, OtpSession> otp;                   // by session info
  std::map<std::string, IdentityUser> identity_users;      // by local id
  std::map<std::string, std::string> identity_tokens;      // id token -> local id
  std::map<std::string, GoogleIdentity> google_id_tokens;  // Google id token -> who
  std::map<std::string, AuthCode> auth_codes;
  std::vector<std::string> otp_sent;  // phone numbers the API's send-otp was asked for
  GoogleIdentity next_google;
  std::string otp_code = "123456";  // the code the identity service sends
  bool oauth_deny = false;          // the consent step answers access_denied
  std::string transcript = "hello from the test cloud";
  // Voice ids the speech proxy refuses (422), as it does a voice it cannot use.
  std::set<std::string> refused_voices;
  // The sealed health archive GET /api/health-data pages through, and the most rows one page gives.
  nlohmann::json health_records = nlohmann::json::array();
  std::int64_t health_page = 100;
  // The droplet's Memory: its copy of the pages, the op records in the order they came, and what
  // the phone can do with them.
  struct WikiPage {
    std::string body, status = "active";
    std::int64_t version = 1;
  };
  struct WikiOpRecord {
    std::int64_t seq = 0, applied_version = 0;
    std::string op_id, page_id, state = "pending", reason, current_line;
  };
  std::map<std::string, WikiPage> wiki_pages;  // by page id
  std::vector<WikiOpRecord> wiki_ops;
  std::string wiki_phone = "yes";  // phone_can_apply
  std::int64_t wiki_seq = 0;
  // The droplet's Stream: whether it holds the key to seal new events, and a status its export is
  // refused with (0: answered).
  bool stream_key_ready = true;
  int stream_export_status = 0;
  std::int64_t next_account = 1000;
  std::int64_t next_device = 1;  // the seq of the next device
  // Above 0: session tokens are JWT-shaped, their `exp` this many seconds after they were issued.
  std::int64_t jwt_session_ttl_s = 0;
};

class State {
 public:
  State();

  // Runs f with the data under the lock; f must not call back into the State.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(data_);
  }

  // A new account; its id is returned.
  std::string AddAccount(Account account);
  // A session token for the account (optionally bound to a device).
  std::string IssueSession(const std::string& user_id, const std::string& device_id = "");
  // Marks a device removed: its sessions are then refused with "device_removed".
  void RemoveDevice(const std::string& device_id);
  void ExpireSession(const std::string& token);
  // The phone's side of the key hand-off: deposits the sealed key for the laptop to take.
  bool DepositHandoff(const std::string& id, const std::string& sealed_b64);
  // The phone's side of the device hand-off: approves it with the sealed session and key it has
  // now (either may be "" and come later).
  bool ApproveDeviceHandoff(const std::string& id, const std::string& session_b64,
                            const std::string& key_b64);
  // The key of an approved device hand-off, after the session; "" finishes it without a key.
  bool DepositDeviceKey(const std::string& id, const std::string& key_b64);

  // Tokens: every token the cloud issues (and every bearer token it is shown) gets a small id.
  std::string NewToken(std::string_view prefix);
  // A session token for that account: opaque, or JWT-shaped with `exp` when d asks for it. Takes
  // the data already under the lock.
  std::string NewSessionToken(const Data& d, const std::string& user_id);
  int TokenId(std::string_view token);
  void RegisterToken(std::string_view token) { TokenId(token); }
  // The text with every known token replaced by "<token:N>".
  std::string Redact(std::string text) const;

  void Reset();

 private:
  int TokenIdLocked(std::string_view token);

  mutable std::mutex mu_;
  Data data_;
  mutable std::mutex tokens_mu_;
  std::map<std::string, int, std::less<>> tokens_;
};

}  // namespace quiv::testcloud
