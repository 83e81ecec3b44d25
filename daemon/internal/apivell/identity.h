// The identity service's client (send a phone code, sign in with phone and code, sign in with a
// Google identity token) and the two tables that turn every sign-in failure into the sign-in error
// the user sees: one for the identity service's error words and one for the account API's refusals.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/apivell/apivell.h"

namespace quiv::apivell {

// A refusal of the identity service: its status (200 for an answer that lacked what was needed) and
// its error word, carried as the payload of its error ("firebase: 400 INVALID_CODE").
struct FirebaseError {
  std::int64_t status = 0;
  std::string message;
};
base::Error MakeFirebaseError(FirebaseError e);
const FirebaseError* AsFirebaseError(const base::Error& e);

struct Signed {
  std::string id_token;
  std::string local_id;
  std::string email;
  std::string display_name;
  std::string first_name;
  std::string last_name;
  std::string photo_url;
  std::string federated_id;
};

// The sign-in error that reaches the user ("<reason>: <message>").
struct SignInError {
  std::string reason;
  std::string message;
  bool retryable = false;
  std::map<std::string, std::string> args;
  nodeapi::Problem Problem() const;
};
base::Error MakeSignInError(SignInError e);
const SignInError* AsSignInError(const base::Error& e);

struct Firebase {
  std::string base;  // the service's base URL, e.g. "https://identitytoolkit.example/v1"
  std::string key;   // the project's web API key (a secret setting)
  std::shared_ptr<egress::HttpClient> http;  // defaults to an egress client with a 20 s limit
  std::string google_provider_id = "google.com";
  std::function<void(std::string_view)> add_secret;

  base::Result<std::string> SendVerificationCode(const base::Context& ctx, const std::string& phone) const;
  // On a missing id token or local id the error is NO_ID_TOKEN and `partial` (when given) holds the
  // fields read so far.
  base::Result<Signed> SignInWithPhoneNumber(const base::Context& ctx, const std::string& session_info,
                                             const std::string& code, Signed* partial = nullptr) const;
  base::Result<Signed> SignInWithIdp(const base::Context& ctx, const std::string& google_id_token,
                                     Signed* partial = nullptr) const;

  base::Status Post(const base::Context& ctx, const std::string& method, const nlohmann::json& request,
                    nlohmann::json* answer) const;
};

// Identity-service failures as the user's sign-in error; anything else goes to MapAPI.
SignInError MapFirebase(const base::Error& e);
// Account API failures (and transport, secret-store and context failures) as the user's sign-in error.
std::optional<SignInError> MapAPI(const std::optional<base::Error>& e);

}  // namespace quiv::apivell
