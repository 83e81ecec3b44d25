// The proxy against the in-process test cloud over TLS: placing, the status and refresh maps, the
// account's protections, the filters and the api.call outcome table.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/jsontree.h"
#include "internal/egress/egress.h"
#include "internal/restproxy/filters.h"
#include "internal/restproxy/learn.h"
#include "internal/restproxy/proxy.h"
#include "internal/restproxy/serve.h"
#include "internal/rpc/error.h"
#include "internal/wikipage/wikipage.h"
#include "testing/cloud/testcloud.h"

namespace quiv::restproxy {
namespace {

using nlohmann::json;
using testcloud::Scripted;

// Params hold each value as raw JSON text, so a C++ string has to be dumped first to gain its
// quotes and escapes: J("done") gives the seven bytes "done" with quotes, while numbers are
// written bare as "1".
std::string J(const json& j) { return j.dump(); }

// ---- Placing ------------------------------------------------------------------------------------

Route Fixture() {
  // Builds one row that uses each place a value can go (path, query, body, header), so the Place
  // tests need no real route. The slots {s} and {n} in the path are filled by the params of the
  // same name, and both are required.
  Route r;
  r.id = "fixture.row";
  r.method = "POST";
  r.host = Host::kDroplet;
  r.path = "/api/things/{s}/{n}";
  // The returned pointer lets a caller set the rarer fields right after adding. It points into
  // r.params and may dangle once another param is added, so finish with it before the next call to
  // add.
  auto add = [&](std::string name, Where in, Kind k, bool req = false) {
    Param p;
    p.name = std::move(name);
    p.in = in;
    p.kind = k;
    p.required = req;
    r.params.push_back(p);
    return &r.params.back();
  };
  add("s", Where::kPath, Kind::kString, true);
  add("n", Where::kPath, Kind::kInt, true);
  add("qi", Where::kQuery, Kind::kInt);
  add("qs", Where::kQuery, Kind::kString);
  add("num", Where::kBody, Kind::kNumber);
  add("flag", Where::kBody, Kind::kBool);
  add("st", Where::kBody, Kind::kStatus);
  add("list", Where::kBody, Kind::kStrings);
  add("raw", Where::kBody, Kind::kRaw);
  add("u", Where::kBody, Kind::kUuid);
  // Only o is kept past its own statement. Its three fields are set before the next add, which
  // could move the params.
  Param* o = add("objs", Where::kBody, Kind::kObjects);
  // With a limit of 2, the three-object case in FaultsOfEveryKind is refused as not being a short
  // list, while the two-object list in WhereValuesGo passes.
  o->max = 2;
  // The list is nested one level down in the body: it comes out as {"inner":{"objs":[...]}} and
  // not under a top-level "objs".
  o->under = "inner";
  // Each entry is a key, its kind and whether it is required. So {"b":"x"} fails for want of a,
  // and {"a":1,"zz":2} fails because zz is not listed.
  o->item = {{"a", Kind::kInt, true}, {"b", Kind::kString, false}, {"c", Kind::kBool, false}};
  add("word", Where::kQuery, Kind::kString)->one_of = {"full"};
  // The name is given as X-WA-Chat but is expected on the request as X-Wa-Chat, so the test also
  // pins how header names are normalised.
  add("chat", Where::kHeader, Kind::kString)->header = "X-WA-Chat";
  // Keep this param last: FaultsOfEveryKind reaches it through params.back() to give the row a
  // header name that is refused.
  add("mq", Where::kHeader, Kind::kString)->header = "X-Mail-Query";
  return r;
}

TEST(Place, FaultsOfEveryKind) {
  const Route row = Fixture();
  // Each case adds to, or overrides, a valid pair of s and n. The length cases sit on the edge:
  // raw counts the quotes, so 262,142 letters make 262,144 bytes and pass, and one letter more is
  // refused.
  struct Case {
    Params extra;
    const char* want;  // the ParamError's message
  } cases[] = {
      {{{"nope", "1"}}, "unknown param nope"},
      {{{std::string(60, 'x'), "1"}}, "unknown param xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."},
      {{{"n", R"("4x2")"}}, "n must be a number"},
      {{{"n", "1.5"}}, "n must be a whole number"},
      {{{"n", "99999999999999999999"}}, "n must be a whole number"},
      {{{"n", "true"}}, "n must be a number"},
      {{{"num", R"("12")"}}, "num must be a number, not text"},
      {{{"num", "1e999"}}, "num must be a finite number"},
      {{{"num", "NaN"}}, "num must be a number"},
      {{{"flag", "1"}}, "flag must be true or false"},
      {{{"st", R"("unread")"}}, "st must be \"read\""},
      {{{"s", R"("..")"}}, "s is not an id"},
      {{{"s", R"(".")"}}, "s is not an id"},
      {{{"s", R"("")"}}, "s is empty"},
      {{{"s", "7"}}, "s must be a string"},
      {{{"s", J(std::string(2049, 'a'))}}, "s is not acceptable text"},
      {{{"s", R"("a\u0000b")"}}, "s is not acceptable text"},
      {{{"u", R"("not-a-uuid")"}}, "u is not an id"},
      {{{"word", R"("half")"}}, "word is not one of its words"},
      {{{"list", "[]"}}, ""},  // an empty list passes when not required
      {{{"list", J(std::vector<std::string>(501, "a"))}}, "list must be a short list of strings"},
      {{{"list", R"(["a", 1])"}}, "list must be a short list of strings"},
      {{{"list", R"(["a\u0000"])"}}, "list holds unacceptable text"},
      {{{"raw", J(std::string(262'143, 'a'))}}, "raw is not acceptable JSON"},
      {{{"raw", J(std::string(262'142, 'a'))}}, ""},
      {{{"raw", "{nope"}}, "raw is not acceptable JSON"},
      {{{"objs", "{}"}}, "objs must be a list"},
      {{{"objs", R"([{"a":1},{"a":2},{"a":3}])"}}, "objs must be a short list"},
      {{{"objs", R"([null])"}}, "objs holds something that is not an object"},
      {{{"objs", R"([{"a":1,"zz":2}])"}}, "objs holds an unknown key zz"},
      {{{"objs", R"([{"b":"x"}])"}}, "objs is missing a"},
      {{{"objs", R"([{"a":"1"}])"}}, "objs.a must be a whole number"},
      {{{"objs", R"([{"a":1,"c":"yes"}])"}}, "objs.c must be true or false"},
      {{{"objs", R"([{"a":1,"b":3}])"}}, "objs.b must be acceptable text"},
      {{{"chat", R"("a\u2028b")"}}, "chat holds a line break or a control character"},
      {{{"chat", R"("a\nb")"}}, "chat holds a line break or a control character"},
  };
  for (const auto& c : cases) {
    // Starting from valid required params makes the extra value the only possible fault. Otherwise
    // a "missing s" could hide the message under test.
    Params p = {{"s", R"("x")"}, {"n", "1"}};
    // Plain assignment, so an extra named s or n replaces the valid value instead of being ignored
    // as a duplicate key.
    for (const auto& [k, v] : c.extra) p[k] = v;
    auto got = Place(p, true, row);
    // The value is cut to 30 characters because some cases carry hundreds of kilobytes. The label
    // reads the first extra entry, so every case must have at least one.
    std::string label = c.extra.begin()->first.substr(0, 10) + "=" + c.extra.begin()->second.substr(0, 30);
    if (!*c.want) {
      EXPECT_TRUE(got) << label;
      continue;
    }
    ASSERT_FALSE(got) << label;
    // AsParamError gives null when the error is of another type, so it is checked before the
    // message is read, and the plain error text is printed instead.
    const ParamError* pe = AsParamError(got.error());
    ASSERT_NE(pe, nullptr) << label << ": " << got.error().Text();
    EXPECT_EQ(pe->msg, c.want) << label;
  }
  // Missing, and a header the daemon does not send.
  auto got = Place({{"n", "1"}}, true, row);
  // Only n is given here, so the required path param s is the one reported.
  EXPECT_EQ(AsParamError(got.error())->msg, "missing s");
  Route bad = row;
  // back() is mq, the last param that Fixture adds. The call below gives no value for mq, and the
  // row is still refused: the header name is checked even when the param is absent.
  bad.params.back().header = "X-Other";
  got = Place({{"s", R"("x")"}, {"n", "1"}}, true, bad);
  EXPECT_EQ(AsParamError(got.error())->msg, "the route's header mq is not one the daemon sends");
  bad = row;
  // No param is called gone, so this slot stays open after s and n are placed. The fault lies in
  // the row, and the message says so without blaming a given value.
  bad.path += "/{gone}";
  got = Place({{"s", R"("x")"}, {"n", "1"}}, true, bad);
  EXPECT_EQ(AsParamError(got.error())->msg, "the route's path is not filled");
}

TEST(Place, WhereValuesGo) {
  const Route row = Fixture();
  // n is given as quoted text and is still accepted, since an int param takes "42" as well as 42.
  // word is null, which counts as not given: it appears nowhere in the results below and its word
  // list is not applied.
  Params p = {{"s", R"("a/b?c d;e,f$&+:=@~")"},
              {"n", R"("42")"},
              {"qi", "-7"},
              {"qs", R"("x y")"},
              {"num", "1.50e2"},
              {"flag", "false"},
              {"st", R"("read")"},
              {"list", R"(["b","a"])"},
              {"raw", R"({"k":[1,2.50]})"},
              {"u", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")"},
              {"objs", R"([{"a":"1"}])"},
              {"chat", R"("123@s.example")"},
              {"mq", R"("from:ann & subject:ä")"},
              {"word", "null"}};
  // Replaces the value from the list above, whose a is text and would be refused inside an object.
  // The second object has its keys out of order, to show that they are sorted on the way out.
  p["objs"] = R"([{"a":1,"b":"x"},{"c":true,"a":2}])";
  auto got = Place(p, true, row);
  ASSERT_TRUE(got) << got.error().Text();
  // In a path segment "/", "?", space, ";" and "," are escaped, while "$&+:=@~" stay as they are.
  // Escaping the slash is what keeps one value from becoming two segments.
  EXPECT_EQ(got->path, "/api/things/a%2Fb%3Fc%20d%3Be%2Cf$&+:=@~/42");
  // The pairs still hold plain text, "x y" with its space. Escaping happens later in EncodeQuery,
  // so a caller must not encode them first.
  EXPECT_EQ(got->query, (std::vector<std::pair<std::string, std::string>>{{"qi", "-7"}, {"qs", "x y"}}));
  // The two headers are treated differently: the chat value goes out as given, while the mail
  // query is percent-encoded, with the space as %20 and the two UTF-8 bytes of ä as %C3%A4.
  EXPECT_EQ(got->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"X-Wa-Chat", "123@s.example"}, {"X-Mail-Query", "from%3Aann%20%26%20subject%3A%C3%A4"}}));
  // Keys come out sorted at every level except inside raw. The number 1.50e2 is rewritten as 150,
  // but the raw value keeps its own 2.50.
  EXPECT_EQ(got->body,
            R"({"flag":false,"inner":{"objs":[{"a":1,"b":"x"},{"a":2,"c":true}]},"list":["b","a"],"num":150,)"
            R"("raw":{"k":[1,2.50]},"st":"read","u":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})");
  // Sorting is by key only and keeps the given order within a key, so q=b stays ahead of q=a. Here
  // a space becomes "+", unlike the %20 used in paths and in the mail query header.
  EXPECT_EQ(EncodeQuery({{"q", "b"}, {"a", "x y"}, {"q", "a"}}), "a=x+y&q=b&q=a");

  // Without id headers a header value goes to the query under its name, unchecked further; an
  // empty one sends no header.
  got = Place({{"s", R"("x")"}, {"n", "1"}, {"chat", R"("a\nb")"}}, false, row);
  ASSERT_TRUE(got);
  // The same "a\nb" is refused as a header in the cases above. In the query the line break can be
  // escaped, so it passes.
  EXPECT_EQ(got->query, (std::vector<std::pair<std::string, std::string>>{{"chat", "a\nb"}}));
  EXPECT_TRUE(got->headers.empty());
  EXPECT_TRUE(got->body.empty()) << "nothing for the body: no body";
  got = Place({{"s", R"("x")"}, {"n", "1"}, {"chat", R"("")"}}, true, row);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->headers.empty());

  // A GET's strings repeat the query key; a path value never touches the fixed segments.
  const Route* search = FindPublic("news.search");
  got = Place({{"q", R"(["a","b"])"}}, false, *search);
  ASSERT_TRUE(got);
  EXPECT_EQ(EncodeQuery(got->query), "q=a&q=b");
  EXPECT_TRUE(got->body.empty());
  // The value is the literal text %2e%2e, not two dots, so the dot check does not apply. Its
  // percent signs are escaped to %25, and a server that decodes once gets the same text back and
  // not a parent directory.
  got = Place({{"s", R"("%2e%2e")"}, {"n", "1"}}, true, row);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/api/things/%252e%252e/1");
}

TEST(SafeIDs, CutAndCleaned) {
  // The cut comes after 48 characters and adds three dots, so 60 letters give 51 characters. A
  // name of exactly 48 is left whole, as the next check shows.
  EXPECT_EQ(SafeID(std::string(60, 'a')), std::string(48, 'a') + "...");
  EXPECT_EQ(SafeID(std::string(48, 'a')), std::string(48, 'a'));
  // Four things turn into one "?" each: the control byte, DEL, the stray byte 0xff and the
  // three-byte replacement character U+FFFD. The literal is split before b because a hex escape
  // would otherwise take b as another digit.
  EXPECT_EQ(SafeID("a\x01\x7f\xff\xef\xbf\xbd"
                   "b"),
            "a????b");
  EXPECT_EQ(SafeID("é"), "é");
}

// ---- Against the test cloud ---------------------------------------------------------------------

class CaptureLog : public logring::Logger {
 public:
  // Reports every level as enabled, so no line is skipped before it reaches LogKV and the tests
  // can match on any of them.
  bool Enabled(std::string_view) const override { return true; }
  void LogKV(std::string_view, std::string_view module, std::string_view msg,
             std::span<const std::string> kv) override {
    // The lock pairs with the one in Lines, so a test can read the log while another thread is
    // still writing to it.
    std::lock_guard l(mu_);
    std::string line = std::string(module) + " " + std::string(msg);
    // kv is a flat run of key, value, key, value. Testing i + 1 < size leaves out a key with no
    // value and does not underflow on an empty span, as size() - 1 would.
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) line += " " + kv[i] + "=" + kv[i + 1];
    lines_.push_back(line);
  }
  void AddSecret(std::string_view) override {}
  void DropSecret(std::string_view) override {}
  // Text is returned unchanged and the secret calls do nothing, so the captured lines show exactly
  // what the proxy passed to the logger.
  std::string Scrub(std::string_view t) const override { return std::string(t); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A session whose tokens come from the test cloud itself, so the cloud accepts them. It counts
// refreshes and can be told to fail them. The cloud pointer is not owned and must outlive the
// session.
class FakeSession : public Session {
 public:
  FakeSession(testcloud::Cloud* cloud, std::string uid) : cloud_(cloud), uid_(std::move(uid)) {
    token_ = cloud_->state().IssueSession(uid_);
  }
  std::string Token() override {
    std::lock_guard l(mu_);
    return token_;
  }
  // The count goes up before the error is looked at, so failed refreshes are counted too. On
  // failure the old token stays; on success a newly issued one replaces it, and the next Token()
  // returns that.
  base::Status Refresh(const base::Context&) override {
    std::lock_guard l(mu_);
    ++refreshes;
    if (refresh_error) return base::Fail(*refresh_error);
    token_ = cloud_->state().IssueSession(uid_);
    return {};
  }
  // Read by the tests without the lock, which is fine only after the call that may refresh has
  // returned.
  int refreshes = 0;
  std::optional<base::Error> refresh_error;

 private:
  testcloud::Cloud* cloud_;
  std::string uid_;
  std::mutex mu_;
  std::string token_;
};

// The server and the HTTP client are shared by the whole suite, while the account, session and
// proxy are made anew for each test. Tests script the cloud's answers, call through the proxy,
// then compare the result with the requests the cloud logged.
class ProxyCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    // Ownership moves into a raw static pointer, which TearDownTestSuite deletes. The fatal check
    // above must come first, since there is no cloud to release when Start failed.
    cloud_ = std::move(*c).release();
    egress::Options o;
    // The cloud's certificate is signed by its own CA, so the client has to be given that root or
    // the TLS handshakes would fail.
    o.extra_roots_pem = cloud_->CaPem();
    o.timeout = std::chrono::seconds(5);
    http_ = new std::shared_ptr<egress::HttpClient>(std::make_shared<egress::HttpClient>(o));
  }
  static void TearDownTestSuite() {
    // The client goes before the server it talks to.
    delete http_;
    delete cloud_;
  }
  void SetUp() override {
    // The order matters: Reset wipes what the last test left, then the account is added, and only
    // then can a session be issued for it.
    cloud_->Reset();
    uid_ = cloud_->state().AddAccount({});
    session_ = std::make_shared<FakeSession>(cloud_, uid_);
    wss_ = cloud_->Url("companion", true);
    droplet_ = "https" + wss_.substr(3);
    Make();
  }
  // Timeout, body cap and guards are copied into the config, so a test that changes them must call
  // Make again. The droplet address, link state, shared-cloud flag, header flag and account are
  // read through lambdas, so changing those members takes effect at once.
  void Make() {
    Config cfg;
    cfg.session = session_;
    // The extra slashes are deliberate input: requests are still expected at paths such as
    // /users/..., so trailing slashes on the base must not end up in the path.
    cfg.api_base = cloud_->Url("api", true) + "//";
    cfg.droplet_base = [this] { return droplet_; };
    cfg.secure = [this] { return secure_; };
    cfg.cloud = [this] { return shared_cloud_; };
    cfg.id_headers = [this] { return id_headers_; };
    cfg.self = [this] { return uid_; };
    cfg.log = log_;
    cfg.http = *http_;
    cfg.timeout = timeout_;
    cfg.max_body = max_body_;
    cfg.guards = guards_;
    cfg.on_session_expired = [this] { ++expired_; };
    cfg.on_device_removed = [this] { ++removed_; };
    // Accepts one fixed body and returns fixed output unrelated to it, so a test can tell that the
    // answer was built from this function's result and not from the server's bytes.
    cfg.picture = [](std::string_view b) -> base::Result<PictureOut> {
      if (b != "PICTURE") return base::Fail("not a picture");
      return PictureOut{"image/png", "png-bytes", 2, 3};
    };
    // Wraps the body in a "walked" member, which makes it visible in the result whether a row's
    // answer went through this step.
    cfg.walk = [](std::string_view b) -> base::Result<std::string> {
      return "{\"walked\":" + std::string(b) + "}";
    };
    proxy_ = Proxy::New(std::move(cfg));
  }
  // Calls with an empty context and an empty method, which leaves the method to the row.
  base::Result<std::string> Call(std::string_view id, Params p = {}) { return proxy_->Call({}, id, "", p); }
  // Leaves out websocket entries, and an empty service name means all services. It returns copies,
  // so the result stays usable after the log is cleared.
  std::vector<testcloud::LogEntry> Sent(std::string_view service = "") {
    std::vector<testcloud::LogEntry> out;
    for (auto& e : cloud_->Log())
      if (!e.websocket && (service.empty() || e.service == service)) out.push_back(e);
    return out;
  }
  // On an unexpected success, or an error of another type, this records a failure and returns a
  // blank Error. The caller's own comparisons then fail as well, with no null pointer read.
  static Error ErrorOf(const base::Result<std::string>& r) {
    EXPECT_FALSE(r);
    if (r) return {};
    const Error* e = AsError(r.error());
    EXPECT_NE(e, nullptr) << r.error().Text();
    return e ? *e : Error{};
  }

  static testcloud::Cloud* cloud_;
  static std::shared_ptr<egress::HttpClient>* http_;
  std::string uid_;
  std::shared_ptr<FakeSession> session_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::string droplet_, wss_;
  bool secure_ = true, shared_cloud_ = false, id_headers_ = true;
  std::chrono::milliseconds timeout_{2000};
  std::int64_t max_body_ = 0;
  std::map<std::string, GuardCheck> guards_;
  int expired_ = 0, removed_ = 0;
  // Declared last so that it is destroyed first: the config's callbacks capture the fixture and
  // read the members above.
  std::shared_ptr<Proxy> proxy_;
};
testcloud::Cloud* ProxyCloud::cloud_ = nullptr;
std::shared_ptr<egress::HttpClient>* ProxyCloud::http_ = nullptr;

TEST_F(ProxyCloud, PinsTheAccountAndSendsTheToken) {
  auto got = Call("tasks.list");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(json::parse(*got)["count"], 2);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The call gave no user id. The proxy filled the path from the account that cfg.self returns.
  EXPECT_EQ(sent[0].path, "/users/" + uid_ + "/tasks");
  EXPECT_TRUE(sent[0].tls);
  std::map<std::string, std::string> h(sent[0].headers.begin(), sent[0].headers.end());
  // The log shows a placeholder for the token, so the check covers the scheme and the fact that a
  // token was sent, not its value.
  EXPECT_THAT(h["authorization"], ::testing::StartsWith("Bearer <token:"));
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h.count("content-type"), 0u);
  EXPECT_THAT(
      log_->Lines(),
      ::testing::Contains(::testing::MatchesRegex("restproxy ok route=tasks.list status=200 ms=[0-9]+")));

  // Another account's id is refused before anything is sent.
  cloud_->ClearLog();
  // Naming the account param is allowed only with the account's own id. Any other value is an
  // error and is not silently replaced.
  Error e = ErrorOf(Call("tasks.list", {{"user_id", J("999")}}));
  EXPECT_EQ(e.Text(), "forbidden: user_id is not yours");
  EXPECT_TRUE(Sent().empty());
  // An own int goes as a bare number.
  Route own;
  own.id = "own.int";
  own.method = "POST";
  own.path = "/api/own";
  // The last true in each Param marks it as the account's own. Both are required, yet the call
  // below passes no params at all, because the proxy fills them in.
  own.params = {Param{"who", Where::kBody, Kind::kInt, true, {}, 0, "", true},
                Param{"name", Where::kBody, Kind::kString, true, {}, 0, "", true}};
  cloud_->Script("api", "POST", "/api/own", Scripted::Once(200, {{"ok", true}}));
  ASSERT_TRUE(proxy_->CallRow({}, {}, own));
  // The same id is written according to each param's kind: for an account 42 the body would be
  // {"name":"42","who":42}.
  EXPECT_EQ(Sent().back().body, R"({"name":")" + uid_ + R"(","who":)" + uid_ + "}");
}

TEST_F(ProxyCloud, StatusMap) {
  struct Case {
    Scripted answer;
    const char* text;
    int status;
    bool retryable;
    std::optional<std::int64_t> retry_after;
  } cases[] = {
      {Scripted{403, "{}"}, "forbidden: refused", 403, false, {}},
      {Scripted{403, R"({"error":"device_removed"})"},
       "session_expired: this device was removed",
       403,
       false,
       {}},
      {Scripted{404, R"({"e":1})"}, "not_found: not found", 404, false, {}},
      {Scripted{429, "", {{"Retry-After", " 120 "}}}, "quota_exhausted: rate limited", 429, true, 120000},
      {Scripted{429, "", {{"Retry-After", "86400"}}}, "quota_exhausted: rate limited", 429, true, {}},
      {Scripted{429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "quota_exhausted: rate limited",
       429,
       true,
       {}},
      {Scripted{503, "down"}, "server_unavailable: server error", 503, true, {}},
      {Scripted{418, std::string(5000, 'x')}, "bad_request: request refused", 418, false, {}},
      {Scripted{200, "<html>"}, "internal: answer is not JSON", 0, false, {}},
      {Scripted{200, std::string(200, '[') + std::string(200, ']')},
       "internal: answer is not JSON",
       0,
       false,
       {}},
  };
  // Retry-After is trimmed and turned into milliseconds, so " 120 " gives 120000. A full day of
  // 86400 seconds and an HTTP date give no wait time, though the error stays retryable. JSON
  // nested 200 deep counts as not JSON, and that error carries status 0 although the server said
  // 200.
  for (const auto& c : cases) {
    cloud_->Script("api", "GET", "/conversations/list", c.answer);
    Error e = ErrorOf(Call("dm.conversations.list"));
    EXPECT_EQ(e.Text(), c.text) << c.answer.status;
    EXPECT_EQ(e.status, c.status) << c.text;
    EXPECT_EQ(e.retryable, c.retryable) << c.text;
    EXPECT_EQ(e.retry_after_ms, c.retry_after) << c.text;
    // The answer was 5000 bytes. An error keeps only the first 4096 of them.
    if (c.answer.status == 418) EXPECT_EQ(e.body.size(), 4096u);
  }
  // Two cases answer 403, but only the one whose body says device_removed runs the callback.
  EXPECT_EQ(removed_, 1);
  cloud_->Script("api", "GET", "/conversations/list", Scripted{200, " \n"});
  // An answer of nothing but white space is read as an empty object, so callers always have JSON
  // to parse on success.
  EXPECT_EQ(Call("dm.conversations.list").value_or("?"), "{}");
  cloud_->Script("api", "GET", "/conversations/list", Scripted{201, R"({"n":1.50})"});
  EXPECT_EQ(Call("dm.conversations.list").value_or("?"), R"({"n":1.50})")
      << "an unfiltered answer passes as sent";
}

TEST_F(ProxyCloud, AnswerCap) {
  max_body_ = 1000;
  Make();
  // 998 letters and two quotes make exactly 1000 bytes, the cap, and pass. The added space below
  // makes 1001 and is refused, although it changes nothing in the JSON.
  std::string exact = "\"" + std::string(998, 'a') + "\"";
  cloud_->Script("api", "GET", "/conversations/list", Scripted{200, exact});
  EXPECT_EQ(Call("dm.conversations.list").value_or("?"), exact);
  cloud_->Script("api", "GET", "/conversations/list", Scripted{200, exact + " "});
  Error e = ErrorOf(Call("dm.conversations.list"));
  EXPECT_EQ(e.Text(), "too_large: answer over the cap");
  EXPECT_EQ(e.status, 200);
  cloud_->Script("api", "GET", "/conversations/list", Scripted{404, exact + " "});
  // With an error status the size does not hide what the server said: the error still carries 404.
  EXPECT_EQ(ErrorOf(Call("dm.conversations.list")).status, 404);
}

TEST_F(ProxyCloud, RefreshOnceOn401) {
  // The two scripts are used in turn: the first attempt gets 401, and the retry after the refresh
  // gets 200.
  cloud_->Script("api", "GET", "/conversations/list", Scripted::Once(401));
  cloud_->Script("api", "GET", "/conversations/list", Scripted::Once(200, {{"n", 1}}));
  ASSERT_TRUE(Call("dm.conversations.list"));
  EXPECT_EQ(session_->refreshes, 1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].headers, sent[1].headers) << "the second attempt carries the new token";

  // This script answers 401 twice, once for the first attempt and once for the retry. The total
  // then goes from 1 to 2, so this call refreshed once and gave up instead of looping.
  cloud_->Script("api", "GET", "/conversations/list", Scripted{401, "", {}, {}, Scripted::Cut::kNone, 2});
  Error e = ErrorOf(Call("dm.conversations.list"));
  EXPECT_EQ(e.Text(), "session_expired: refused after one refresh");
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(session_->refreshes, 2);

  struct Case {
    base::Error err;
    const char* text;
  } cases[] = {
      {kErrRefreshSignedOut, "not_signed_in: signed out"},
      {kErrRefreshExpired, "session_expired: session ended"},
      {base::Error("refresh: dial refused"), "offline: refresh could not reach the server"},
  };
  for (const auto& c : cases) {
    session_->refresh_error = c.err;
    // One 401 is enough here, because the refresh fails and no second attempt is made.
    cloud_->Script("api", "GET", "/conversations/list", Scripted::Once(401));
    EXPECT_EQ(ErrorOf(Call("dm.conversations.list")).Text(), c.text);
  }
  // Two different outcomes above read session_expired, but the callback ran only once in the whole
  // test.
  EXPECT_EQ(expired_, 1);
}

TEST_F(ProxyCloud, TransportFailures) {
  // The answer is delayed by 3000 ms, ten times this limit, so the timeout is sure to come first.
  // Make is needed because the limit is copied into the proxy.
  timeout_ = std::chrono::milliseconds(300);
  Make();
  Scripted slow{200, "{}"};
  slow.delay = std::chrono::milliseconds(3000);
  cloud_->Script("api", "GET", "/conversations/list", slow);
  Error e = ErrorOf(Call("dm.conversations.list"));
  EXPECT_EQ(e.Text(), "server_unavailable: timed out");
  EXPECT_TRUE(e.retryable);
  Scripted cut{200, "{}"};
  // A connection dropped before any answer is reported as offline, unlike the timeout above, which
  // is reported as the server being unavailable.
  cut.cut = Scripted::Cut::kBeforeAnswer;
  cloud_->Script("api", "GET", "/conversations/list", cut);
  EXPECT_EQ(ErrorOf(Call("dm.conversations.list")).Text(), "offline: could not reach the server");
  // The caller's cancellation comes back as it is.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto got = proxy_->Call(ctx, "dm.conversations.list", "", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled));
  // A cancellation must not be wrapped in the proxy's own Error, or callers could not tell their
  // own cancel from a failed request.
  EXPECT_EQ(AsError(got.error()), nullptr);
}

TEST_F(ProxyCloud, RedirectsStayOnTheBase) {
  // The target is another service of the test cloud, so the redirect leaves the base address. The
  // check on the storage log shows that no request, and so no token, went there.
  cloud_->Script("api", "GET", "/conversations/list",
                 Scripted{302, "", {{"Location", cloud_->Url("storage", true) + "/steal"}}});
  Error e = ErrorOf(Call("dm.conversations.list"));
  EXPECT_EQ(e.Text(), "internal: unexpected redirect");
  EXPECT_EQ(e.status, 302);
  EXPECT_TRUE(Sent("storage").empty());
  cloud_->Script("api", "GET", "/conversations/list",
                 Scripted{302, "", {{"Location", "/api/wallet/allowance"}}});
  EXPECT_TRUE(Call("dm.conversations.list")) << "the same host and port is followed";
  // A loop on the same host is followed until the chain's limit, then handed back as a redirect:
  // not retryable, with its status, and never "could not reach the server".
  for (int status : {302, 307}) {
    // A script with times set to 0 does not run out, so the loop left by the previous status has
    // to be cleared before the next one is set.
    cloud_->ClearScripts();
    Scripted loop{status, "", {{"Location", "/conversations/list"}}};
    loop.times = 0;
    cloud_->Script("api", "GET", "/conversations/list", loop);
    // The log keeps growing through the test, so the requests of this round are counted as a
    // difference. The chain ends after 10 requests, the first one included.
    const std::size_t before = Sent("api").size();
    e = ErrorOf(Call("dm.conversations.list"));
    EXPECT_EQ(e.Text(), "internal: unexpected redirect") << status;
    EXPECT_EQ(e.status, status);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(Sent("api").size() - before, 10u) << status;
  }
}

TEST_F(ProxyCloud, LinksAndBases) {
  struct Case {
    const char* label;
    bool secure, shared;
    std::string droplet;
    const char* id;
    const char* text;  // "" = passes
  } cases[] = {
      {"plain link", false, false, droplet_, "comms.status",
       "needs_secure_link: route comms.status needs the encrypted link"},
      {"http droplet", true, false, "http://127.0.0.1:1", "comms.status",
       "needs_secure_link: route comms.status needs an https address"},
      {"no droplet", true, false, "", "comms.status", "no_companion: no Companion address"},
      {"shared cloud", true, true, droplet_, "apps.stop",
       "no_companion: route apps.stop lives only on your own droplet"},
      {"user info", true, false, "https://a@127.0.0.1:1", "comms.status", "internal: bad base address"},
      {"query", true, false, "https://127.0.0.1:1/?x=1", "comms.status", "internal: bad base address"},
      {"wss turned https", true, false, wss_ + "/", "comms.status", ""},
  };
  // These members are read through lambdas on each call, so the proxy need not be rebuilt. The
  // addresses were copied into the table beforehand, so overwriting droplet_ does not change later
  // cases.
  for (const auto& c : cases) {
    secure_ = c.secure;
    shared_cloud_ = c.shared;
    droplet_ = c.droplet;
    cloud_->ClearLog();
    cloud_->Script("companion", "GET", "/api/comms/status", Scripted::Once(200, {{"junk", 1}}));
    Params p;
    if (std::string_view(c.id) == "apps.stop") p["name"] = J("x");
    auto got = Call(c.id, p);
    if (!*c.text) {
      EXPECT_TRUE(got) << c.label << ": " << got.error().Text();
      // The server sent a junk member. The empty object shows that the filter ran and dropped it.
      EXPECT_EQ(got.value_or(""), "{}") << c.label;
      continue;
    }
    EXPECT_EQ(ErrorOf(got).Text(), c.text) << c.label;
    EXPECT_TRUE(Sent().empty()) << c.label;
    // A refused case never used its scripted answer, and it would otherwise be left for a later
    // request.
    cloud_->ClearScripts();
  }
  // A class A row on the plain link is refused before any parameter is looked at.
  secure_ = false;
  EXPECT_EQ(ErrorOf(Call("wiki.page", {{"nope", "1"}})).reason, "needs_secure_link");
  // The route table's refusals.
  EXPECT_EQ(ErrorOf(Call("whatsapp.send")).message,
            "route whatsapp.send refused: " + std::string(*RefusedReason("whatsapp.send")));
  // A route id from the caller is cut before it goes into the message, here from 60 letters to 48
  // plus dots.
  EXPECT_EQ(ErrorOf(Call(std::string(60, 'z'))).message,
            "route " + std::string(48, 'z') + "... not in the table");
  EXPECT_EQ(ErrorOf(proxy_->Call({}, "tasks.list", "post", {})).message,
            "route tasks.list does not take that method");
  // The method is compared without regard to case. The plain link set above is still in force, so
  // this row does not need the encrypted one.
  EXPECT_TRUE(proxy_->Call({}, "tasks.list", "get", {}));
  // CallRow is for rows held by the daemon's own code. A public row is turned away, so the public
  // table's checks cannot be passed by using the other entry point.
  EXPECT_EQ(ErrorOf(proxy_->CallRow({}, {}, *FindPublic("tasks.list"))).message,
            "route tasks.list is in the public table");
}

// Every row whose shape this build does not know answers not_available_yet and sends nothing: called
// bare, with values, under any method, held by the daemon's own code, and through api.call with
// values in every place, on a link over which a known row goes out.
TEST_F(ProxyCloud, RowsNotKnownSendNothing) {
  const std::string want = "not_available_yet: this route is not known to this build";
  const std::string uuid = "0b7c6f1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
  std::size_t untold = 0;
  for (const auto& r : PublicTable()) {
    if (r.known) continue;
    ++untold;
    SCOPED_TRACE(r.id);
    EXPECT_EQ(ErrorOf(Call(r.id)).Text(), want);
    // Few rows have params called limit or q. The answer is the same regardless, which shows that
    // the known check comes before any look at the parameters.
    Params values = {{"limit", "1"}, {"q", J("tea")}};
    for (const auto& p : r.params) values[p.name] = p.kind == Kind::kUuid ? J(uuid) : "7";
    EXPECT_EQ(ErrorOf(Call(r.id, values)).Text(), want);
    for (const char* m : {"GET", "POST", "PUT", "DELETE"})
      EXPECT_EQ(ErrorOf(proxy_->Call({}, r.id, m, {})).Text(), want) << m;
    // The copy needs a new id, because CallRow refuses ids found in the public table. It keeps
    // known as false, and that is what must stop it.
    Route held = r;
    held.id = "held." + r.id;
    EXPECT_EQ(ErrorOf(proxy_->CallRow({}, values, held)).Text(), want);
    auto served = ServeAPI(*proxy_, {},
                           json{{"route_id", r.id},
                                {"path", {{"call_id", uuid}, {"order_id", "7"}}},
                                {"query", {{"limit", "1"}}},
                                {"body", {{"q", "tea"}, {"limit", 2}}}}
                               .dump());
    ASSERT_FALSE(served);
    const rpc::Error e = rpc::AsError(served.error());
    // The code is that of a refusal, not the -32602 used for bad params, even though some of the
    // values do not fit the row.
    EXPECT_EQ(e.code, -32000);
    EXPECT_EQ(e.Text(), want);
    ASSERT_TRUE(e.problem);
    EXPECT_FALSE(e.problem->retryable);
  }
  // Pins the number of unknown rows. Marking a row as known, or adding an unknown one, must be
  // matched by a change here.
  EXPECT_EQ(untold, 114u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_THAT(log_->Lines(),
              ::testing::Contains("restproxy refused route=triggers.set why=not known to this build"));
  // The same proxy and link carry a known row of each host.
  cloud_->Script("companion", "GET", "/api/comms/status", Scripted::Once(200, {{"junk", 1}}));
  ASSERT_TRUE(Call("comms.status"));
  ASSERT_TRUE(Call("tasks.list"));
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(ProxyCloud, GuardsAndLearning) {
  // Unlearned: refused, nothing sent. Learned from tasks.list: passes.
  Params upd = {{"task_id", J("t-" + uid_ + "-2")}, {"status", J("done")}};
  // The id has the right form and belongs to this account, but no answer has shown it to the proxy
  // yet, so it is refused.
  Error e = ErrorOf(Call("tasks.update", upd));
  EXPECT_EQ(e.Text(), "forbidden: task_id is not one this session was given");
  EXPECT_TRUE(Sent().empty());
  // This successful answer lists the task, and its id is remembered for the account. The same
  // update that failed above then passes.
  ASSERT_TRUE(Call("tasks.list"));
  auto got = Call("tasks.update", upd);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(json::parse(*got)["task"]["status"], "done");
  // Another account forgets them.
  std::string other = cloud_->state().AddAccount({});
  std::string was = uid_;
  // Only what cfg.self returns changes; the session stays the same. That alone is enough for the
  // learned ids to stop counting.
  uid_ = other;
  EXPECT_EQ(ErrorOf(Call("tasks.update", upd)).reason, "forbidden");
  uid_ = was;

  // Depth: an id at level 8 is learned, one at level 9 is not; learning only on success.
  auto nest = [](int levels, const std::string& id) {
    // Wraps the object in that many arrays. With the answer's root as level 0, nest(7) puts arrays
    // on levels 1 to 7 and the object on level 8; nest(8) puts the object on level 9, one too deep
    // to be learned.
    json v = {{"task_id", id}};
    for (int i = 0; i < levels; ++i) v = json::array({v});
    return v;
  };
  cloud_->Script("api", "GET", "/users/" + uid_ + "/tasks",
                 Scripted::Once(200, {{"a", nest(7, "deep8")}, {"b", nest(8, "deep9")}}));
  ASSERT_TRUE(Call("tasks.list"));
  cloud_->Script("api", "GET", "/users/" + uid_ + "/tasks", Scripted::Once(404, {{"task_id", "lost"}}));
  ASSERT_FALSE(Call("tasks.list"));
  EXPECT_TRUE(proxy_->Seen().Has(uid_, "task", "deep8"));
  EXPECT_FALSE(proxy_->Seen().Has(uid_, "task", "deep9"));
  EXPECT_FALSE(proxy_->Seen().Has(uid_, "task", "lost"));
  proxy_->Reset();
  EXPECT_FALSE(proxy_->Seen().Has(uid_, "task", "deep8"));

  // A registered guard sees the id and every given id; a pair needs one side to be the account.
  std::vector<std::string> asked;
  // Returns true only for c1 and notes what it was asked. ids.at throws if userId is missing, so
  // the test also relies on the proxy adding the account's id, which the call itself does not
  // give.
  guards_["chat"] = [&](const std::string& id, const std::map<std::string, std::string>& ids) {
    asked.push_back(id + "|" + ids.at("userId"));
    return id == "c1";
  };
  // Guards are copied into the config, so the proxy has to be rebuilt for the new one to be used.
  Make();
  cloud_->Script("api", "GET", "/messages/c1/keeps", Scripted::Once(200, {{"keeps", json::array()}}));
  EXPECT_TRUE(Call("keeps.list", {{"chat_id", J("c1")}}));
  EXPECT_EQ(ErrorOf(Call("keeps.list", {{"chat_id", J("c2")}})).Text(),
            "forbidden: chat_id is not one this session was given");
  EXPECT_EQ(asked, (std::vector<std::string>{"c1|" + uid_, "c2|" + uid_}));
  // Neither side is this account. Changing the receiver alone below is enough to make the pair
  // pass.
  Params pair = {{"sender_id", J("1")}, {"receiver_id", J("2")}, {"new_relation", "3"}};
  EXPECT_EQ(ErrorOf(Call("circle.relationship.update", pair)).Text(),
            "forbidden: one of sender_id and receiver_id must be yours");
  pair["receiver_id"] = J(" " + uid_ + " ");  // compared as trimmed id text
  cloud_->Script("api", "PUT", "/relationship/update", Scripted::Once(200, {{"ok", true}}));
  ASSERT_TRUE(Call("circle.relationship.update", pair));
  // The pair check does not replace the pinned account: user_id is filled in by the proxy although
  // the call never gave it.
  EXPECT_EQ(json::parse(Sent().back().body)["user_id"], uid_);
}

TEST(SeenSetsCap, TheOldestGoes) {
  SeenSets s;
  // The loop adds 5001 ids, 0 to 5000, which is one over the cap of 5000, so exactly the first one
  // is dropped.
  for (int i = 0; i <= 5000; ++i) s.Add("a", "task", std::to_string(i));
  EXPECT_FALSE(s.Has("a", "task", "0"));
  EXPECT_TRUE(s.Has("a", "task", "1"));
  EXPECT_TRUE(s.Has("a", "task", "5000"));
  s.Add("a", "task", "1");  // already there: no change, nothing evicted
  EXPECT_TRUE(s.Has("a", "task", "2"));
  // Even a lookup under another account clears everything, so the check for "a" after it finds
  // nothing. Moving this line up would break the checks above.
  EXPECT_FALSE(s.Has("b", "task", "1")) << "another atom forgets every set";
  EXPECT_FALSE(s.Has("a", "task", "1"));
}

TEST_F(ProxyCloud, PicturesWalkAndOlderServer) {
  cloud_->Script("companion", "GET", "/api/whatsapp/avatar",
                 Scripted{200, "PICTURE", {{"Content-Type", "image/png"}, {"X-Avatar-Id", "a.b:c-1"}}});
  auto got = Call("whatsapp.avatar", {{"jid", J("1@s")}});
  ASSERT_TRUE(got) << got.error().Text();
  // data is the base64 of "png-bytes", which the picture callback returned. The server's own
  // "PICTURE" bytes must not appear.
  EXPECT_EQ(json::parse(*got),
            json::parse(
                R"({"mime":"image/png","data":"cG5nLWJ5dGVz","width":2,"height":3,"avatar_id":"a.b:c-1"})"));
  // Sent returns a temporary, so the headers are copied into a variable before begin and end are
  // taken from them.
  auto headers = Sent().back().headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>{"accept", "image/jpeg, image/png"}),
            headers.end());
  cloud_->Script("companion", "GET", "/api/whatsapp/avatar",
                 Scripted{200, "PICTURE", {{"X-Avatar-Id", "bad id"}}});
  // An avatar id with a space in it is left out, but the picture is still returned: a bad header
  // does not fail the call.
  EXPECT_EQ(json::parse(*Call("whatsapp.avatar", {{"jid", J("1@s")}})).count("avatar_id"), 0u);
  cloud_->Script("companion", "GET", "/api/whatsapp/avatar", Scripted{200, "<html>"});
  EXPECT_EQ(ErrorOf(Call("whatsapp.avatar", {{"jid", J("1@s")}})).Text(),
            "internal: answer is not a picture");

  cloud_->Script("api", "GET", "/api/news/stories/search", Scripted::Once(200, {{"s", 1}}));
  EXPECT_EQ(Call("news.search", {{"q", J(std::vector<std::string>{"tea"})}}).value_or(""),
            R"({"walked":{"s":1}})");

  cloud_->Script("companion", "GET", "/api/comms/status", Scripted::Once(404));
  // For this row a 404 means that the server does not have the route yet, so it becomes an empty
  // object and is logged as an older server. StatusMap shows another row where 404 is an error.
  EXPECT_EQ(Call("comms.status").value_or(""), "{}");
  EXPECT_THAT(log_->Lines(), ::testing::Contains(::testing::MatchesRegex(
                                 "restproxy older server route=comms.status status=404 ms=[0-9]+")));
}

TEST_F(ProxyCloud, ApiCallOutcomes) {
  auto serve = [&](json params) { return ServeAPI(*proxy_, {}, params.dump()); };
  // Success maps to 0, so a case that passes when it should not is reported as a wrong code and no
  // missing error is read.
  auto code = [](const base::Result<Served>& r) { return r ? 0 : rpc::AsError(r.error()).code; };
  auto text = [](const base::Result<Served>& r) {
    return r ? std::string() : rpc::AsError(r.error()).Text();
  };

  auto r = serve({{"route_id", "tasks.list"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["count"], 2);

  struct Case {
    json params;
    int code;
    const char* text;
  } cases[] = {
      {{{"route_id", "tasks.list"}, {"extra", 1}}, -32602, "invalid params: unknown member extra"},
      {{{"route_id", ""}}, -32602, "invalid params: route_id is required"},
      {{{"route_id", "news.search"}, {"body", {{"limit", 3}}}},
       -32602,
       "invalid params: param limit is not a body param of this route"},
      {{{"route_id", "whatsapp.chat"}, {"path", {{"jid", "x"}}}},
       -32602,
       "invalid params: param jid is not a path param of this route"},
      {{{"route_id", "tasks.update"}, {"path", {{"task_id", "x"}}}, {"body", {{"task_id", "x"}}}},
       -32602,
       "invalid params: param task_id is not a body param of this route"},
      {{{"route_id", "tasks.update"}, {"path", {{"zz", "x"}}}, {"query", {{"zz", "y"}}}},
       -32602,
       "invalid params: param zz given twice"},
      {{{"route_id", "news.search"}, {"body", {{"zz", 1}}}}, -32602, "invalid params: unknown param zz"},
      {{{"route_id", "tasks.update"}, {"body", json::array()}},
       -32602,
       "invalid params: body must be an object"},
      {{{"route_id", "circle.unblock"}, {"path", {{"userId", "4x2"}}}},
       -32602,
       "invalid params: userId must be a number"},
      {{{"route_id", "calls.get"}, {"path", {{"call_id", "../../auth"}}}},
       -32602,
       "invalid params: call_id is not an id"},
      {{{"route_id", "nope.nope"}}, -32000, "route_not_allowed: route nope.nope not in the table"},
      {{{"route_id", "tasks.update"}, {"path", {{"task_id", "x"}}}},
       -32000,
       "api_error: task_id is not one this session was given"},
  };
  // Faults in the request itself give -32602: unknown members, a param in the wrong place or given
  // twice, or a value of the wrong kind. An unknown route or an id the session was not given has
  // -32000, with the reason at the start of the text.
  for (const auto& c : cases) {
    auto got = serve(c.params);
    EXPECT_EQ(code(got), c.code) << c.params.dump();
    EXPECT_EQ(text(got), c.text) << c.params.dump();
  }
  cloud_->Script("api", "DELETE", "/api/me/blocks/42", Scripted::Once(200, {{"ok", true}}));
  // The id arrives as text and is accepted for a number param. It fills the path, which is why the
  // script above expects /42.
  EXPECT_TRUE(serve({{"route_id", "circle.unblock"}, {"path", {{"userId", "42"}}}}));

  // Server answers with the five statuses are results; the body only for unfiltered rows.
  cloud_->Script("api", "GET", "/conversations/list", Scripted::Once(409, {{"why", "busy"}}));
  r = serve({{"route_id", "dm.conversations.list"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, R"({"why":"busy"})");
  cloud_->Script("api", "GET", "/api/profile/full", Scripted::Once(409, {{"why", "busy"}}));
  r = serve({{"route_id", "profile.full"}, {"query", {{"user_id", "5"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  // This row's answers are normally filtered, and an error body does not go through that filter.
  // The status is passed on and the body is held back.
  EXPECT_EQ(r->body, "");
  cloud_->Script("api", "GET", "/conversations/list", Scripted::Once(403));
  r = serve({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(text(r), "api_error: refused");
  secure_ = false;
  EXPECT_EQ(text(serve({{"route_id", "comms.status"}})),
            "insecure_link: route comms.status needs the encrypted link");
  // Put back before the next calls, because the flag is read live and comms.status would otherwise
  // be refused again.
  secure_ = true;
  cloud_->Script("companion", "GET", "/api/comms/status", Scripted::Once(404));
  r = serve({{"route_id", "comms.status"}});
  ASSERT_TRUE(r);
  // The caller sees 200, not the server's 404, since the older-server rule has already turned the
  // answer into an empty object.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  cloud_->Script("api", "GET", "/conversations/list", Scripted{429, "", {{"Retry-After", "7"}}});
  r = serve({{"route_id", "dm.conversations.list"}});
  ASSERT_FALSE(r);
  auto err = rpc::AsError(r.error());
  ASSERT_TRUE(err.problem);
  EXPECT_EQ(err.problem->reason, "quota_exhausted");
  EXPECT_EQ(err.problem->retry_after_ms, 7000);
  EXPECT_TRUE(err.problem->retryable);
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  r = ServeAPI(*proxy_, cancelled, R"({"route_id":"dm.conversations.list"})");
  // A cancelled call has no proxy Error to translate, so the caller gets a fixed general text.
  EXPECT_EQ(text(r), "internal: api.call failed");
}

// ---- Filters ------------------------------------------------------------------------------------

TEST(Filters, Shapes) {
  // Each filter keeps only what it knows, or drops what it must not pass, and writes sorted keys.
  // In the comms case an unknown sorter becomes "other" and zero_retention turns false though the
  // input said true; per_hour of 1.5 is dropped, as is the mailbox whose address holds a space.
  struct Case {
    const char* name;
    base::Result<std::string> (*filter)(std::string_view);
    const char* in;
    const char* want;  // nullptr: a reading error
  } cases[] = {
      {"secrets at any depth", DropSecrets,
       R"({"Token":"t","a":[{"authorization":"x"},{"k":1.50}],"ACCESS_TOKEN":1,"accessToken":2,"keep":"<&>"})",
       R"({"a":[{},{"k":1.50}],"keep":"\u003c\u0026\u003e"})"},
      {"not JSON", DropSecrets, "{", nullptr},
      {"too deep", DropSecrets, nullptr, nullptr},
      {"not an object", WikiPages, "[1]", nullptr},
      {"pages", WikiPages,
       R"({"pages":[{"page_id":"entities/ann","title":"Ann","version":3,"body":"# Ann\n- likes tea\nmentions: 2","secret":1},)"
       R"({"page_id":"people/ann"},{"page_id":"entities/bob","status":"archived"},{"page_id":"entities/Bad"},7]})",
       R"({"count":1,"pages":[{"held_back":0,"lines":[{"editable":true,"kind":"line","line_id":"L)"
       "@ID@"
       R"(","text":"likes tea"}],"meta":{"mentions":2},"page_id":"entities/ann","title":"Ann","version":3}]})"},
      {"no pages", WikiPages, R"({"pages":"x"})", R"({"count":0,"pages":[]})"},
      {"archived page", WikiPage, R"({"page":{"page_id":"entities/ann","status":"archived"}})",
       R"({"page":null})"},
      {"people page", WikiPage, R"({"page":{"page_id":"people/ann"}})", R"({"page":null})"},
      {"empty page", WikiPage, R"({"page":{"page_id":"concepts/threads"}})",
       R"({"page":{"held_back":0,"lines":[],"page_id":"concepts/threads"}})"},
      {"mind", MindRecords, R"({"records":[{"id":1,"text":"a","x":2},"s"],"nextCursor":null})",
       R"({"nextCursor":null,"records":[{"id":1,"text":"a"}]})"},
      {"apps", AppsList,
       R"({"apps":[{"name":"a","path":"/x","share_hash":"h","share_expires":1},3],"message":"m"})",
       R"({"apps":[{"name":"a"}],"count":1,"message":"m"})"},
      {"profile, not accepted", ProfileFull,
       R"({"user":{"first_name":"A","bio":"b","email":"e","username":7},"relationship":{"request_status":"pending","type_name":"friend"}})",
       R"({"relationship":{"type_name":"friend"},"user":{"first_name":"A"}})"},
      {"profile, accepted", ProfileFull,
       R"({"user":{"bio":"b"},"relationship":{"request_status":" accepted "}})",
       R"({"relationship":{},"user":{"bio":"b"}})"},
      {"profile, nothing", ProfileFull, R"({})", R"({"relationship":{},"user":{}})"},
      {"comms, odd line only", CommsStatus, R"({"whatsapp":{"line":"weird"},"x":1})", R"({})"},
      {"comms", CommsStatus,
       R"({"whatsapp":{"line":"linked","photos":true,"send":{"wait":"human","per_minute":3,"per_hour":1.5,"gap_ms":9}},)"
       R"("mail":{"mailboxes":[{"address":"a b@c"},{"address":"x@y","state":"connected","pw":1},{"address":"z@y","state":"odd"}]},)"
       R"("reader":{"sorter":"other-model","zero_retention":true,"others":false}})",
       R"({"mail":{"mailboxes":[{"address":"x@y","state":"connected"},{"address":"z@y"}]},)"
       R"("reader":{"others":false,"sorter":"other","zero_retention":false},)"
       R"("whatsapp":{"line":"linked","photos":true,"send":{"per_minute":3,"wait":"human"}}})"},
      {"postbox", PostboxEmail,
       R"({"html_safe":"<b>","body":"<p>&amp;</p>","x":{"token":"t"},"sep":"\u2028"})",
       R"({"body":"<p>&amp;</p>","sep":"\u2028","x":{}})"},
  };
  // 129 nested arrays, used for the case whose input is null. It is built at run time because it
  // would be unreadable in the table.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // The table's text already has the leading L before the marker, so the first character of the
  // computed id is dropped to avoid writing it twice. Computing the id keeps the case independent
  // of how it is derived.
  std::string id = wikipage::LineID("likes tea").substr(1);
  for (const auto& c : cases) {
    std::string in = c.in ? c.in : deep;
    auto got = c.filter(in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    std::string want = c.want;
    if (auto at = want.find("@ID@"); at != std::string::npos) want.replace(at, 4, id);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, want) << c.name;
  }
  // Mailboxes: the first 10 acceptable ones. Agents: the last 200 events, without file contents.
  json boxes = json::array();
  // Twelve addresses are given and ten are kept, so the last one kept is m9@x.
  for (int i = 0; i < 12; ++i) boxes.push_back({{"address", "m" + std::to_string(i) + "@x"}});
  auto comms = json::parse(*CommsStatus(json({{"mail", {{"mailboxes", boxes}}}}).dump()));
  ASSERT_EQ(comms["mail"]["mailboxes"].size(), 10u);
  EXPECT_EQ(comms["mail"]["mailboxes"][9]["address"], "m9@x");
  json events = json::array();
  // With the string pushed below there are 251 entries. The last 200 are numbers 52 to 251, and
  // entry 251 is the string, so 199 objects remain and the first has n equal to 52.
  for (int i = 1; i <= 250; ++i) events.push_back({{"n", i}, {"file_content", "secret"}});
  events.push_back("not an object");
  auto agents = json::parse(*AgentsList(json({{"agents", {{{"id", "a"}, {"events", events}}, 5}}}).dump()));
  EXPECT_EQ(agents["count"], 1);
  auto kept = agents["agents"][0]["events"];
  ASSERT_EQ(kept.size(), 199u) << "the last 200 entries, the one that is no object dropped";
  EXPECT_EQ(kept[0], json({{"n", 52}}));
}

// The page filters write their answer straight out; it is byte for byte the tree the page reader's
// records make (LineValue and MetaValue under a sorted object), on pages that use every member and
// every kind of line, with pages dropped before, between and after kept ones.
TEST(Filters, WikiPagesWrittenAsTheirTree) {
  namespace jt = base::jsontree;
  const jt::WriteOptions escaped{true, true};
  const std::string body =
      "# Ann\r\n## Work <b>&</b>\n- likes tea\n- likes tea\r\n* walks \xe2\x80\xa8 dogs \xe2\x9c\x85 "
      "<!--a-->\n"
      "  -   spaced\tout  \n- bad \xff byte & \x01 ctrl \"q\" \\\n|---|---|\n<!-- note -->\n-\n"
      "*2 more lines are on this atom's device and not here. Ask by name.*\n### \n"
      "salience: 0.75\nmentions: 4\nmonths-present: 3 / 9\nfirst-seen: 2024-01-02\nlast line";
  // Three of the six pages are kept: ann, threads and cy. The people page, the archived one and
  // the bare 7 are dropped. Since a dropped page comes first and last and others fall between kept
  // ones, a misplaced comma in the written list would show.
  const json pages = json::array({
      {{"page_id", "people/ann"}},
      {{"page_id", "entities/ann"},
       {"title", "Ann <&>"},
       {"version", 3},
       {"kind", "person"},
       {"created_at", "2024-01-01"},
       {"updated_at", nullptr},
       {"updated_by", {{"x", 1}}},
       {"status", "live"},
       {"body", body}},
      {{"page_id", "entities/bob"}, {"status", "archived"}},
      {{"page_id", "concepts/threads"}, {"body", 5}},
      {{"page_id", "entities/cy"}, {"body", "- one\n- two \xe2\x9c\x85"}, {"version", 1.50}},
      7,
  });
  // Works out separately what one page should become, or nothing if it must be dropped. It uses
  // the page reader's record functions and the tree writer, so the filter's direct writing is
  // compared with a second way of producing the same bytes.
  auto tree = [&](const json& page) -> std::optional<jt::Value> {
    // The object check has to come first, because value() throws on anything that is not an
    // object, such as the 7 in the list. A missing or non-text id becomes an empty string.
    const std::string id =
        page.is_object() && page.value("page_id", json()).is_string() ? page["page_id"] : "";
    // An id must be valid and already in its canonical form. One that is only valid after being
    // rewritten is dropped and not corrected.
    auto [canon, ok] = wikipage::ValidPageID(id);
    if (!ok || canon != id || id.rfind("people/", 0) == 0 || page.value("status", "") == "archived")
      return std::nullopt;
    // page is const, so reading a missing "body" is not allowed. Every page that gets this far has
    // one, and a new kept page in the list needs one too. A body that is not text, like the 5
    // above, is read as empty.
    auto parsed = wikipage::Parse(page["body"].is_string() ? page["body"].get<std::string>() : "");
    jt::Object out;
    out["page_id"] = jt::Value{id};
    jt::Array lines;
    for (const auto& l : parsed.lines) lines.push_back(wikipage::LineValue(l));
    out["lines"] = jt::Value{std::move(lines)};
    out["held_back"] = jt::Value{jt::Number{std::to_string(parsed.held_back)}};
    if (parsed.meta) out["meta"] = wikipage::MetaValue(*parsed.meta);
    // contains is true for a member that is null, so updated_at stays in the output as null, while
    // members that are absent are not invented.
    for (const char* k : {"kind", "title", "version", "updated_by", "updated_at", "created_at"})
      if (page.contains(k)) out[k] = *jt::Read(page[k].dump());
    return jt::Value{std::move(out)};
  };
  // The bytes that are not UTF-8 reach both as the answer's reader sees them.
  const std::string answer = json({{"pages", pages}}).dump(-1, ' ', false, json::error_handler_t::replace);
  // The expected tree is built from the answer after it has been dumped and read back, so the
  // stray 0xff byte has already become the replacement character on both sides.
  const json read = json::parse(answer)["pages"];
  jt::Array kept;
  for (const auto& p : read)
    if (auto t = tree(p)) kept.push_back(std::move(*t));
  // Checked before the comparison, so that two equally empty results cannot pass. The count
  // written below is this same 3.
  ASSERT_EQ(kept.size(), 3u);
  jt::Object all;
  all["count"] = jt::Value{jt::Number{"3"}};
  all["pages"] = jt::Value{kept};
  auto got = WikiPages(answer);
  ASSERT_TRUE(got);
  // Compared as bytes and not as parsed JSON, so key order, escaping and the way numbers are
  // written must all match.
  EXPECT_EQ(*got, jt::Write(jt::Value{std::move(all)}, escaped));
  for (const auto& p : read) {
    jt::Object one;
    auto t = tree(p);
    // A page that the list would drop is answered as "page":null by the single-page filter, so the
    // loop covers the dropped pages as well as the kept ones.
    one["page"] = t ? std::move(*t) : jt::Value{nullptr};
    auto single = WikiPage(json({{"page", p}}).dump(-1, ' ', false, json::error_handler_t::replace));
    ASSERT_TRUE(single);
    EXPECT_EQ(*single, jt::Write(jt::Value{std::move(one)}, escaped)) << p.dump();
  }
}

}  // namespace
}  // namespace quiv::restproxy
