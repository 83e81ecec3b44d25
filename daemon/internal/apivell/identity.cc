/*
 * Posts sign-in requests to an identity REST service and turns what fails into errors a user can
 * read. SendVerificationCode yields a session info string that the caller passes, with the typed
 * code, to SignInWithPhoneNumber; SignInWithIdp stands alone with a Google token. All three go
 * through Post, and both sign-ins decode their answer with ReadSigned. The methods are const and
 * remember nothing between calls. A failure carries either a FirebaseError payload or another
 * error such as kErrUnreachable, and MapFirebase translates the first kind and leaves the rest to
 * MapAPI.
 */
#include "internal/apivell/identity.h"

#include "internal/apivell/decode.h"
#include "internal/secrets/secrets.h"

namespace quiv::apivell {

using nlohmann::json;

base::Error MakeFirebaseError(FirebaseError e) {
  // The text is built in its own statement because e is moved into the payload on the next one.
  std::string text = fmt::format("firebase: {} {}", e.status, e.message);
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const FirebaseError* AsFirebaseError(const base::Error& e) { return e.As<FirebaseError>(); }

base::Error MakeSignInError(SignInError e) {
  std::string text = e.reason + ": " + e.message;
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const SignInError* AsSignInError(const base::Error& e) { return e.As<SignInError>(); }

nodeapi::Problem SignInError::Problem() const {
  nodeapi::Problem p;
  p.reason = nodeapi::Reason(reason);
  p.message = message;
  p.retryable = retryable;
  p.args = args;
  return p;
}

base::Status Firebase::Post(const base::Context& ctx, const std::string& method, const json& request,
                            json* answer) const {
  // Without an injected client each call makes its own.
  auto client = http ? http : egress::Client(std::chrono::seconds(20));
  egress::Request req;
  req.method = "POST";
  req.url = base + "/accounts:" + method + "?key=" + egress::QueryEscape(key);
  req.body = request.dump();
  req.headers.emplace_back("Content-Type", "application/json");
  // Caps the answer at 1 MiB (1,048,576 bytes).
  req.max_body = 1u << 20;
  auto res = client->Do(ctx, req);
  // Every transport failure, a cancelled context included, reads as offline to the user.
  if (!res) return base::Fail(WrapCause(kErrUnreachable, res.error()));
  // A 5xx carries kErrUnreachable instead of a FirebaseError payload, so MapFirebase passes it on
  // to MapAPI.
  if (res->status >= 500) return base::Fail(WrapStatus(kErrUnreachable, res->status));
  if (res->status == 200) {
    // A caller that passes no answer needs only the 200; the body is then not parsed at all.
    if (!answer) return {};
    *answer = json::parse(res->body, nullptr, false);
    // JSON null decodes to an empty answer, whose missing members the callers then report.
    if (!answer->is_object() && !answer->is_null())
      return base::Fail("firebase: the answer is not a JSON object");
    return {};
  }
  // Stays empty when the body is not JSON or has no error.message string; MapFirebase then falls
  // to its general sign_in_failed. With "INVALID_CODE : some detail" the separator is found at 12,
  // which leaves "INVALID_CODE" for the exact comparisons there.
  std::string message;
  json j = json::parse(res->body, nullptr, false);
  if (j.is_object()) {
    if (auto err = j.find("error"); err != j.end() && err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  // The service appends details after " : "; only a separator after the first character cuts.
  if (auto cut = message.find(" : "); cut != std::string::npos && cut > 0) message.resize(cut);
  return base::Fail(MakeFirebaseError({res->status, message}));
}

base::Result<std::string> Firebase::SendVerificationCode(const base::Context& ctx,
                                                         const std::string& phone) const {
  json answer;
  if (auto st =
          Post(ctx, "sendVerificationCode", {{"phoneNumber", phone}, {"recaptchaToken", "eaq"}}, &answer);
      !st) {
    return base::Fail(st.error());
  }
  Obj o(answer);
  std::string info = o.Str("sessionInfo");
  if (!o.ok) return base::Fail("firebase: the answer does not decode");
  // The word is made here, not by the service; the status 200 tells that the call itself went
  // through.
  if (info.empty()) return base::Fail(MakeFirebaseError({200, "NO_SESSION_INFO"}));
  if (add_secret) add_secret(info);
  return info;
}

namespace {

// Only the id token and the local id are required; the other fields may come back empty. The
// partial result is written only when one of those two is missing, and stays untouched when the
// answer does not decode or Post fails.
base::Result<Signed> ReadSigned(const json& answer, const std::function<void(std::string_view)>& add_secret,
                                Signed* partial) {
  Obj o(answer);
  Signed s;
  s.id_token = o.Str("idToken");
  s.local_id = o.Str("localId");
  s.email = o.Str("email");
  s.display_name = o.Str("displayName");
  s.first_name = o.Str("firstName");
  s.last_name = o.Str("lastName");
  s.photo_url = o.Str("photoUrl");
  s.federated_id = o.Str("federatedId");
  if (!o.ok) return base::Fail("firebase: the answer does not decode");
  // Runs before the check below, because a token that came without a local id still leaves through
  // partial.
  if (add_secret && !s.id_token.empty()) add_secret(s.id_token);
  if (s.id_token.empty() || s.local_id.empty()) {
    if (partial) *partial = s;
    return base::Fail(MakeFirebaseError({200, "NO_ID_TOKEN"}));
  }
  return s;
}

}  // namespace

base::Result<Signed> Firebase::SignInWithPhoneNumber(const base::Context& ctx,
                                                     const std::string& session_info, const std::string& code,
                                                     Signed* partial) const {
  json answer;
  if (auto st = Post(ctx, "signInWithPhoneNumber", {{"sessionInfo", session_info}, {"code", code}}, &answer);
      !st) {
    return base::Fail(st.error());
  }
  return ReadSigned(answer, add_secret, partial);
}

base::Result<Signed> Firebase::SignInWithIdp(const base::Context& ctx, const std::string& google_id_token,
                                             Signed* partial) const {
  // The hook gets the token before it is copied into the request body.
  if (add_secret) add_secret(google_id_token);
  // postBody is a form-encoded string inside the JSON, so both values are escaped; a raw "&" or
  // "=" in one would otherwise split it into further fields.
  json request = {{"postBody", "id_token=" + egress::QueryEscape(google_id_token) +
                                   "&providerId=" + egress::QueryEscape(google_provider_id)},
                  {"requestUri", "http://localhost"},
                  {"returnSecureToken", true},
                  {"returnIdpCredential", true}};
  json answer;
  if (auto st = Post(ctx, "signInWithIdp", request, &answer); !st) return base::Fail(st.error());
  return ReadSigned(answer, add_secret, partial);
}

SignInError MapFirebase(const base::Error& e) {
  const FirebaseError* f = AsFirebaseError(e);
  // MapAPI returns nullopt only for an empty optional, and e is always present here, so the
  // dereference holds.
  if (!f) return *MapAPI(e);
  const std::string& m = f->message;
  // A wrong code is retryable because the same session can take another try; an expired one,
  // below, needs a new call to SendVerificationCode.
  if (m == "INVALID_CODE" || m == "MISSING_CODE") return {"otp_wrong", "that code is not right", true, {}};
  if (m == "CODE_EXPIRED" || m == "SESSION_EXPIRED" || m == "INVALID_SESSION_INFO" ||
      m == "MISSING_SESSION_INFO") {
    return {"otp_expired", "that code has expired; ask for another", false, {}};
  }
  if (m == "QUOTA_EXCEEDED" || m == "TOO_MANY_ATTEMPTS_TRY_LATER") {
    return {"otp_rate_limited", "too many tries; wait a little", true, {}};
  }
  if (m == "INVALID_PHONE_NUMBER" || m == "MISSING_PHONE_NUMBER") {
    return {"sign_in_failed", "that phone number isn't valid", false, {}};
  }
  // Also the end for NO_SESSION_INFO, NO_ID_TOKEN and an empty word.
  return {"sign_in_failed", "sign-in failed", false, {}};
}

// No error in gives no error out. HTTP refusals are looked at first, from specific to general, and
// the sentinel errors only when there is no HTTPError payload.
std::optional<SignInError> MapAPI(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  const base::Error& e = *err;
  if (const HTTPError* h = AsHTTPError(e)) {
    if (h->status == 429)
      return SignInError{"otp_rate_limited", "too many codes asked for; wait a little", true, {}};
    // The two named codes are tested before should_link, so a 409 that has both a code and the
    // link flag gets the more exact reason.
    if (h->status == 409 && h->code == "no_such_sanctuary") {
      SignInError s{"no_sanctuary", "no sanctuary holds this Google account", false, {}};
      if (!h->masked_email.empty()) s.args["masked_email"] = h->masked_email;
      return s;
    }
    if (h->status == 409 && h->code == "ambiguous_sanctuary") {
      return SignInError{
          "ambiguous_sanctuary", "more than one sanctuary claims this Google account", false, {}};
    }
    if (h->status == 409 && h->should_link) {
      return SignInError{"account_conflict", "this number or email belongs to another sign-in", false, {}};
    }
    if (h->status == 403 && h->waitlisted)
      return SignInError{"invite_required", "this sanctuary is by invitation", false, {}};
    // Takes what the cases above left below 500, such as a 403 without the waitlist flag or a 409
    // with an unknown code.
    if (h->status < 500) return SignInError{"sign_in_failed", "sign-in was refused", false, {}};
    return SignInError{"sign_in_unavailable", "sign-in is unavailable right now", true, {}};
  }
  if (e.Is(kErrUnreachable)) return SignInError{"offline", "can't reach Quivlets", true, {}};
  if (e.Is(secrets::kErrUnavailable)) {
    return SignInError{"keychain_unavailable", "the secret store is unavailable", true, {}};
  }
  // A cancelled or timed-out context gets the same reason as an unreachable service.
  if (base::IsContextEnd(e)) {
    return SignInError{"offline", "can't reach Quivlets", true, {}};
  }
  return SignInError{"sign_in_failed", "sign-in failed", false, {}};
}

}  // namespace quiv::apivell
