// The client's shared rules and the sign-in and session routes.
#include <cctype>
#include <cmath>

#include "internal/apivell/apivell.h"
#include "internal/apivell/decode.h"
#include "internal/wipe/wipe.h"

namespace quiv::apivell {

using nlohmann::json;

namespace {

// The cap is 1,048,576 bytes; DoRaw sets it on each request it sends, replacing whatever limit the
// caller put there.
constexpr std::size_t kAnswerCap = 1u << 20;

// 401, 403, 429 and 5xx as every route reads them.
std::optional<base::Error> Common(int status) {
  if (status == 401) return kErrUnauthorized;
  if (status == 403) return kErrSessionExpired;
  if (status == 429) return kErrRateLimited;
  // The status is kept in the text, so a 502 and a 503 can be told apart while both carry the
  // kErrUnreachable mark.
  if (status >= 500) return WrapStatus(kErrUnreachable, status);
  // No error here does not mean success: the caller still has to judge the remaining statuses, as
  // GetUserContext does with 404 and everything else that is not 200.
  return std::nullopt;
}

// For the sign-in family: a server failure carries only its status.
std::optional<base::Error> ServerFailure(int status) {
  if (status >= 500) {
    HTTPError h;
    h.status = status;
    return MakeHTTPError(h);
  }
  return std::nullopt;
}

// Turns a refused answer into an HTTPError. The parse does not throw, so a body that is not a JSON
// object leaves just the status filled in. The reader's ok flag is not consulted: a member of the
// wrong type reads as empty or false and the rest still count.
base::Error HttpErr(int status, std::string_view body) {
  HTTPError h;
  h.status = status;
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    Obj o(j);
    std::string error = o.Str("error");
    h.message = o.Str("message");
    if (h.message.empty()) h.message = error;
    h.code = o.Str("code");
    h.masked_email = o.Str("masked_email");
    h.waitlisted = o.Bool("waitlisted");
    h.should_link = o.Bool("shouldLink");
    // Searching backwards from position 0 can match at the very start and nowhere else, so
    // "proof_x" sets the flag and "bad_proof_x" does not.
    h.proof = error.rfind("proof_", 0) == 0;
  }
  return MakeHTTPError(h);
}

// Takes the first key whose value is not blank after trimming. With first_name "  " and username
// "ann" the result is "ann"; when nothing is usable it is empty, which Login accepts.
std::string FirstName(const json& user) {
  for (const char* key : {"first_name", "firstName", "displayName", "display_name", "username"}) {
    auto it = user.find(key);
    std::string v = TrimSpace(AnyString(it == user.end() ? nullptr : &*it));
    if (!v.empty()) return v;
  }
  return "";
}

bool IsLoopbackOrigin(const egress::Url& u) {
  std::string h = u.Hostname();
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

}  // namespace

// ---- errors ----------------------------------------------------------------------------------------

base::Error MakeHTTPError(HTTPError e) {
  // The text holds the status alone. The message, code and masked email travel in the payload, so
  // printing the text does not reveal them.
  std::string text = fmt::format("apivell: answered {}", e.status);
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const HTTPError* AsHTTPError(const base::Error& e) { return e.As<HTTPError>(); }

// The new error is marked with both inputs, so it can be matched as the general kind or as the
// specific cause.
base::Error WrapCause(const base::Error& sentinel, const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", sentinel.Text(), cause.Text())).Mark(sentinel).Mark(cause);
}

base::Error WrapStatus(const base::Error& sentinel, int status) {
  return base::Error(fmt::format("{}: status {}", sentinel.Text(), status)).Mark(sentinel);
}

base::Error WrapText(const base::Error& sentinel, std::string_view text) {
  return base::Error(fmt::format("{}: {}", sentinel.Text(), text)).Mark(sentinel);
}

// Reads a member that may arrive as text or as a number, such as a user id. A null pointer stands
// for a missing member and gives an empty string, as do booleans, null, arrays and objects.
std::string AnyString(const json* v) {
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  // Unsigned values take their own branch because one above the int64 maximum would come out
  // negative through the signed conversion.
  if (v->is_number_integer())
    return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>())
                                   : std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Converting a double outside the int64 range is undefined behaviour, so the bound sits just
    // under 2^63, about 9.22e18. Inside it the fraction is cut off: 12.9 becomes "12".
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return "";
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return "";
}

// ---- plumbing ----------------------------------------------------------------------------------------

Client::Client(std::string base_url, std::shared_ptr<egress::HttpClient> http, Options options)
    : http_(std::move(http)), options_(std::move(options)) {
  // NoteRefusal posts to the executor without a null check, so one has to be in place from
  // construction on.
  if (!options_.executor) options_.executor = clock::DefaultExecutor();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Route paths begin with a slash, so the base is stored without trailing ones; otherwise the
  // joined URL would contain a double slash.
  base_ = std::move(base_url);
  if (!http_) http_ = egress::Client(std::chrono::seconds(15));
}

void Client::OnWipe(WipeCallback callback) {
  // Requests may be running on other threads; NoteRefusal copies the callback under this same
  // mutex.
  std::lock_guard lock(mu_);
  on_wipe_ = std::move(callback);
}

// Hands a credential to the optional add_secret hook. Request builders call it before sending a
// token, and Login and Refresh call it as soon as they have read a new one. Empty text is not
// passed on.
void Client::Secret(std::string_view text) const {
  if (options_.add_secret && !text.empty()) options_.add_secret(text);
}

// Any HTTP status counts as a successful result here; failure means that no answer came back.
// Interpreting the status is left to the route.
base::Result<Client::Answer> Client::DoRaw(const base::Context& ctx, egress::Request req,
                                           bool* trusted) const {
  req.max_body = kAnswerCap;
  auto res = http_->Do(ctx, req);
  if (!res) {
    // A cancelled or expired context is returned unchanged, so the caller's own stop is not
    // reported as an unreachable server.
    if (base::IsContextEnd(res.error())) return base::Fail(res.error());
    return base::Fail(WrapCause(kErrUnreachable, res.error()));
  }
  if (trusted) {
    *trusted = res->verified_tls;
    // Without verified TLS the flag can still be set, but only when a test origin is configured,
    // it is a loopback host, and the answer's URL has the same scheme and host. If either URL
    // fails to parse, the flag stays false.
    if (!*trusted && !options_.trusted_test_origin.empty()) {
      auto origin = egress::ParseUrl(options_.trusted_test_origin);
      auto from = egress::ParseUrl(res->url);
      *trusted = origin && from && IsLoopbackOrigin(*origin) && origin->scheme == from->scheme &&
                 origin->host == from->host;
    }
  }
  // A read failure after the headers is not an error here: what arrived is the body.
  return Answer{std::move(res->body), res->status};
}

// Each answer passes through NoteRefusal before the route sees it, so a wipe order is noticed
// whichever route it arrives on. The answer itself is returned unchanged.
base::Result<Client::Answer> Client::Do(const base::Context& ctx, egress::Request req) const {
  bool trusted = false;
  auto a = DoRaw(ctx, std::move(req), &trusted);
  if (a) NoteRefusal(a->status, a->body, trusted);
  return a;
}

void Client::NoteRefusal(int status, std::string_view body, bool trusted) const {
  auto reason = wipe::FromHTTP(status, body);
  if (!reason || !trusted) return;
  WipeCallback cb;
  {
    // The callback is copied and the lock released before posting, so the callback never runs
    // under mu_ and can itself call OnWipe without deadlock.
    std::lock_guard lock(mu_);
    cb = on_wipe_;
  }
  if (!cb) return;
  // Dropped when the executor is draining at shutdown: the server keeps refusing, so the next start
  // hears the order again.
  options_.executor->Post([cb = std::move(cb), r = std::string(*reason)] { cb(r); });
}

base::Result<Client::Answer> Client::PostJSON(const base::Context& ctx, std::string_view path,
                                              const std::string& token, const json* body) const {
  // A null pointer sends no body and no Content-Type. That differs from a JSON null value, which
  // would be sent as the text "null".
  if (!body) return PostJSONText(ctx, path, token, nullptr);
  std::string text = body->dump();
  return PostJSONText(ctx, path, token, &text);
}

// Takes text that is already serialized, so Login's callers can fix the member order, which a
// plain json object would sort by key.
base::Result<Client::Answer> Client::PostJSONText(const base::Context& ctx, std::string_view path,
                                                  const std::string& token,
                                                  const std::string* body_json) const {
  egress::Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  if (body_json) {
    req.body = *body_json;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // An empty token leaves the Authorization header out, which is how SendOTP and Login call before
  // a session exists.
  if (!token.empty()) {
    Secret(token);
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  return Do(ctx, std::move(req));
}

base::Result<Client::Answer> Client::KeysCall(const base::Context& ctx, std::string method,
                                              std::string_view path, const std::string& token) const {
  egress::Request req;
  req.method = std::move(method);
  req.url = base_ + std::string(path);
  Secret(token);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Accept", "application/json");
  return Do(ctx, std::move(req));
}

base::Result<Client::Answer> Client::PublicCall(const base::Context& ctx, std::string method,
                                                std::string_view path, const json* body) const {
  egress::Request req;
  req.method = std::move(method);
  req.url = base_ + std::string(path);
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return Do(ctx, std::move(req));
}

// ---- session routes ----------------------------------------------------------------------------------

base::Result<DropletStatus> Client::GetDropletStatus(const base::Context& ctx, const std::string& token,
                                                     const std::string& user_id) const {
  egress::Request req;
  // Escaping keeps a character such as & inside the id from starting another query parameter.
  req.url = base_ + "/droplet/status?userId=" + egress::QueryEscape(user_id);
  Secret(token);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto a = Do(ctx, std::move(req));
  if (!a) return base::Fail(a.error());
  if (a->status == 401) return base::Fail(kErrUnauthorized);
  if (a->status == 403) return base::Fail(kErrSessionExpired);
  // Unlike Common, this route reports 429 as unreachable rather than as rate limited.
  if (a->status >= 500 || a->status == 429) return base::Fail(WrapStatus(kErrUnreachable, a->status));
  if (a->status != 200) return base::Failf("apivell: /droplet/status answered {}", a->status);
  // A body that does not parse yields a discarded value, which clears ok and fails below. A body
  // of JSON null keeps ok set and ends as state "none".
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  bool active = o.Bool("active");
  std::string status = o.Str("status"), ip = TrimSpace(o.Str("ip")), node_host = TrimSpace(o.Str("nodeHost"));
  bool https = o.Bool("https");
  std::string endpoint;
  if (const json* ep = o.Object("endpoints")) {
    Obj e(*ep);
    endpoint = TrimSpace(e.Str("companion"));
    // The nested reader has its own flag, so a companion of the wrong type has to be carried over
    // to fail the whole answer.
    if (!e.ok) o.ok = false;
  }
  // The value is ignored; the read is there for its type check, so a success member that is not a
  // boolean makes the answer fail.
  o.Bool("success");
  if (!o.ok) return base::Fail("apivell: /droplet/status answer is not JSON");
  DropletStatus out;
  // An inactive droplet is "none" even if its status says "provisioning".
  if (!active) {
    out.state = "none";
  } else if (status == "provisioning") {
    out.state = "provisioning";
  } else {
    // The companion endpoint wins; the bare ip is a fallback and gives a plain http URL on port
    // 8080.
    if (endpoint.empty() && !ip.empty()) endpoint = "http://" + ip + ":8080";
    if (endpoint.empty()) {
      out.state = "no_address";
    } else {
      // Endpoint, https and node host are filled in for this state alone; in the others they keep
      // their defaults.
      out.state = "ready";
      out.endpoint = endpoint;
      out.https = https;
      out.node_host = node_host;
    }
  }
  return out;
}

// The suffix is compared as plain text and must be preceded by at least one character. To make it
// start at a label boundary, pass it with its leading dot. The 253 and 63 limits are those of DNS
// names and labels.
bool ValidNodeHost(std::string_view host, std::string_view suffix) {
  if (host.size() <= suffix.size() || host.size() > 253) return false;
  if (host.substr(host.size() - suffix.size()) != suffix) return false;
  size_t start = 0;
  // The bound includes host.size() so that a trailing dot is caught: for "a.b." the start goes 0,
  // 2, 4, and the label at 4 is empty, so the host is refused. For "a.b" it goes 0, 2, 4 and the
  // loop ends past size 3.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Upper case fails here, so callers lower the host first. A colon fails too, which rules out
      // a host with a port.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

// Returns an empty string whenever no relay address can be built, so callers must test for that.
std::string RelayURL(const DropletStatus& s, std::string_view node_domain) {
  if (s.state != "ready" || !s.https) return "";
  std::string host = s.node_host;
  if (host.empty()) {
    auto u = egress::ParseUrl(s.endpoint);
    // The endpoint stands in for a missing node host only when it is https with no path and no
    // explicit port, since the relay URL adds its own path and carries no port.
    if (u && u->scheme == "https" && u->path.empty() && u->Port().empty()) {
      host = u->host;
    }
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The check covers a host reported by the server as well as one taken from the endpoint; an
  // empty host always fails it.
  if (!ValidNodeHost(host, node_domain)) return "";
  return "wss://" + host + "/wb/ws";
}

base::Result<std::string> Client::Refresh(const base::Context& ctx, const std::string& token) const {
  auto a = PostJSON(ctx, "/auth/refresh-token", token, nullptr);
  if (!a) return base::Fail(a.error());
  // Both refusals mean the session is over here, whereas the other session routes keep 401 apart
  // as kErrUnauthorized.
  if (a->status == 401 || a->status == 403) return base::Fail(kErrSessionExpired);
  if (a->status >= 500 || a->status == 429) return base::Fail(WrapStatus(kErrUnreachable, a->status));
  if (a->status != 200) return base::Failf("apivell: /auth/refresh-token answered {}", a->status);
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  std::string fresh = o.Str("token");
  if (!o.ok || fresh.empty()) return base::Fail("apivell: /auth/refresh-token answer has no token");
  Secret(fresh);
  return fresh;
}

base::Status Client::SendOTP(const base::Context& ctx, const std::string& phone) const {
  json body = {{"phoneNumber", phone}};
  auto a = PostJSON(ctx, "/auth/phone/send-otp", "", &body);
  if (!a) return base::Fail(a.error());
  if (auto e = ServerFailure(a->status)) return base::Fail(*e);
  if (a->status != 200) return base::Fail(HttpErr(a->status, a->body));
  return {};
}

base::Result<LoginResult> Client::Login(const base::Context& ctx, std::string_view path,
                                        const std::string& body_json) const {
  auto a = PostJSONText(ctx, path, "", &body_json);
  if (!a) return base::Fail(a.error());
  if (auto e = ServerFailure(a->status)) return base::Fail(*e);
  if (a->status != 200) return base::Fail(HttpErr(a->status, a->body));
  // A 200 answer that lacks what sign-in needs is reported as an HTTPError with status 502, so
  // callers handle it in the same form as a refused sign-in.
  auto bad = [](const char* message) {
    HTTPError h;
    h.status = 502;
    h.message = message;
    return base::Fail(MakeHTTPError(h));
  };
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  LoginResult r;
  r.token = o.Str("token");
  r.auto_recovered = o.Bool("autoRecovered");
  const json* sanctuary = o.Object("sanctuary");
  if (sanctuary) {
    Obj s(*sanctuary);
    r.sanctuary = Sanctuary{s.Str("name"), s.Str("masked_email")};
    if (!s.ok) o.ok = false;
  }
  // This must follow the sanctuary read, which can still clear ok.
  if (!o.ok || r.token.empty()) return bad("login answer has no token");
  Secret(r.token);
  // A missing user, or one that is not an object, becomes an empty object, so the lookups below
  // need no special case and it ends as a missing user id.
  json user = json::object();
  if (auto it = j.find("user"); it != j.end() && it->is_object()) user = *it;
  auto id = user.find("id");
  r.user_id = AnyString(id == user.end() ? nullptr : &*id);
  // The id member has priority, and userId is tried when it is missing or unusable. A numeric id
  // of 42 becomes "42".
  if (r.user_id.empty()) {
    auto uid = user.find("userId");
    r.user_id = AnyString(uid == user.end() ? nullptr : &*uid);
  }
  if (r.user_id.empty()) return bad("login answer has no user id");
  r.name = FirstName(user);
  auto avatar = user.find("avatar_image");
  r.avatar_url = AnyString(avatar == user.end() ? nullptr : &*avatar);
  return r;
}

base::Result<LoginResult> Client::LoginPhone(const base::Context& ctx, const std::string& uid,
                                             const std::string& phone, const std::string& id_token) const {
  Secret(id_token);
  // An ordered object keeps user members in the order written: uid, phoneNumber, idToken.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["user"] = {{"uid", uid}, {"phoneNumber", phone}, {"idToken", id_token}};
  return Login(ctx, "/auth/phone/login", body.dump());
}

base::Result<LoginResult> Client::LoginGoogle(const base::Context& ctx, const GoogleUser& g) const {
  Secret(g.id_token);
  // The user's members go in their documented order, so an ordered object.
  nlohmann::ordered_json user = nlohmann::ordered_json::object();
  user["uid"] = g.uid;
  // Empty optional members are left out, while uid, email, displayName and idToken are sent even
  // when empty.
  if (!g.google_id.empty()) user["google_id"] = g.google_id;
  user["email"] = g.email;
  user["displayName"] = g.display_name;
  if (!g.given_name.empty()) user["given_name"] = g.given_name;
  if (!g.family_name.empty()) user["family_name"] = g.family_name;
  if (!g.photo_url.empty()) user["photoURL"] = g.photo_url;
  user["idToken"] = g.id_token;
  if (g.signin_only) user["signin_only"] = true;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["user"] = std::move(user);
  // The flag is sent twice, inside user and beside it, and is absent from both places when false.
  if (g.signin_only) body["signin_only"] = true;
  return Login(ctx, "/auth/google/login", body.dump());
}

base::Result<bool> Client::Logout(const base::Context& ctx, const std::string& token) const {
  auto a = PostJSON(ctx, "/auth/logout", token, nullptr);
  if (!a) return base::Fail(a.error());
  if (auto e = ServerFailure(a->status)) return base::Fail(*e);
  if (a->status != 200) return base::Fail(HttpErr(a->status, a->body));
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  bool ended = o.Bool("sessionEnded");
  // True needs a well-formed answer with sessionEnded true. A 200 with an unreadable body gives
  // false, not an error.
  return o.ok && ended;
}

base::Status Client::Probe(const base::Context& ctx, const std::string& token) const {
  egress::Request req;
  req.url = base_ + "/api/wallet/allowance";
  Secret(token);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto a = Do(ctx, std::move(req));
  if (!a) return base::Fail(a.error());
  if (a->status == 401) return base::Fail(kErrUnauthorized);
  if (a->status == 403) return base::Fail(kErrSessionExpired);
  if (a->status == 429 || a->status >= 500) return base::Fail(WrapStatus(kErrUnreachable, a->status));
  // Any other status, 404 included, passes: the call tests whether the token is accepted and does
  // not read the allowance.
  return {};
}

base::Result<UserContext> Client::GetUserContext(const base::Context& ctx, const std::string& token) const {
  auto a = KeysCall(ctx, "GET", "/api/user-context", token);
  if (!a) return base::Fail(a.error());
  if (auto e = Common(a->status)) return base::Fail(*e);
  // Having no stored context is a success with an empty record, not an error.
  if (a->status == 404) return UserContext{};
  if (a->status != 200) return base::Fail(WrapStatus(kErrUnexpectedAnswer, a->status));
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  UserContext out;
  out.blob = o.Str("encrypted_blob");
  out.version = o.Int("version");
  // A version that is a fraction or exceeds the int64 maximum clears ok, so it fails here instead
  // of being rounded or wrapped.
  if (!o.ok) return base::Fail(kErrUnexpectedAnswer);
  return out;
}

}  // namespace quiv::apivell
