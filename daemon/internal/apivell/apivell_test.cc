/*
 * Drives the API client, and the identity client used beside it, over HTTP against a test cloud,
 * and checks both the decoded results and the requests the cloud logged. The fixture gives each
 * test a new cloud with one account and one session. Tests either change the cloud's state and let
 * it answer by itself, or script a status and body for one route. A one-time script is spent by
 * the next matching request, so it is set right before the call it is meant for. Wipe orders are
 * queued on a manual executor and run when the fixture drains it.
 */
#include "internal/apivell/apivell.h"

#include <future>

#include <gtest/gtest.h>

#include "internal/apivell/identity.h"
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/secrets/secrets.h"
#include "testing/cloud/testcloud.h"

namespace quiv::apivell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testcloud::Scripted;

// Two clients share one cloud and one egress client: `client` uses the TLS origin and `plain` the
// http one. A test can therefore send the same refusal down both and compare what each may order.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    egress::Options o;
    // Caps each request made through the shared client, so a hanging answer fails a test after
    // three seconds.
    o.timeout = 3s;
    // The test cloud signs with its own CA. Without this extra root the calls through `client`
    // would fail in the TLS handshake.
    o.extra_roots_pem = cloud->CaPem();
    http = std::make_shared<egress::HttpClient>(o);
    Options opts;
    // With the manual executor a wipe callback waits until the test drains the queue, so its
    // timing can be checked without sleeping.
    opts.executor = tasks;
    // The text belongs to the caller and is only lent for the call, so the hook stores an owned
    // copy and not the view.
    opts.add_secret = [this](std::string_view s) {
      std::lock_guard lock(mu);
      secrets_seen.emplace_back(s);
    };
    // The extra slashes are input for BaseLosesTrailingSlashes. Route paths start with a slash of
    // their own, so a base kept as given would ask for "///api/wallet/allowance".
    client = std::make_unique<Client>(cloud->Url("api", true) + "//", http, opts);
    // No add_secret is set here, so tokens that go through `plain` do not appear in secrets_seen.
    plain = std::make_unique<Client>(cloud->Url("api"), http, Options{.executor = tasks});
    user = cloud->state().AddAccount({.first_name = "Ada", .avatar = "https://a/ada.png"});
    token = cloud->state().IssueSession(user);
  }

  // The wipe reason `call` ordered through c's callback; "" when it ordered none. The callback is a
  // task of the clients' executor, never run on the caller's stack.
  std::string WipeOf(Client& c, const std::function<void()>& call) {
    // Keeps the first reason only. An order with an empty reason and no order at all both come
    // back as "".
    std::optional<std::string> got;
    c.OnWipe([&](std::string r) {
      if (!got) got = std::move(r);
    });
    call();
    // Checked before the drain: a value here would mean the callback ran inside the call and was
    // not queued.
    EXPECT_FALSE(got.has_value());
    tasks->RunUntilIdle();
    // The callback refers to the local `got`, so it is removed before this frame ends. A wipe
    // ordered by a later call would otherwise write to a dead variable.
    c.OnWipe(nullptr);
    return got.value_or("");
  }

  // WipeOf sees wipes only from clients that were given this executor. A client on another one
  // would run its callback elsewhere, and the drain would find nothing.
  std::shared_ptr<clock::ManualExecutor> tasks = std::make_shared<clock::ManualExecutor>();

  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<egress::HttpClient> http;
  std::unique_ptr<Client> client, plain;
  std::string user, token;
  // Guards secrets_seen, which the add_secret hook appends to.
  std::mutex mu;
  std::vector<std::string> secrets_seen;
  base::Context ctx;
};

TEST_F(Api, BaseLosesTrailingSlashes) {
  EXPECT_EQ(client->base(), cloud->Url("api", true));
  ASSERT_TRUE(client->Probe(ctx, token));
  // The log is looked up by exact path, so a request sent with leftover slashes would not be
  // counted.
  EXPECT_EQ(cloud->Requests("api", "/api/wallet/allowance").size(), 1u);
}

// Follows a session through its life. Refresh replaces the token, so the later steps use `*fresh`,
// and Logout then ends that one too.
TEST_F(Api, SessionRoutes) {
  auto fresh = client->Refresh(ctx, token);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(*fresh, token);
  EXPECT_TRUE(client->Refresh(ctx, token).error().Is(kErrSessionExpired));  // the old one is gone: 401
  ASSERT_TRUE(client->Probe(ctx, *fresh));
  auto uc = client->GetUserContext(ctx, *fresh);
  ASSERT_TRUE(uc);
  // An account without a stored context is a success with an empty blob and version 0, not an
  // error.
  EXPECT_EQ(uc->blob, "");
  EXPECT_EQ(uc->version, 0);
  cloud->state().With([&](testcloud::Data& d) {
    d.accounts[user].context_blob = "sealed-blob";
    d.accounts[user].context_version = 7;
  });
  uc = client->GetUserContext(ctx, *fresh);
  ASSERT_TRUE(uc);
  EXPECT_EQ(uc->blob, "sealed-blob");
  EXPECT_EQ(uc->version, 7);
  auto ended = client->Logout(ctx, *fresh);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  // Probe reports an ended session as kErrUnauthorized, while Refresh above reported its 401 as
  // kErrSessionExpired. Callers have to test for the error of the route they used.
  EXPECT_TRUE(client->Probe(ctx, *fresh).error().Is(kErrUnauthorized));
  // Tokens sent and received were registered as log secrets; the log shows none of them.
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(secrets_seen.begin(), secrets_seen.end(), *fresh), secrets_seen.end());
  for (const auto& e : cloud->Log()) {
    // A substring search also catches a token that stands behind a scheme word in a header value,
    // which comparing whole values would miss.
    for (const auto& [k, v] : e.headers) EXPECT_EQ(v.find(token), std::string::npos);
  }
}

// Two services take part: the identity client turns a phone number and a code into a local id and
// an ID token, and LoginPhone trades those for a session of the API.
TEST_F(Api, PhoneSignInEndToEnd) {
  Firebase fb{cloud->IdentityBase(true), cloud->config().identity_api_key, http};
  ASSERT_TRUE(client->SendOTP(ctx, "+15550001111"));
  auto info = fb.SendVerificationCode(ctx, "+15550001111");
  ASSERT_TRUE(info) << info.error().Text();
  // A wrong code does not use up the verification: the right code is accepted below with the same
  // `info`.
  auto wrong = fb.SignInWithPhoneNumber(ctx, *info, "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(MapFirebase(wrong.error()).reason, "otp_wrong");
  auto signed_in = fb.SignInWithPhoneNumber(ctx, *info, "123456");
  ASSERT_TRUE(signed_in) << signed_in.error().Text();
  auto login = client->LoginPhone(ctx, signed_in->local_id, "+15550001111", signed_in->id_token);
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_FALSE(login->token.empty());
  EXPECT_FALSE(login->user_id.empty());  // a JSON number written in base 10
  EXPECT_TRUE(client->Probe(ctx, login->token));
  // The code was spent by the sign-in above, so even the right digits now map to otp_expired and
  // not to otp_wrong.
  EXPECT_EQ(MapFirebase(fb.SignInWithPhoneNumber(ctx, *info, "123456").error()).reason, "otp_expired");
}

// Three services in turn: the OAuth provider gives an ID token, the identity service exchanges it
// for a profile, and LoginGoogle sends that profile to the API.
TEST_F(Api, GoogleSignInEndToEnd) {
  // The OAuth provider: authorize with a PKCE challenge, take the code from the redirect, exchange it.
  std::string verifier(64, 'v');
  // The S256 challenge is the unpadded base64url text of the verifier's SHA-256. The provider
  // hashes the verifier sent at the exchange and compares, so the code can be redeemed only with
  // the matching verifier.
  std::string challenge = base::Base64RawUrlEncode(base::Sha256(verifier));
  auto oauth = cloud->Url("oauth");
  std::string redirect = "http://127.0.0.1:9/cb";
  egress::Request r;
  // The client id and the redirect address are escaped because they may hold reserved characters.
  // The challenge needs no escaping, as base64url uses only letters, digits, "-" and "_".
  r.url = oauth + "/authorize?client_id=" + egress::QueryEscape(cloud->config().oauth_client_id) +
          "&code_challenge=" + challenge +
          "&code_challenge_method=S256&redirect_uri=" + egress::QueryEscape(redirect) +
          "&response_type=code&scope=openid&state=st8";
  auto res = http->Do(ctx, r);
  ASSERT_TRUE(res);
  // The egress client returns the redirect and does not follow it. That is why the code can be
  // read from the Location header and nothing has to listen at the callback address.
  ASSERT_EQ(res->status, 302);
  auto loc = egress::ParseUrl(*res->Header("location"));
  std::string code;
  for (auto& [k, v] : egress::ParseQuery(loc->raw_query)) {
    if (k == "code") code = v;
  }
  ASSERT_FALSE(code.empty());
  // `code` is captured by reference, so the second exchange sends the code of the second authorize
  // and not the spent one.
  auto exchange = [&](const std::string& ver) {
    egress::Request t;
    t.method = "POST";
    t.url = oauth + "/token";
    t.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    t.body = "grant_type=authorization_code&code=" + egress::QueryEscape(code) +
             "&redirect_uri=" + egress::QueryEscape(redirect) +
             "&client_id=" + egress::QueryEscape(cloud->config().oauth_client_id) +
             "&client_secret=" + egress::QueryEscape(cloud->config().oauth_client_secret) +
             "&code_verifier=" + ver;
    return *http->Do(ctx, t);
  };
  EXPECT_EQ(exchange(std::string(64, 'w')).status, 400);  // wrong verifier; the code is spent too
  // Authorize again for a fresh code and exchange it rightly.
  res = http->Do(ctx, r);
  loc = egress::ParseUrl(*res->Header("location"));
  for (auto& [k, v] : egress::ParseQuery(loc->raw_query)) {
    if (k == "code") code = v;
  }
  auto tok = exchange(verifier);
  ASSERT_EQ(tok.status, 200) << tok.body;
  std::string id_token = json::parse(tok.body)["id_token"];

  Firebase fb{cloud->IdentityBase(), cloud->config().identity_api_key, http};
  auto s = fb.SignInWithIdp(ctx, id_token);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->email, "river@example.com");
  // The values follow the field order of GoogleUser, from uid to signin_only. Inserting a field in
  // the struct would shift them without a compile error where the types still match.
  GoogleUser g{s->local_id,   "104857600000000000001",
               s->email,      s->display_name,
               s->first_name, s->last_name,
               s->photo_url,  s->id_token,
               true};
  auto refused = client->LoginGoogle(ctx, g);  // sign-in only, no sanctuary yet
  ASSERT_FALSE(refused);
  auto mapped = MapAPI(refused.error());
  EXPECT_EQ(mapped->reason, "no_sanctuary");
  EXPECT_EQ(mapped->args["masked_email"], "r***@example.com");
  // Only this flag differs between the two calls: with it the API refuses a profile that has no
  // sanctuary, without it the same profile signs in.
  g.signin_only = false;
  auto login = client->LoginGoogle(ctx, g);
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->name, "River");
  auto sent = json::parse(cloud->Requests("api", "/auth/google/login").back().body);
  // The id has 21 digits, more than a 64-bit integer can hold, so it has to travel as a string to
  // keep its last digits.
  EXPECT_EQ(sent["user"]["google_id"], "104857600000000000001");
  // A false flag is left out of the body and not sent as false.
  EXPECT_FALSE(sent.contains("signin_only"));
}

// The loop checks the common table on one route. The cases after it cover Probe and Refresh, which
// read some statuses in their own way.
TEST_F(Api, CommonStatusMapping) {
  struct Case {
    int status;
    const base::Error* want;
  } cases[] = {{401, &kErrUnauthorized}, {403, &kErrSessionExpired}, {429, &kErrRateLimited},
               {500, &kErrUnreachable},  {503, &kErrUnreachable},    {418, &kErrUnexpectedAnswer}};
  for (const auto& c : cases) {
    cloud->Script("api", "GET", "/api/user-context", Scripted::Once(c.status, {{"error", "x"}}));
    auto r = client->GetUserContext(ctx, token);
    ASSERT_FALSE(r) << c.status;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.status << " " << r.error().Text();
    if (c.status >= 500) {
      // The status is added behind the sentinel's text, so a 503 reads "apivell: unreachable:
      // status 503" and still matches kErrUnreachable.
      EXPECT_EQ(r.error().Text(), fmt::format("apivell: unreachable: status {}", c.status));
    }
  }
  // Probe takes a 404 as success: the cloud was reached and did not refuse the session.
  cloud->Script("api", "GET", "/api/wallet/allowance", Scripted::Once(404));
  EXPECT_TRUE(client->Probe(ctx, token));
  cloud->Script("api", "POST", "/auth/refresh-token", Scripted::Once(401));
  EXPECT_TRUE(client->Refresh(ctx, token).error().Is(kErrSessionExpired));
  // Refresh names the route and the number for a status it has no rule for, where the user-context
  // route answers the same 418 with kErrUnexpectedAnswer.
  cloud->Script("api", "POST", "/auth/refresh-token", Scripted::Once(418));
  EXPECT_EQ(client->Refresh(ctx, token).error().Text(), "apivell: /auth/refresh-token answered 418");
  // 401 then 200: the route answers again once the script is spent.
  cloud->Script("api", "GET", "/api/wallet/allowance", Scripted::Once(401));
  EXPECT_TRUE(client->Probe(ctx, token).error().Is(kErrUnauthorized));
  EXPECT_TRUE(client->Probe(ctx, token));
  // Probe turns a 429 into kErrUnreachable and not into the kErrRateLimited of the table above.
  // The Retry-After header does not change that.
  Scripted busy = Scripted::Once(429, {{"error", "slow down"}});
  busy.headers = {{"Retry-After", "2"}};
  cloud->Script("api", "GET", "/api/wallet/allowance", busy);
  EXPECT_TRUE(client->Probe(ctx, token).error().Is(kErrUnreachable));
}

// Sign-in routes fail with an HTTPError payload, not a bare sentinel, so the body's code, message
// and flags reach MapAPI, which picks the reason from them.
TEST_F(Api, SignInRefusals) {
  cloud->Script(
      "api", "POST", "/auth/google/login",
      Scripted::Once(409,
                     {{"error", "linked elsewhere"}, {"message", ""}, {"code", "x"}, {"shouldLink", true}}));
  auto r = client->LoginGoogle(ctx, GoogleUser{});
  ASSERT_FALSE(r);
  const HTTPError* h = AsHTTPError(r.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(r.error().Text(), "apivell: answered 409");
  // The body's `message` is present but empty, so the text is taken from `error`.
  EXPECT_EQ(h->message, "linked elsewhere");
  EXPECT_EQ(h->code, "x");
  EXPECT_TRUE(h->should_link);
  // With shouldLink set this 409 maps to account_conflict. In SignInErrorMapping a 409 without the
  // flag and with an unknown code maps to sign_in_failed.
  EXPECT_EQ(MapAPI(r.error())->reason, "account_conflict");

  // A 200 that lacks a token is no login. The client reports it as a refusal with status 502,
  // although the cloud answered 200, so callers handle it like other failed sign-ins.
  cloud->Script("api", "POST", "/auth/phone/login", Scripted::Once(200, {{"token", ""}}));
  r = client->LoginPhone(ctx, "u", "+1", "t");
  ASSERT_TRUE(AsHTTPError(r.error()));
  EXPECT_EQ(AsHTTPError(r.error())->status, 502);
  EXPECT_EQ(AsHTTPError(r.error())->message, "login answer has no token");
  EXPECT_EQ(MapAPI(r.error())->reason, "sign_in_unavailable");
  // A token alone is not enough: this answer passes the token check and then fails for want of a
  // user id.
  cloud->Script("api", "POST", "/auth/phone/login",
                Scripted::Once(200, {{"token", "tk-123456789"}, {"user", {}}}));
  EXPECT_EQ(AsHTTPError(client->LoginPhone(ctx, "u", "+1", "t").error())->message,
            "login answer has no user id");
  // A first_name of blanks counts as missing, so the name falls back to displayName, "Dee". The
  // numeric userId 42 becomes the text "42".
  cloud->Script("api", "POST", "/auth/phone/login",
                Scripted::Once(200, {{"token", "tk-123456789"},
                                     {"user", {{"userId", 42}, {"first_name", "  "}, {"displayName", "Dee"}}},
                                     {"sanctuary", {{"name", "Home"}, {"masked_email", "d***@x"}}}}));
  auto ok = client->LoginPhone(ctx, "u", "+1", "t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_id, "42");
  EXPECT_EQ(ok->name, "Dee");
  ASSERT_TRUE(ok->sanctuary);
  EXPECT_EQ(ok->sanctuary->name, "Home");
  cloud->Script("api", "POST", "/auth/phone/send-otp", Scripted::Once(503));
  auto otp = client->SendOTP(ctx, "+15550001111");
  // SendOTP keeps the 503 in its payload, where GetUserContext would return kErrUnreachable.
  EXPECT_EQ(AsHTTPError(otp.error())->status, 503);
  // The waitlisted flag in the body is what leads this 403 to invite_required.
  cloud->Script("api", "POST", "/auth/phone/send-otp", Scripted::Once(403, {{"waitlisted", true}}));
  EXPECT_EQ(MapAPI(client->SendOTP(ctx, "+15550001111").error())->reason, "invite_required");
}

// The first half gives hand-built errors to the mappers without any request. The second half
// scripts the identity service to check how its messages are read before they are mapped.
TEST_F(Api, SignInErrorMapping) {
  auto fb = [](int status, std::string m) { return MakeFirebaseError({status, std::move(m)}); };
  EXPECT_EQ(MapFirebase(fb(400, "TOO_MANY_ATTEMPTS_TRY_LATER")).reason, "otp_rate_limited");
  EXPECT_EQ(MapFirebase(fb(400, "INVALID_PHONE_NUMBER")).message, "that phone number isn't valid");
  // A status of 200 does not hide the failure: an answer without an ID token is still an error and
  // gets the general message.
  EXPECT_EQ(MapFirebase(fb(200, "NO_ID_TOKEN")).message, "sign-in failed");
  EXPECT_EQ(MapAPI(kErrUnreachable)->reason, "offline");
  // The sentinel is recognised through its wrapping, so callers may add context to an error
  // without changing the reason shown.
  EXPECT_EQ(MapAPI(secrets::kErrUnavailable.Wrap("session: open"))->reason, "keychain_unavailable");
  // A cancelled call gets the same reason as an unreachable cloud.
  EXPECT_EQ(MapAPI(base::kErrCanceled)->reason, "offline");
  EXPECT_EQ(MapAPI(base::Error("odd"))->reason, "sign_in_failed");
  // No error gives an empty optional, so the result has to be tested before it is read unless an
  // error is known to be there.
  EXPECT_FALSE(MapAPI(std::nullopt));
  HTTPError h;
  h.status = 409;
  h.code = "no_such_sanctuary";
  auto ns = MapAPI(MakeHTTPError(h));
  EXPECT_EQ(ns->reason, "no_sanctuary");
  // Without a masked address args stays empty; it does not get a masked_email key with an empty
  // value.
  EXPECT_TRUE(ns->args.empty());
  h.code = "other";
  EXPECT_EQ(MapAPI(MakeHTTPError(h))->message, "sign-in was refused");
  auto p = MapAPI(MakeHTTPError(h))->Problem();
  EXPECT_EQ(p.reason, nodeapi::Reason("sign_in_failed"));

  // The identity service: details after " : " are cut; a leading separator is not; 503 is offline.
  Firebase f{cloud->IdentityBase(), cloud->config().identity_api_key, http};
  cloud->Script(
      "identity", "POST", "/v1/accounts:sendVerificationCode",
      Scripted::Once(400, {{"error", {{"message", "TOO_MANY_ATTEMPTS_TRY_LATER : Try again later."}}}}));
  auto e = f.SendVerificationCode(ctx, "+15550001111");
  EXPECT_EQ(AsFirebaseError(e.error())->message, "TOO_MANY_ATTEMPTS_TRY_LATER");
  // Cutting at a leading separator would leave an empty message. The text is kept, matches no
  // known code and so ends in the general wording.
  cloud->Script("identity", "POST", "/v1/accounts:sendVerificationCode",
                Scripted::Once(400, {{"error", {{"message", " : odd"}}}}));
  EXPECT_EQ(MapFirebase(f.SendVerificationCode(ctx, "+1555").error()).message, "sign-in failed");
  cloud->Script("identity", "POST", "/v1/accounts:sendVerificationCode", Scripted::Once(503));
  EXPECT_EQ(MapFirebase(f.SendVerificationCode(ctx, "+1555").error()).reason, "offline");
  // The next step needs the session info, so a 200 without it fails at once, under a code that the
  // client sets itself.
  cloud->Script("identity", "POST", "/v1/accounts:sendVerificationCode", Scripted::Once(200, json::object()));
  EXPECT_EQ(AsFirebaseError(f.SendVerificationCode(ctx, "+1555").error())->message, "NO_SESSION_INFO");
  // No script is in place here: the cloud refuses the wrong API key by itself.
  Firebase badkey{cloud->IdentityBase(), "wrong", http};
  EXPECT_EQ(MapFirebase(badkey.SendVerificationCode(ctx, "+15550001111").error()).reason, "sign_in_failed");
}

// Goes through the droplet states by changing the account, then edits one ready status by hand to
// try RelayURL, which works on the struct and sends nothing.
TEST_F(Api, DropletStatusAndRelay) {
  // Replaces the whole droplet record, so a field left out returns to its default. The ip of the
  // ready case is therefore gone in the no_address case.
  auto set = [&](testcloud::Droplet d) {
    cloud->state().With([&](testcloud::Data& x) { x.accounts[user].droplet = d; });
  };
  auto st = client->GetDropletStatus(ctx, token, user);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "none");
  set({.active = true, .status = "provisioning", .companion = "wss://x"});
  // A companion address does not make a droplet ready while its status is still "provisioning".
  EXPECT_EQ(client->GetDropletStatus(ctx, token, user)->state, "provisioning");
  set({.active = true, .status = "running", .ip = " 10.0.0.5 "});
  st = client->GetDropletStatus(ctx, token, user);
  EXPECT_EQ(st->state, "ready");
  // The blanks around the ip are trimmed, and the endpoint is then built as plain http on port
  // 8080.
  EXPECT_EQ(st->endpoint, "http://10.0.0.5:8080");
  set({.active = true, .status = "running"});
  // Running, but with neither an ip nor a companion there is nowhere to connect to.
  EXPECT_EQ(client->GetDropletStatus(ctx, token, user)->state, "no_address");
  set({.active = true, .status = "running", .companion = "https://Box.node.test", .https = true});
  st = client->GetDropletStatus(ctx, token, user);
  // The host comes out in lower case, Box.node.test as box.node.test, with the relay's own scheme
  // and path around it.
  EXPECT_EQ(RelayURL(*st, ".node.test"), "wss://box.node.test/wb/ws");
  // Even a single slash counts as a path, and an endpoint with a path gives no relay address.
  st->endpoint = "https://box.node.test/";
  EXPECT_EQ(RelayURL(*st, ".node.test"), "");
  // Only scheme, path and port are asked of the endpoint; a query or a user part leave the host.
  st->endpoint = "https://box.node.test?x=1";
  EXPECT_EQ(RelayURL(*st, ".node.test"), "wss://box.node.test/wb/ws");
  st->endpoint = "https://someone@box.node.test";
  EXPECT_EQ(RelayURL(*st, ".node.test"), "wss://box.node.test/wb/ws");
  // An explicit port gives no relay address, even 443, which https would use anyway.
  st->endpoint = "https://box.node.test:443";
  EXPECT_EQ(RelayURL(*st, ".node.test"), "");
  st->https = false;
  EXPECT_EQ(RelayURL(*st, ".node.test"), "");
  cloud->Script("api", "GET", "/droplet/status", Scripted::Once(200));
  EXPECT_EQ(client->GetDropletStatus(ctx, token, user).error().Text(),
            "apivell: /droplet/status answer is not JSON");
  cloud->Script("api", "GET", "/droplet/status", Scripted::Once(404));
  EXPECT_EQ(client->GetDropletStatus(ctx, token, user).error().Text(),
            "apivell: /droplet/status answered 404");

  // The suffix alone leaves an empty label in front of it, so it is no host.
  EXPECT_FALSE(ValidNodeHost(".node.test", ".node.test"));
  EXPECT_FALSE(ValidNodeHost("-a.node.test", ".node.test"));
  // A DNS label may have at most 63 characters; this one has 64.
  EXPECT_FALSE(ValidNodeHost(std::string(64, 'a') + ".node.test", ".node.test"));
  // The check does not fold case, so a host has to be put in lower case before it is tested.
  EXPECT_FALSE(ValidNodeHost("Box.node.test", ".node.test"));
  std::string long_host;
  while (long_host.size() < 254 - 10) long_host += "a.";
  long_host = long_host.substr(0, 244) + ".node.test";
  EXPECT_EQ(long_host.size(), 254u);
  EXPECT_FALSE(ValidNodeHost(long_host, ".node.test"));
  // Digits, a hyphen inside a label and more than one label before the suffix are accepted.
  EXPECT_TRUE(ValidNodeHost("a-1.b.node.test", ".node.test"));
}

TEST_F(Api, KeyRoutes) {
  std::string pub(32, '\x07');
  cloud->state().With([&](testcloud::Data& d) {
    // The two keys are stored as base64 because the client decodes them. The keyring is stored as
    // plain text because the client hands it on unchanged.
    d.accounts[user].sign_public_key_b64 = base::Base64StdEncode("signkey");
    d.accounts[user].keyring = "ring-text";
    d.accounts[user].amk_generation = 3;
    d.accounts[user].encryption_key_b64 = base::Base64StdEncode(pub);
  });
  auto ks = client->GetKeysState(ctx, token);
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_EQ(*ks->sign_public_key, "signkey");
  EXPECT_EQ(*ks->keyring, "ring-text");
  EXPECT_EQ(ks->amk_generation, 3);
  auto ek = client->EncryptionKey(ctx, token, user);
  ASSERT_TRUE(ek);
  EXPECT_TRUE(ek->found);
  EXPECT_EQ(ek->public_key, pub);
  // Having no key is a normal result with found set to false, not an error, even for an id that
  // holds slashes and dots.
  EXPECT_FALSE(client->EncryptionKey(ctx, token, "nobody/../x")->found);
  cloud->Script("api", "GET", "/auth/encryption-key/*",
                Scripted::Once(200, {{"publicKey", base::Base64StdEncode(std::string(31, 'x'))}}));
  // The key has 31 bytes, one short of the 32 required. The whole answer is refused, so a short
  // key never reaches the caller.
  EXPECT_TRUE(client->EncryptionKey(ctx, token, user).error().Is(kErrUnexpectedAnswer));

  // The life of a mailbox: open it, poll while it is empty, deposit, take once. A second take
  // fails because the first one emptied it.
  auto box = client->OpenHandoff(ctx, token);
  ASSERT_TRUE(box) << box.error().Text();
  auto waiting = client->TakeHandoff(ctx, token, box->id);
  ASSERT_TRUE(waiting);
  // An empty mailbox is a success with waiting set, so a poller can tell it from a failure and try
  // again.
  EXPECT_TRUE(waiting->waiting);
  ASSERT_TRUE(cloud->state().DepositHandoff(box->id, base::Base64StdEncode("sealed!")));
  auto taken = client->TakeHandoff(ctx, token, box->id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sealed, "sealed!");
  EXPECT_TRUE(client->TakeHandoff(ctx, token, box->id).error().Is(kErrHandoffTaken));
  EXPECT_TRUE(client->TakeHandoff(ctx, token, "missing").error().Is(kErrNotFound));
  // A bare 410 means taken here, and the body needs the code handoff_expired to say otherwise.
  // Cancelling a device hand-off reads a bare 410 as expired instead.
  cloud->Script("api", "GET", "/api/keys/handoff/*", Scripted::Once(410));
  EXPECT_TRUE(client->TakeHandoff(ctx, token, box->id).error().Is(kErrHandoffTaken));
  cloud->Script("api", "GET", "/api/keys/handoff/*", Scripted::Once(410, {{"code", "handoff_expired"}}));
  EXPECT_TRUE(client->TakeHandoff(ctx, token, box->id).error().Is(kErrHandoffExpired));
  // Cancelling succeeds although the mailbox was already emptied, so a caller may clean up without
  // tracking that.
  EXPECT_TRUE(client->CancelHandoff(ctx, token, box->id));
  // On opening, a 404 means the cloud does not serve hand-offs; on taking, above, it means there
  // is no such mailbox.
  cloud->Script("api", "POST", "/api/keys/handoff", Scripted::Once(404));
  EXPECT_TRUE(client->OpenHandoff(ctx, token).error().Is(kErrHandoffNotServed));

  auto prof = client->UserProfile(ctx, token, user);
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->name, "Ada");
  EXPECT_EQ(prof->avatar_url, "https://a/ada.png");
}

// These hand-off calls carry no session token: the mailbox id alone names the hand-off. Only
// RegisterDevice, at the end, is sent with a session.
TEST_F(Api, DeviceHandoffAndRegistration) {
  auto box = client->OpenDeviceHandoff(ctx, "ephpub", "My laptop", "42");
  ASSERT_TRUE(box) << box.error().Text();
  EXPECT_EQ(box->ttl, 600s);
  auto sent = json::parse(cloud->Requests("api", "/auth/device-handoff").back().body);
  // The id is passed as text but sent as a JSON number.
  EXPECT_EQ(sent["atom_id"], 42);
  // An id of "0" and an empty label are left out of the body, not sent as zero values.
  ASSERT_TRUE(client->OpenDeviceHandoff(ctx, "ephpub", "", "0"));
  sent = json::parse(cloud->Requests("api", "/auth/device-handoff").back().body);
  EXPECT_FALSE(sent.contains("atom_id"));
  EXPECT_FALSE(sent.contains("label"));
  ASSERT_TRUE(client->OpenDeviceHandoff(ctx, "ephpub", "", "x1"));
  EXPECT_FALSE(json::parse(cloud->Requests("api", "/auth/device-handoff").back().body).contains("atom_id"));

  auto wait = client->TakeDeviceHandoff(ctx, box->id);
  ASSERT_TRUE(wait);
  EXPECT_TRUE(wait->waiting);
  EXPECT_FALSE(wait->approved);
  ASSERT_TRUE(cloud->state().ApproveDeviceHandoff(box->id, "", base::Base64StdEncode("key!")));
  auto done = client->TakeDeviceHandoff(ctx, box->id);
  ASSERT_TRUE(done) << done.error().Text();
  // Only a key was deposited, so the session is an absent optional and not an empty text.
  EXPECT_FALSE(done->session);
  EXPECT_EQ(*done->key, "key!");
  EXPECT_TRUE(client->TakeDeviceHandoff(ctx, box->id).error().Is(kErrHandoffTaken));
  // A key that does not decode fails the whole take, so the caller never receives the raw text in
  // place of key bytes.
  cloud->Script("api", "POST", "/auth/device-handoff/*", Scripted::Once(200, {{"key", "not base64!"}}));
  EXPECT_TRUE(client->TakeDeviceHandoff(ctx, box->id).error().Is(kErrUnexpectedAnswer));
  // The code in the body comes before the status: a 404 with "rate_limited" is a rate limit, and a
  // 400 with "handoff_unavailable" means not served. With an empty code the status decides.
  struct Case {
    int status;
    const char* code;
    const base::Error* want;
  } cases[] = {{404, "rate_limited", &kErrRateLimited},
               {404, "", &kErrNotFound},
               {503, "", &kErrUnreachable},
               {400, "other_sanctuary", &kErrAnotherSanctuary},
               {410, "", &kErrHandoffExpired},
               {400, "handoff_unavailable", &kErrHandoffNotServed}};
  for (const auto& c : cases) {
    cloud->Script("api", "DELETE", "/auth/device-handoff/*", Scripted::Once(c.status, {{"code", c.code}}));
    auto r = client->CancelDeviceHandoff(ctx, box->id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << c.status << c.code << " " << r.error().Text();
  }
  EXPECT_TRUE(client->CancelDeviceHandoff(ctx, box->id));

  ASSERT_TRUE(client->RegisterDevice(ctx, token, "dev-1", "Laptop", "linux"));
  // dev-2 was never registered; marking it removed is enough for the cloud to refuse its
  // registration.
  cloud->state().RemoveDevice("dev-2");
  std::string reason = WipeOf(*client, [&] {
    EXPECT_TRUE(client->RegisterDevice(ctx, token, "dev-2", "", "").error().Is(kErrDeviceRemoved));
  });
  EXPECT_EQ(reason, "");  // this route never reaches the wipe hook
  // Another code under the same 403 reads as an expired session, so it is the code, not the
  // status, that says a device was removed.
  cloud->Script("api", "POST", "/api/keys/devices", Scripted::Once(403, {{"code", "other"}}));
  EXPECT_TRUE(client->RegisterDevice(ctx, token, "dev-1", "", "").error().Is(kErrSessionExpired));
}

TEST_F(Api, WipeHook) {
  // A refusal over verified TLS orders the wipe, and the route still answers its own error.
  std::string reason = WipeOf(*client, [&] {
    cloud->Script("api", "GET", "/api/wallet/allowance", Scripted::Once(403, {{"reason", "device_removed"}}));
    EXPECT_TRUE(client->Probe(ctx, token).error().Is(kErrSessionExpired));
  });
  EXPECT_EQ(reason, "device_removed");
  reason = WipeOf(*client, [&] {
    // The reason alone orders nothing: under a 410 it is ignored, and Probe counts that status as
    // success.
    cloud->Script("api", "GET", "/api/wallet/allowance", Scripted::Once(410, {{"reason", "device_removed"}}));
    EXPECT_TRUE(client->Probe(ctx, token));
  });
  EXPECT_EQ(reason, "");
  // A removed device's session, from the cloud's own state.
  ASSERT_TRUE(client->RegisterDevice(ctx, token, "dev-9", "", ""));
  // dev-9 was registered with `token`, which ties the two together, so removing the device makes
  // the cloud refuse that session from here on.
  cloud->state().RemoveDevice("dev-9");
  reason = WipeOf(*client, [&] { EXPECT_TRUE(client->Probe(ctx, token).error().Is(kErrUnauthorized)); });
  EXPECT_EQ(reason, "device_removed");

  // Plain http proves nothing: the same refusal orders no wipe...
  std::string fresh = cloud->state().IssueSession(user);
  // `token` ended with dev-9, so these cases use a new session, which the cloud refuses because
  // the sanctuary is closed.
  cloud->state().With([&](testcloud::Data& d) { d.accounts[user].sanctuary_closed = true; });
  reason = WipeOf(*plain, [&] { EXPECT_TRUE(plain->Probe(ctx, fresh).error().Is(kErrSessionExpired)); });
  EXPECT_EQ(reason, "");
  // ...unless a test names the test cloud's origin as trusted.
  Client trusted(cloud->Url("api"), http,
                 Options{.trusted_test_origin = cloud->Url("api"), .executor = tasks});
  // Origin and refusal are the same as for `plain`; only the option differs. This client also has
  // to share `tasks`, or the drain in WipeOf would not run its callback.
  reason = WipeOf(trusted, [&] { EXPECT_TRUE(trusted.Probe(ctx, fresh).error().Is(kErrSessionExpired)); });
  EXPECT_EQ(reason, "closed_sanctuary");
  // A client without a callback only classifies.
  Client none(cloud->Url("api", true), http);
  // The refusal comes over TLS and carries an order, but there is no callback to run. The call
  // must still return its error.
  EXPECT_FALSE(none.Probe(ctx, fresh));
}

TEST_F(Api, AnswerCapCutConnectionAndTimeouts) {
  // 2 MiB of JSON is cut at 1 MiB, so it no longer decodes.
  std::string big = "{\"encrypted_blob\":\"" + std::string(2u << 20, 'a') + "\",\"version\":1}";
  // The value is 2,097,152 bytes long and the cap is 1,048,576, so the cut falls inside the string
  // and the closing quote, the version and the brace are lost. The caller sees an answer that does
  // not decode, not a special error for its size.
  cloud->Script("api", "GET", "/api/user-context", Scripted{200, big});
  EXPECT_TRUE(client->GetUserContext(ctx, token).error().Is(kErrUnexpectedAnswer));
  Scripted cut;
  cut.cut = Scripted::Cut::kBeforeAnswer;
  cloud->Script("api", "GET", "/api/wallet/allowance", cut);
  auto r = client->Probe(ctx, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrUnreachable));
  // rfind with position 0 can match only at the start, so this tests a prefix: the transport's own
  // text must follow directly behind the sentinel's.
  EXPECT_EQ(r.error().Text().rfind("apivell: unreachable: egress: ", 0), 0u) << r.error().Text();

  egress::Options o;
  // The client's own limit of 100 ms runs out long before the answer, which is held back for 2 s.
  o.timeout = 100ms;
  Client quick(cloud->Url("api"), std::make_shared<egress::HttpClient>(o));
  // Set with Always because two calls need the slow answer: this one and the deadline case below.
  // A one-time script would be spent by the first.
  Scripted slow = Scripted::Always(200);
  slow.delay = 2s;
  cloud->Script("api", "GET", "/api/wallet/allowance", slow);
  r = quick.Probe(ctx, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrUnreachable));
  // The error matches both the general sentinel and the transport's cause, so a caller can test
  // for either.
  EXPECT_TRUE(r.error().Is(egress::kErrTimeout));
  // The caller's own deadline passes through unchanged.
  auto deadline = base::Context::WithTimeout(base::Context::Background(), 80ms);
  // The 80 ms deadline is shorter than the 2 s delay and the 3 s limit of `client`, so the context
  // is what ends this call.
  r = client->Probe(deadline, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded));
  // Running out of the caller's own time says nothing about the cloud, so it must not read as
  // unreachable.
  EXPECT_FALSE(r.error().Is(kErrUnreachable));
}

TEST_F(Api, VoiceRoutes) {
  auto text = client->Transcribe(ctx, token, "RIFFfakewav", 3);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "hello from the test cloud");
  auto logged = cloud->Requests("api", "/api/ai/proxy/transcribe").back();
  // The segment number becomes part of the upload's file name: 3 gives seg-3.wav.
  EXPECT_NE(logged.body.find("filename=\"seg-3.wav\""), std::string::npos);
  auto audio = client->SpeechAs(ctx, token, "hello", std::nullopt);
  ASSERT_TRUE(audio);
  // "RIFF" is how a WAV file starts, so the audio came back as raw bytes.
  EXPECT_EQ(audio->substr(0, 4), "RIFF");
  EXPECT_FALSE(client->SpeechAs(ctx, token, "", std::nullopt));
  std::string many;
  // One character more than the limit of 2000.
  for (int i = 0; i < 2001; ++i) many += "a";
  EXPECT_EQ(client->SpeechAs(ctx, token, many, std::nullopt).error().Text(),
            "apivell: speech text must be 1..2000 runes, got 2001");
  std::string wide;
  // Each turn adds one character of four bytes. The 2000 characters take 8000 bytes and are
  // accepted, so the limit counts code points and not bytes.
  for (int i = 0; i < 2000; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(client->SpeechAs(ctx, token, wide, std::nullopt));
  // A byte that is not UTF-8 counts as one code point.
  EXPECT_EQ(client->SpeechAs(ctx, token, std::string(2001, '\x80'), std::nullopt).error().Text(),
            "apivell: speech text must be 1..2000 runes, got 2001");
  EXPECT_TRUE(client->SpeechAs(ctx, token, std::string(2000, '\x80'), std::nullopt));

  // The two flags are independent: a 502 sets both, a 400 is refused but not worth repeating, and
  // a 403 sets neither.
  struct Case {
    int status;
    json body;
    std::string reason;
    bool retryable, refused;
  } cases[] = {{502, nullptr, "voice_unavailable", true, true},
               {400, nullptr, "voice_unavailable", false, true},
               {403, nullptr, "voice_unavailable", false, false},
               {429,
                {{"media_unit", "seconds"}, {"media_daily_used", 5}, {"media_daily_limit", 9}},
                "quota_exhausted",
                false,
                false},
               {429, {{"daily_limit", 3}, {"daily_used", 3}}, "quota_exhausted", false, false},
               {429, json::object(), "voice_busy", true, false},
               // A limit that is no 64-bit integer is no limit.
               {429, {{"daily_limit", "3"}}, "voice_busy", true, false},
               {429, {{"daily_limit", 18446744073709551615u}}, "voice_busy", true, false}};
  // A 429 is a spent quota only if the body gives a usable limit; otherwise the service is busy
  // and a retry may help. The last case is 2^64-1, which does not fit a signed 64-bit integer, so
  // it counts as no limit.
  for (const auto& c : cases) {
    cloud->Script("api", "POST", "/api/ai/proxy/speech", Scripted::Once(c.status, c.body));
    auto r = client->SpeechAs(ctx, token, "hi", std::nullopt);
    ASSERT_FALSE(r);
    const VoiceError* v = AsVoiceError(r.error());
    ASSERT_NE(v, nullptr) << c.status;
    EXPECT_EQ(v->reason, c.reason) << c.status;
    EXPECT_EQ(v->retryable, c.retryable) << c.status;
    EXPECT_EQ(VoiceRefused(r.error()), c.refused) << c.status;
  }
  cloud->Script(
      "api", "POST", "/api/ai/proxy/speech",
      Scripted::Once(429, {{"media_unit", "seconds"}, {"media_daily_used", 5}, {"media_daily_limit", 9}}));
  // The payload pointer leads into a temporary error that is gone after this statement, so the
  // quota is copied out at once.
  auto q = AsVoiceError(client->SpeechAs(ctx, token, "hi", std::nullopt).error())->quota;
  ASSERT_TRUE(q);
  // The body says only "seconds", so the kind comes from the route: speech gives "tts". The used
  // amount, 5, comes from media_daily_used.
  EXPECT_EQ(q->kind, nodeapi::QuotaKind("tts"));
  EXPECT_EQ(*q->used, 5);
  // A refused session comes back as the common sentinel, so callers can handle it as on other
  // routes.
  cloud->Script("api", "POST", "/api/ai/proxy/transcribe", Scripted::Once(401));
  EXPECT_TRUE(client->Transcribe(ctx, token, "x", 0).error().Is(kErrUnauthorized));

  // The language is taken from the front of a longer voice name: "en-IN-Wavenet-A" gives "en-IN".
  // A bare "en-IN" has no further part, and no language is sent.
  EXPECT_FALSE(SpeechBody("t", SpeechVoice{"google", "en-IN"}).contains("language"));
  EXPECT_EQ(SpeechBody("t", SpeechVoice{"google", "en-IN-Wavenet-A"})["language"], "en-IN");
  // A voice with empty fields is sent as given. The default provider stands in for a missing
  // voice, not for an empty one.
  EXPECT_EQ(SpeechBody("t", SpeechVoice{"", ""})["provider"], "");
  EXPECT_EQ(SpeechBody("t", std::nullopt)["provider"], "sarvam");
}

// The bodies are compared as text, because parsing them first would hide a change in key order.
TEST_F(Api, LoginBodiesKeepTheirKeysAndOrder) {
  // Only the logged request matters here. The standing refusal answers every login in the test, so
  // the calls are expected to fail.
  cloud->Script("api", "POST", "/auth/google/login", Scripted::Always(409, {{"code", "x"}}));
  cloud->Script("api", "POST", "/auth/phone/login", Scripted::Always(409, {{"code", "x"}}));
  // The first case fills every field, and signin_only then appears twice, inside `user` and beside
  // it. The second shows what drops out when empty or false: google_id, both name parts, photoURL
  // and the flag. An empty email and displayName are still sent.
  struct Case {
    GoogleUser user;
    std::string want;
  } cases[] = {
      {{"u1", "g1", "e@x", "Dee", "D", "F", "https://p/x.png", "id-token-1", true},
       R"({"user":{"uid":"u1","google_id":"g1","email":"e@x","displayName":"Dee","given_name":"D",)"
       R"("family_name":"F","photoURL":"https://p/x.png","idToken":"id-token-1","signin_only":true},)"
       R"("signin_only":true})"},
      {{.uid = "u2", .id_token = "id-token-2"},
       R"({"user":{"uid":"u2","email":"","displayName":"","idToken":"id-token-2"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(client->LoginGoogle(ctx, c.user));
    EXPECT_EQ(cloud->Requests("api", "/auth/google/login").back().body, c.want);
  }
  EXPECT_FALSE(client->LoginPhone(ctx, "u3", "+15550001111", "id-token-3"));
  EXPECT_EQ(cloud->Requests("api", "/auth/phone/login").back().body,
            R"({"user":{"uid":"u3","phoneNumber":"+15550001111","idToken":"id-token-3"}})");
}

// U+00A0 takes two bytes in UTF-8, and U+2003 and U+3000 take three, so a trim that knows only
// ASCII blanks would leave them in place.
TEST_F(Api, UnicodeWhiteSpaceIsTrimmed) {
  cloud->Script(
      "api", "GET", "/droplet/status",
      Scripted::Once(200, {{"active", true}, {"status", "running"}, {"ip", "\u00a0 10.0.0.5\u3000"}}));
  EXPECT_EQ(client->GetDropletStatus(ctx, token, user)->endpoint, "http://10.0.0.5:8080");
  cloud->Script(
      "api", "POST", "/auth/phone/login",
      Scripted::Once(200, {{"token", "tk-123456789"},
                           {"user", {{"id", 7}, {"first_name", "\u00a0\u2003"}, {"displayName", "Dee"}}}}));
  auto login = client->LoginPhone(ctx, "u", "+1", "t");
  ASSERT_TRUE(login) << login.error().Text();
  // Both characters of first_name are white space, so nothing is left after the trim and
  // displayName is used.
  EXPECT_EQ(login->name, "Dee");
  cloud->Script("api", "POST", "/api/ai/proxy/transcribe",
                Scripted::Once(200, {{"text", "\u3000hi there\u00a0"}}));
  // Only the ends are trimmed; the blank between the two words stays.
  EXPECT_EQ(*client->Transcribe(ctx, token, "RIFF", 0), "hi there");
}

TEST_F(Api, JsonNullAnswersDecodeAsEmptyRecords) {
  // A body of JSON null decodes without error into a record of zero values.
  Scripted null_body{200, "null"};
  cloud->Script("api", "GET", "/droplet/status", null_body);
  auto st = client->GetDropletStatus(ctx, token, user);
  ASSERT_TRUE(st) << st.error().Text();
  // A record of zero values is not active, which is the state "none".
  EXPECT_EQ(st->state, "none");
  cloud->Script("api", "GET", "/api/user-context", null_body);
  auto uc = client->GetUserContext(ctx, token);
  ASSERT_TRUE(uc) << uc.error().Text();
  EXPECT_EQ(uc->blob, "");
  // Other JSON values than objects still fail to decode.
  cloud->Script("api", "GET", "/api/user-context", Scripted{200, "[]"});
  EXPECT_TRUE(client->GetUserContext(ctx, token).error().Is(kErrUnexpectedAnswer));
  // The companion must be text. A number there fails the whole decode, with the same wording as a
  // body that is not JSON at all.
  cloud->Script("api", "GET", "/droplet/status",
                Scripted::Once(200, {{"active", true}, {"endpoints", {{"companion", 5}}}}));
  EXPECT_EQ(client->GetDropletStatus(ctx, token, user).error().Text(),
            "apivell: /droplet/status answer is not JSON");
}

TEST_F(Api, AtomIdIsSentWhenItReadsAsAPositiveDecimal) {
  // A plus sign and leading zeros are accepted, and the value decides, not the length.
  // 9223372036854775807 is the largest signed 64-bit integer; one more overflows and is dropped,
  // not clamped.
  struct Case {
    const char* atom_id;
    std::optional<std::int64_t> want;
  } cases[] = {{"42", 42},
               {"+42", 42},
               {"0000000000000000000042", 42},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt},
               {"0", std::nullopt},
               {"-3", std::nullopt},
               {"", std::nullopt},
               {"x1", std::nullopt},
               {"4 2", std::nullopt},
               {"++4", std::nullopt}};
  for (const auto& c : cases) {
    // An id that does not read as a number is no error: the hand-off opens without it.
    ASSERT_TRUE(client->OpenDeviceHandoff(ctx, "ephpub", "", c.atom_id)) << c.atom_id;
    auto sent = json::parse(cloud->Requests("api", "/auth/device-handoff").back().body);
    if (c.want) {
      EXPECT_EQ(sent["atom_id"], *c.want) << c.atom_id;
    } else {
      EXPECT_FALSE(sent.contains("atom_id")) << c.atom_id;
    }
  }
}

// Session and key may be deposited at different times, so one hand-off can need several takes.
// Each part is given out once.
TEST_F(Api, DeviceHandoffSessionThenKey) {
  auto box = client->OpenDeviceHandoff(ctx, "ephpub", "", "");
  ASSERT_TRUE(box);
  // The phone approves with the session first; the key follows.
  ASSERT_TRUE(cloud->state().ApproveDeviceHandoff(box->id, base::Base64StdEncode("session!"), ""));
  auto first = client->TakeDeviceHandoff(ctx, box->id);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first->session, "session!");
  EXPECT_FALSE(first->key);
  // The key is still to come, so a caller that received the session has to go on polling.
  EXPECT_FALSE(first->done);
  auto between = client->TakeDeviceHandoff(ctx, box->id);
  ASSERT_TRUE(between);
  EXPECT_TRUE(between->waiting);
  EXPECT_TRUE(between->approved);
  // session_taken explains why no session is in this answer: it was handed out by the take before.
  EXPECT_TRUE(between->session_taken);
  EXPECT_FALSE(between->key_deposited);
  EXPECT_FALSE(between->session);
  ASSERT_TRUE(cloud->state().DepositDeviceKey(box->id, base::Base64StdEncode("key!")));
  auto last = client->TakeDeviceHandoff(ctx, box->id);
  ASSERT_TRUE(last);
  // The last take holds the key alone, so the caller must have kept the session from the first
  // one.
  EXPECT_FALSE(last->session);
  EXPECT_EQ(*last->key, "key!");
  EXPECT_TRUE(last->done);
  EXPECT_TRUE(client->TakeDeviceHandoff(ctx, box->id).error().Is(kErrHandoffTaken));

  // Finished without the key: done, and nothing more to take.
  box = client->OpenDeviceHandoff(ctx, "ephpub", "", "");
  ASSERT_TRUE(cloud->state().ApproveDeviceHandoff(box->id, base::Base64StdEncode("session!"), ""));
  ASSERT_TRUE(client->TakeDeviceHandoff(ctx, box->id));
  // Depositing an empty key closes the hand-off without one.
  ASSERT_TRUE(cloud->state().DepositDeviceKey(box->id, ""));
  auto skipped = client->TakeDeviceHandoff(ctx, box->id);
  ASSERT_TRUE(skipped);
  // With no key in the answer, `done` is what tells a poller to stop; otherwise it would wait for
  // a key that is not coming.
  EXPECT_TRUE(skipped->done);
  EXPECT_FALSE(skipped->key);
  EXPECT_FALSE(skipped->waiting);
}

}  // namespace
}  // namespace quiv::apivell
