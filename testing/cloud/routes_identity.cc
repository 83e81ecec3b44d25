// The identity service's REST routes and the OAuth provider for installed apps, over the shared
// State: a phone code or a Google sign-in here gives the identity token that the account API's login
// accepts.
#include <cctype>

#include "internal/base/digest.h"
#include "internal/base/random.h"
#include "internal/egress/url.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

// Wraps an error in the identity API's envelope and repeats the HTTP status as error.code, so a
// 400 carries the number in both the status line and the body. The errors array is always empty,
// so a caller can tell failures apart only by the message text.
HttpResponse IdErr(int status, const std::string& message) {
  return HttpResponse::Json(status,
                            {{"error", {{"code", status}, {"message", message}, {"errors", json::array()}}}});
}

// Accepts a plus sign followed by 7 to 15 digits and nothing else, since the size limits of 8 and
// 16 count the plus. For example, +15550100 passes with nine characters, while a number written
// with spaces or dashes fails. The size test comes first, so p[0] is not read on an empty string.
bool ValidPhone(const std::string& p) {
  if (p.size() < 8 || p.size() > 16 || p[0] != '+') return false;
  // The cast matters because isdigit is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  return std::all_of(p.begin() + 1, p.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Scans the users for the first match and creates one if there is none. A new user has only its
// random local_id set, so the caller must fill in the field it matched on, or the next sign-in
// would create yet another user. The result refers into d, so use it only inside the State::With
// call that supplied d.
IdentityUser& UserBy(Data& d, const std::function<bool(const IdentityUser&)>& match) {
  for (auto& [id, u] : d.identity_users) {
    if (match(u)) return u;
  }
  std::string id = base::RandomHex(14);
  IdentityUser& u = d.identity_users[id];
  u.local_id = id;
  return u;
}

// Issues a fresh identity token for the user and records which local_id it stands for. Earlier
// tokens of the same user are not removed here, so repeated sign-ins leave several entries
// pointing at one account. It writes to d and must therefore run inside State::With.
json SignedJson(State& state, Data& d, const IdentityUser& u) {
  std::string id_token = state.NewToken("tid_");
  d.identity_tokens[id_token] = u.local_id;
  json out = {{"idToken", id_token},       {"refreshToken", state.NewToken("trt_")},
              {"expiresIn", "3600"},       {"localId", u.local_id},
              {"email", u.email},          {"displayName", u.display_name},
              {"firstName", u.first_name}, {"lastName", u.last_name},
              {"photoUrl", u.photo_url}};
  // Phone and Google fields appear only when the account has them, so a phone-only user gets no
  // providerId at all.
  if (!u.phone.empty()) out["phoneNumber"] = u.phone;
  if (!u.google_sub.empty()) {
    out["federatedId"] = "https://accounts.google.com/" + u.google_sub;
    out["providerId"] = "google.com";
  }
  return out;
}

bool IsLoopbackRedirect(const std::string& uri) {
  auto u = egress::ParseUrl(uri);
  if (!u || u->scheme != "http") return false;
  auto host = u->Hostname();
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

void InstallIdentityRoutes(Cloud& cloud) {
  // The key is copied into the handlers because they run after this function has returned. A later
  // change to the config does not reach routes that are already installed.
  const std::string key = cloud.config().identity_api_key;

  // Puts two checks in front of a handler: the key in the query, then a readable JSON body. The
  // key is tested first, so a request wrong on both counts gets the key error. Handlers wrapped
  // this way can call req.Json() without checking the body again.
  auto keyed = [key](Handler h) {
    return [key, h](const HttpRequest& req, State& state) {
      if (req.Query("key") != key) return IdErr(400, "API key not valid. Please pass a valid API key.");
      auto in = JsonBody(req);
      if (in.refusal) return IdErr(400, "INVALID_JSON_PAYLOAD");
      return h(req, state);
    };
  };

  cloud.Route("identity", "POST", "/v1/accounts:sendVerificationCode",
              keyed([](const HttpRequest& req, State& state) {
                json in = req.Json();
                std::string phone = Str(in, "phoneNumber");
                if (phone.empty()) return IdErr(400, "MISSING_PHONE_NUMBER");
                if (!ValidPhone(phone)) return IdErr(400, "INVALID_PHONE_NUMBER : Invalid format.");
                std::string info = state.NewToken("tsi_");
                state.With([&](Data& d) {
                  // The session starts unused and lasts five minutes. It takes the code configured
                  // at this moment, so changing d.otp_code later affects only sessions opened
                  // afterwards.
                  d.otp[info] = OtpSession{phone, d.otp_code,
                                           std::chrono::system_clock::now() + std::chrono::minutes(5), false};
                });
                return HttpResponse::Json(200, {{"sessionInfo", info}});
              }));

  cloud.Route("identity", "POST", "/v1/accounts:signInWithPhoneNumber",
              keyed([](const HttpRequest& req, State& state) {
                json in = req.Json();
                std::string info = Str(in, "sessionInfo"), code = Str(in, "code");
                if (info.empty()) return IdErr(400, "MISSING_SESSION_INFO");
                if (code.empty()) return IdErr(400, "MISSING_CODE");
                // Lookup, checks and marking as used happen in one With call, so the session is
                // judged and spent in a single step.
                return state.With([&](Data& d) {
                  auto it = d.otp.find(info);
                  if (it == d.otp.end()) return IdErr(400, "INVALID_SESSION_INFO");
                  OtpSession& s = it->second;
                  // This comes before the code comparison, so a spent or expired session reports
                  // SESSION_EXPIRED even when the code is right.
                  if (s.used || std::chrono::system_clock::now() >= s.expires)
                    return IdErr(400, "SESSION_EXPIRED");
                  if (code != s.code)
                    return IdErr(400, "INVALID_CODE : The SMS verification code is invalid.");
                  // Only a correct code spends the session. A wrong one returns above and leaves
                  // it open for another try until it expires.
                  s.used = true;
                  std::string phone = s.phone;
                  // Matches on the phone alone, so a person who also signs in with Google gets a
                  // separate account.
                  IdentityUser& u = UserBy(d, [&](const IdentityUser& x) { return x.phone == phone; });
                  u.phone = phone;
                  return HttpResponse::Json(200, SignedJson(state, d, u));
                });
              }));

  cloud.Route("identity", "POST", "/v1/accounts:signInWithIdp",
              keyed([](const HttpRequest& req, State& state) {
                json in = req.Json();
                auto form = egress::ParseQuery(Str(in, "postBody"));
                std::string id_token, provider;
                // If a field is repeated, the first non-empty value wins.
                for (const auto& [k, v] : form) {
                  if (k == "id_token" && id_token.empty()) id_token = v;
                  if (k == "providerId" && provider.empty()) provider = v;
                }
                if (provider != "google.com")
                  return IdErr(400, "INVALID_PROVIDER_ID : Provider Id is not supported.");
                return state.With([&](Data& d) {
                  // The token is recognised by exact lookup among those the /token route issued,
                  // not by decoding it. The entry stays after use, so the same token can sign in
                  // again.
                  auto it = d.google_id_tokens.find(id_token);
                  if (it == d.google_id_tokens.end())
                    return IdErr(400, "INVALID_IDP_RESPONSE : The supplied auth credential is malformed");
                  GoogleIdentity who = it->second;
                  IdentityUser& u = UserBy(d, [&](const IdentityUser& x) { return x.google_sub == who.sub; });
                  // The profile is overwritten on every sign-in, so changed names or pictures
                  // replace the stored ones while local_id stays the same.
                  u.google_sub = who.sub;
                  u.email = who.email;
                  u.display_name = who.name;
                  u.first_name = who.given_name;
                  u.last_name = who.family_name;
                  u.photo_url = who.picture;
                  return HttpResponse::Json(200, SignedJson(state, d, u));
                });
              }));
}

void InstallOAuthRoutes(Cloud& cloud) {
  const std::string client_id = cloud.config().oauth_client_id;
  const std::string client_secret = cloud.config().oauth_client_secret;

  cloud.Route("oauth", "GET", "/authorize", [client_id](const HttpRequest& req, State& state) {
    std::string redirect = req.Query("redirect_uri");
    // Until the client and redirect are accepted, errors are answered directly as text.
    // Redirecting them would send the browser to an address that has not been checked.
    if (req.Query("client_id") != client_id) return HttpResponse::Text(400, "invalid_client");
    if (!IsLoopbackRedirect(redirect)) return HttpResponse::Text(400, "redirect_uri_mismatch");
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    std::string state_param = egress::QueryEscape(req.Query("state"));
    std::string challenge = req.Query("code_challenge");
    // An S256 challenge is a 32-byte digest in base64url, which takes 43 characters without
    // padding, hence the lower limit and the alphabet.
    bool challenge_ok = challenge.size() >= 43 && challenge.size() <= 128 &&
                        std::all_of(challenge.begin(), challenge.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                        });
    if (req.Query("response_type") != "code" || req.Query("code_challenge_method") != "S256" ||
        !challenge_ok) {
      return HttpResponse::Redirect(302, redirect + sep + "error=invalid_request&state=" + state_param);
    }
    return state.With([&](Data& d) {
      if (d.oauth_deny)
        return HttpResponse::Redirect(302, redirect + sep + "error=access_denied&state=" + state_param);
      std::string code = state.NewToken("tac_");
      // The code is bound to the redirect, the challenge and the identity chosen at this moment.
      // Changing next_google between /authorize and /token does not alter who signs in.
      d.auth_codes[code] = AuthCode{client_id,
                                    redirect,
                                    challenge,
                                    d.next_google,
                                    std::chrono::system_clock::now() + std::chrono::minutes(5),
                                    false};
      return HttpResponse::Redirect(
          302, redirect + sep + "code=" + egress::QueryEscape(code) + "&state=" + state_param);
    });
  });

  cloud.Route("oauth", "POST", "/token", [client_id, client_secret](const HttpRequest& req, State& state) {
    std::map<std::string, std::string> form;
    // emplace keeps the first value of a repeated field. Reading an absent field below yields an
    // empty string, which then fails the comparisons.
    for (auto& [k, v] : req.Form()) form.emplace(k, v);
    auto bad = [](const char* error, const char* why) {
      return HttpResponse::Json(400, {{"error", error}, {"error_description", why}});
    };
    // Only the start is compared, so a charset parameter after the media type is accepted.
    if (req.Header("content-type").value_or("").rfind("application/x-www-form-urlencoded", 0) != 0) {
      return bad("invalid_request", "the body is not a form");
    }
    if (form["grant_type"] != "authorization_code")
      return bad("unsupported_grant_type", "only authorization_code");
    if (form["client_id"] != client_id) return HttpResponse::Json(401, {{"error", "invalid_client"}});
    // With no secret configured, this check is skipped and the client is identified by client_id
    // alone.
    if (!client_secret.empty() && form["client_secret"] != client_secret) {
      return HttpResponse::Json(401, {{"error", "invalid_client"}});
    }
    return state.With([&](Data& d) {
      auto it = d.auth_codes.find(form["code"]);
      if (it == d.auth_codes.end() || it->second.used ||
          std::chrono::system_clock::now() >= it->second.expires) {
        return bad("invalid_grant", "the code is unknown, used or expired");
      }
      AuthCode& code = it->second;
      code.used = true;  // a code is good for one exchange, right or wrong
      if (form["redirect_uri"] != code.redirect_uri)
        return bad("invalid_grant", "redirect_uri does not match");
      // The PKCE check: hashing the verifier must reproduce the challenge stored by /authorize,
      // which ties the exchange to whoever started the flow.
      if (Base64Url(base::Sha256(form["code_verifier"])) != code.challenge) {
        return bad("invalid_grant", "code_verifier does not match the challenge");
      }
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch());
      json claims = {{"iss", "https://accounts.google.com"},
                     {"aud", client_id},
                     {"sub", code.who.sub},
                     {"email", code.who.email},
                     {"email_verified", true},
                     {"name", code.who.name},
                     {"given_name", code.who.given_name},
                     {"family_name", code.who.family_name},
                     {"picture", code.who.picture},
                     {"iat", now.count()},
                     {"exp", now.count() + 3600}};
      std::string header = Base64Url(json({{"alg", "RS256"}, {"kid", "test-cloud"}, {"typ", "JWT"}}).dump());
      // The third part is random bytes rather than a signature over the first two. It makes each
      // token distinct, and signInWithIdp finds the token by its whole text.
      std::string id_token = header + "." + Base64Url(claims.dump()) + "." + Base64Url(base::RandomBytes(32));
      state.RegisterToken(id_token);
      d.google_id_tokens[id_token] = code.who;
      return HttpResponse::Json(200, {{"access_token", state.NewToken("tat_")},
                                      {"expires_in", 3599},
                                      {"scope", "openid email profile"},
                                      {"token_type", "Bearer"},
                                      {"id_token", id_token}});
    });
  });
}

}  // namespace quiv::testcloud
