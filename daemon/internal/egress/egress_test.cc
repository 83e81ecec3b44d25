/*
 * Exercises the egress client at two levels. The pure functions (URL parsing, escaping, the
 * redirect decision, the host map's text form) are called directly, while HttpClient runs against
 * real loopback servers. The fixture starts a test cloud with an echo route, a route that
 * redirects wherever a query parameter says and a route that redirects to itself, and the tests
 * judge what went over the wire from the echoed JSON or the cloud's request log. The dial check,
 * host map and replacement roots are process-wide, so a test that fills one clears it before any
 * assertion on the outcome can end the test early.
 */
#include "internal/egress/egress.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/cloud/testcloud.h"

namespace quiv::egress {
namespace {

using namespace std::chrono_literals;
using testcloud::HttpResponse;
using testcloud::Scripted;

// Only for text known to parse: the result is dereferenced without a check.
Url U(const std::string& s) { return *ParseUrl(s); }

TEST(Url, ParseAndTarget) {
  auto u = U("HTTPS://user@Example.com:8443/a/b?x=1#frag");
  // The scheme comes back in lower case, but the host keeps its case and its port, and the user
  // part is left out of it.
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "Example.com:8443");
  EXPECT_EQ(u.Hostname(), "Example.com");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.RequestTarget(), "/a/b?x=1");
  // Hostname drops the brackets of an IPv6 literal, which are needed in the URL only to tell its
  // colons from the one before the port.
  EXPECT_EQ(U("http://[::1]:80").Hostname(), "::1");
  EXPECT_EQ(U("http://[::1]").PortOrDefault(), "80");
  // An empty path still has to give a target, since an HTTP request line cannot go without one.
  EXPECT_EQ(U("https://h").RequestTarget(), "/");
  EXPECT_FALSE(ParseUrl("no-scheme/path"));
  EXPECT_FALSE(ParseUrl("http://h:8x/"));
  // A raw space would split the request line, so it has to arrive already escaped.
  EXPECT_FALSE(ParseUrl("http://h/a b"));
}

TEST(Url, ResolveReference) {
  // The base has a directory, a last segment and a query so that each reference form replaces a
  // different part. For "../d?z" the last segment "c" goes first, leaving /a/b/, then ".." leaves
  // /a/, which gives /a/d?z. "?y=2" keeps the whole path and replaces only the query.
  Url base = U("http://h:1/a/b/c?q=1");
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"/x", "http://h:1/x"},           {"d", "http://h:1/a/b/d"},       {"../d?z", "http://h:1/a/d?z"},
      {"?y=2", "http://h:1/a/b/c?y=2"}, {"//other/p", "http://other/p"}, {"https://o:2/", "https://o:2/"},
      {"./", "http://h:1/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(base, c.ref)->String(), c.want) << c.ref;
}

TEST(Url, Escapes) {
  // Escaping works on bytes, not characters: "é" is two bytes in UTF-8 and so becomes two escapes.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // A path segment needs %20 for a space because "+" is literal there, as the untouched "$&+:=@"
  // at the end shows.
  EXPECT_EQ(PathEscape("a b/c?d;e,f$&+:=@"), "a%20b%2Fc%3Fd%3Be%2Cf$&+:=@");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  // A cut or non-hex escape is an error, not text passed through as it stands.
  EXPECT_FALSE(QueryUnescape("%2"));
  EXPECT_FALSE(QueryUnescape("%zz"));
  // The empty piece between the two "&" gives no pair, while "c" without "=" still counts as a
  // name, hence three pairs.
  auto q = ParseQuery("a=1&b=x+y&&c");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2].first, "c");
}

TEST(Redirect, SameHostOnlyRule) {
  std::vector<Url> via = {U("https://h:1/a")};
  EXPECT_EQ(*SameHostOnly(U("https://h:1/b"), via), RedirectVerdict::kFollow);
  EXPECT_EQ(*SameHostOnly(U("http://h:1/b"), via), RedirectVerdict::kHandBack);   // scheme differs
  EXPECT_EQ(*SameHostOnly(U("https://h:2/b"), via), RedirectVerdict::kHandBack);  // port differs
  EXPECT_EQ(*SameHostOnly(U("https://H:1/b"), via), RedirectVerdict::kHandBack);  // exact text
  // With no earlier request there is no host to stay on, so any address passes.
  EXPECT_EQ(*SameHostOnly(U("https://x/"), {}), RedirectVerdict::kFollow);
  // `via` holds requests already made. Ten of them use up the chain, and the limit wins even
  // though the host matches.
  std::vector<Url> ten(10, U("https://h:1/a"));
  auto r = SameHostOnly(U("https://h:1/b"), ten);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "egress: stopped after 10 redirects");
  EXPECT_TRUE(r.error().Is(kErrTooManyRedirects));
}

TEST(Slots, ReplacementRootsMustHoldACertificate) {
  EXPECT_FALSE(SetReplacementRoots(std::string("not a pem")));
  // Clearing succeeds even when no set is held.
  EXPECT_TRUE(SetReplacementRoots(std::nullopt));
}

// Each test gets a cloud of its own, so routes, scripts and logged requests do not carry over from
// one test to the next.
class EgressCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use `cloud`
    // without checking it.
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    cloud->Route("api", "*", "/echo", [](const testcloud::HttpRequest& req, testcloud::State&) {
      nlohmann::json h = nlohmann::json::object();
      // Headers are keyed by name, so a header sent twice would show only its last value here.
      for (const auto& [k, v] : req.headers) h[k] = v;
      return HttpResponse::Json(
          200, {{"method", req.method}, {"body", req.body}, {"headers", h}, {"tls", req.tls}});
    });
    // Callers pass the target through QueryEscape, so that a "?" or "&" of its own stays inside
    // the `where` parameter.
    cloud->Route("api", "GET", "/to/*", [](const testcloud::HttpRequest& req, testcloud::State&) {
      return HttpResponse::Redirect(302, req.Query("where"));
    });
    cloud->Route("api", "*", "/loop", [](const testcloud::HttpRequest&, testcloud::State&) {
      // The location is relative, so following it also relies on resolving it against the URL just
      // requested.
      return HttpResponse::Redirect(307, "/loop");
    });
  }

  // The overall limit turns a hang into a failure, and the cloud's CA lets its https addresses
  // verify. Tests change single fields on top of this.
  Options Opts() {
    Options o;
    o.timeout = 5s;
    o.extra_roots_pem = cloud->CaPem();
    return o;
  }

  base::Result<Response> Get(const HttpClient& c, const std::string& url, const base::Context& ctx = {}) {
    Request r;
    r.url = url;
    return c.Do(ctx, r);
  }

  std::unique_ptr<testcloud::Cloud> cloud;
};

TEST_F(EgressCloud, PlainAndVerifiedTls) {
  HttpClient c(Opts());
  Request r;
  r.method = "POST";
  r.url = cloud->Url("api") + "/echo";
  r.body = "hi";
  // The given User-Agent must replace the client's own and not go out beside it.
  r.headers = {{"Content-Type", "text/plain"}, {"User-Agent", "mine"}};
  auto plain = c.Do({}, r);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->verified_tls);
  auto j = nlohmann::json::parse(plain->body);
  EXPECT_EQ(j["body"], "hi");
  EXPECT_EQ(j["headers"]["user-agent"], "mine");
  // The length is worked out from the body: "hi" is 2 bytes.
  EXPECT_EQ(j["headers"]["content-length"], "2");
  EXPECT_EQ(plain->Header("CONTENT-TYPE"), "application/json");

  // Same request and same client, now over https, so only the transport differs from the exchange
  // above.
  r.url = cloud->Url("api", true) + "/echo";
  auto tls = c.Do({}, r);
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_TRUE(tls->verified_tls);
  EXPECT_EQ(nlohmann::json::parse(tls->body)["tls"], true);
  // Kept connections are reused and still work.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Do({}, r));
}

TEST(Slots, HostMapLines) {
  // Covers a comment, a blank line, a name in capitals and stray spaces around both fields. Two
  // entries remain, with the name in lower case.
  auto m = ParseHostMap("# test hosts\n\nstorage.test 127.0.0.1:4443\n  API.test   [::1]:80  \n");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("storage.test"), "127.0.0.1:4443");
  EXPECT_EQ(m->at("api.test"), "[::1]:80");
  // In order: no address, an address without a port, a host name where an IP literal is required,
  // a slash in the name, and a path after the port.
  for (const char* bad : {"storage.test", "storage.test 127.0.0.1", "storage.test host.example:80",
                          "bad/name 127.0.0.1:1", "storage.test 127.0.0.1:1/path"}) {
    EXPECT_FALSE(ParseHostMap(bad)) << bad;
  }
}

TEST_F(EgressCloud, HostMapDialsLoopbackAndStillChecksTheName) {
  // The links below carry no port, so without the map they would go to 443. The map sends them to
  // the cloud's TLS port instead.
  const std::string port = U(cloud->Url("api", true)).Port();
  // The key in capitals must still match the lower-case host of the link.
  SetHostMap({{"API.test", "127.0.0.1:" + port}, {"unnamed.example", "127.0.0.1:" + port}});
  HttpClient c(Opts());
  auto named = Get(c, "https://api.test/echo");
  auto unnamed = Get(c, "https://unnamed.example/echo");
  // Cleared before the assertions: a failing ASSERT returns at once and would leave the map filled
  // for later tests.
  SetHostMap({});
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_TRUE(named->verified_tls);
  // The Host header carries the name as written, not the loopback address that was dialled.
  EXPECT_EQ(nlohmann::json::parse(named->body)["headers"]["host"], "api.test");
  ASSERT_FALSE(unnamed);  // the certificate does not name it
  EXPECT_NE(unnamed.error().Text().find("tls handshake"), std::string::npos) << unnamed.error().Text();
  EXPECT_FALSE(MappedAddress("api.test"));
}

TEST_F(EgressCloud, TlsWithoutTheTestCaIsRefused) {
  // Default options carry no extra roots, and the test CA is not among the system's, so the
  // handshake itself has to fail.
  HttpClient c(Options{});
  auto res = Get(c, cloud->Url("api", true) + "/echo");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("tls handshake"), std::string::npos) << res.error().Text();
}

TEST_F(EgressCloud, ReplacementRootsAreTrustedAlone) {
  ASSERT_TRUE(SetReplacementRoots(cloud->CaPem()));
  // This client has no extra roots of its own, so a verified answer can only come from the
  // replacement set.
  HttpClient c(Options{});
  auto res = Get(c, cloud->Url("api", true) + "/echo");
  // The slot is emptied before `res` is checked, so a failure there cannot leave later tests
  // trusting only the test CA.
  ASSERT_TRUE(SetReplacementRoots(std::nullopt));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->verified_tls);
}

TEST_F(EgressCloud, RedirectsFollowTheRule) {
  HttpClient c(Opts());
  std::string api = cloud->Url("api"), api_tls = cloud->Url("api", true);
  // Same host and scheme: followed.
  auto same = Get(c, api + "/to/x?where=" + QueryEscape(api + "/echo"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  // The answer names the URL it came from, not the one first asked for.
  EXPECT_EQ(same->url, api + "/echo");
  // HTTPS to HTTP on the same host: handed back.
  auto down =
      Get(c, api_tls + "/to/x?where=" + QueryEscape("http://127.0.0.1:" + U(api_tls).Port() + "/echo"));
  // A redirect that is not followed is still an answer, so the result holds a value and the 302 is
  // read from its status.
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 302);
  // Another port: handed back, with the redirect's own answer.
  auto other = Get(c, api + "/to/x?where=" + QueryEscape(cloud->Url("identity") + "/x"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 302);
  EXPECT_TRUE(other->Header("location").has_value());
  // An endless chain stops after 10 redirects.
  auto loop = Get(c, api + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text(), "egress: stopped after 10 redirects");
  // The first request and nine followed redirects make 10 requests. The tenth answer is a redirect
  // too, and the rule refuses it before an eleventh request goes out.
  EXPECT_EQ(cloud->Requests("api", "/loop").size(), 10u);
  // It names the redirect it did not follow.
  ASSERT_NE(loop.error().As<RedirectStop>(), nullptr);
  EXPECT_EQ(loop.error().As<RedirectStop>()->status, 307);
}

// The model downloads' rule: another host is fine, an address that is not https is not, whatever the
// first request was.
TEST_F(EgressCloud, FollowHttpsRefusesPlainRedirects) {
  Options o = Opts();
  o.redirects = RedirectRule::kFollowHttps;
  HttpClient c(o);
  // Answers on a different server from the redirecting one, which kSameHostOnly would not reach.
  cloud->Route("identity", "GET", "/echo", [](const testcloud::HttpRequest& req, testcloud::State&) {
    return HttpResponse::Json(200, {{"tls", req.tls}});
  });
  auto to_tls =
      Get(c, cloud->Url("api", true) + "/to/x?where=" + QueryEscape(cloud->Url("identity", true) + "/echo"));
  ASSERT_TRUE(to_tls) << to_tls.error().Text();
  EXPECT_EQ(to_tls->status, 200);
  // Starting from plain http must make no difference: it is the redirect's target that is judged,
  // not the first request.
  for (const std::string& first : {cloud->Url("api", true), cloud->Url("api")}) {
    auto plain = Get(c, first + "/to/x?where=" + QueryEscape(cloud->Url("identity") + "/echo"));
    ASSERT_FALSE(plain) << first;
    EXPECT_TRUE(plain.error().Is(kErrInsecureRedirect)) << plain.error().Text();
  }
  // The one request is that of the https case. The two refused redirects were stopped before
  // anything reached this server.
  EXPECT_EQ(cloud->Requests("identity", "/echo").size(), 1u);
  // A zero duration means no overall limit. Nothing is sent here; only the rule chosen by the
  // factory is checked.
  EXPECT_EQ(FollowingClient(0s)->options().redirects, RedirectRule::kFollowHttps);
}

TEST_F(EgressCloud, FollowingClientGoesAnywhereAndDropsCredentials) {
  Options o = Opts();
  o.redirects = RedirectRule::kFollow;
  HttpClient c(o);
  cloud->Route("identity", "GET", "/echo", [](const testcloud::HttpRequest& req, testcloud::State&) {
    // Sends back the credential as received, or an empty string when the header is missing.
    return HttpResponse::Json(200, {{"auth", req.Header("authorization").value_or("")}});
  });
  Request r;
  r.url = cloud->Url("api") + "/to/x?where=" + QueryEscape(cloud->Url("identity") + "/echo");
  r.headers = {{"Authorization", "Bearer secret-token"}};
  auto res = c.Do({}, r);
  ASSERT_TRUE(res);
  // Shows that the redirect was followed. The empty `auth` below would mean little if the 302 had
  // been handed back.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["auth"], "");
}

TEST_F(EgressCloud, PostRedirectedBy303BecomesGet) {
  HttpClient c(Opts());
  // The script answers only the POST to /form, and its relative location leads to the echo route,
  // which shows the method and body of the second request.
  cloud->Script("api", "POST", "/form", [] {
    Scripted s = Scripted::Once(303);
    s.headers = {{"Location", "/echo"}};
    return s;
  }());
  Request r;
  r.method = "POST";
  r.url = cloud->Url("api") + "/form";
  r.body = "x=1";
  auto res = c.Do({}, r);
  ASSERT_TRUE(res);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["method"], "GET");
  // The body must go together with the POST; a GET still carrying "x=1" would fail here.
  EXPECT_EQ(j["body"], "");
}

TEST_F(EgressCloud, AnswerCapCutsTheBody) {
  HttpClient c(Opts());
  cloud->Script("api", "GET", "/big", Scripted{200, std::string(100000, 'a')});
  Request r;
  r.url = cloud->Url("api") + "/big";
  // A cap on the request takes the place of the client's default of 32 MiB.
  r.max_body = 1000;
  auto res = c.Do({}, r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_TRUE(res->truncated);
  // Reaching the cap is not a failure: it sets `truncated` and leaves `body_error` empty.
  EXPECT_FALSE(res->body_error);
}

// A body read from a source as it goes out, and an answer given to a sink as it arrives: the bytes
// come through whole and in order, a 2xx answer's body never lands in Response.body, an error answer
// keeps its own, the cap still holds, a reader stopping ends the body as an error, and a failing
// source fails the request.
TEST_F(EgressCloud, BodySourceAndSink) {
  HttpClient c(Opts());
  // Larger than the 65536-byte upload buffer and the 16384-byte download buffer of an exchange, so
  // both directions need several rounds.
  std::string big(300000, '\0');
  // The repeating alphabet makes a lost, doubled or swapped piece show up in the comparison, which
  // a constant fill would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  Request r;
  r.method = "PUT";
  r.url = cloud->Url("api", true) + "/echo";
  int opened = 0;
  r.source = BodySource{big.size(), [&]() -> BodyReader {
                          ++opened;
                          // The position lives in the reader itself, so each reader that `open`
                          // returns starts again from the first byte.
                          return [&big, at = size_t{0}](char* out, size_t n) mutable -> base::Result<size_t> {
                            // At most 777 bytes at a time: 300000 bytes take 386 full reads and a
                            // last one of 78, so the client has to cope with a reader that gives
                            // less than asked.
                            n = std::min<size_t>({n, 777, big.size() - at});  // short reads
                            std::memcpy(out, big.data() + at, n);
                            at += n;
                            return n;
                          };
                        }};
  std::string streamed;
  int pieces = 0;
  r.sink = [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
    return true;
  };
  auto res = c.Do({}, r);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  // An answer of over 300000 bytes cannot fit one 16384-byte buffer, so a single piece would mean
  // it had been gathered first.
  EXPECT_GT(pieces, 1);
  auto j = nlohmann::json::parse(streamed);
  EXPECT_EQ(j["body"], big);
  EXPECT_EQ(j["headers"]["content-length"], std::to_string(big.size()));
  // One attempt was enough; a retry on a new connection would have opened the source again.
  EXPECT_EQ(opened, 1);

  // The cap, and a reader that stops.
  r.max_body = 1000;
  streamed.clear();
  res = c.Do({}, r);
  ASSERT_TRUE(res);
  EXPECT_EQ(streamed.size(), 1000u);
  EXPECT_TRUE(res->truncated);
  // Zero goes back to the client's own cap, so the next body ends because of the sink and not
  // because of a limit.
  r.max_body = 0;
  r.sink = [](std::string_view) { return false; };
  res = c.Do({}, r);
  // The status and headers had arrived already, so a sink that stops gives an answer with a
  // `body_error`, not a failed request.
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->body_error);
  EXPECT_EQ(res->body_error->Text(), "egress: the reader of the body stopped");

  // An error answer keeps its body.
  cloud->Script("api", "GET", "/nope", Scripted{404, "gone"});
  Request g;
  g.url = cloud->Url("api") + "/nope";
  g.sink = [&](std::string_view) {
    ADD_FAILURE() << "a 404 body reached the sink";
    return true;
  };
  res = c.Do({}, g);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "gone");

  // A source that fails, or ends before its size, fails the request.
  r.sink = nullptr;
  r.source = BodySource{10, [] {
                          return BodyReader([](char*, size_t) -> base::Result<size_t> {
                            return base::Fail("sealer: refused");
                          });
                        }};
  res = c.Do({}, r);
  ASSERT_FALSE(res);
  // The source's own error text survives behind the prefix, so the caller can tell its cause from
  // a transport failure.
  EXPECT_EQ(res.error().Text(), "egress: request body: sealer: refused");
  // Promises 10 bytes and gives none. The Content-Length is already out by then, so the request
  // cannot be completed.
  r.source =
      BodySource{10, [] { return BodyReader([](char*, size_t) -> base::Result<size_t> { return 0; }); }};
  res = c.Do({}, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "egress: the request body ended early");
}

TEST_F(EgressCloud, CutConnections) {
  HttpClient c(Opts());
  Scripted before;
  before.cut = Scripted::Cut::kBeforeAnswer;
  cloud->Script("api", "GET", "/cut", before);
  auto res = Get(c, cloud->Url("api") + "/cut");
  ASSERT_FALSE(res);
  // A closed connection must not be reported as a limit running out.
  EXPECT_FALSE(res.error().Is(kErrTimeout));

  Scripted mid{200, std::string(2000, 'b')};
  mid.cut = Scripted::Cut::kMidBody;
  cloud->Script("api", "GET", "/mid", mid);
  auto partial = Get(c, cloud->Url("api") + "/mid");
  // The cut comes after the headers, so the call succeeds: half of the 2000 bytes is kept and the
  // failure sits in `body_error`.
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->body.size(), 1000u);
  ASSERT_TRUE(partial->body_error);
}

TEST_F(EgressCloud, TimeoutsAndContexts) {
  Options o = Opts();
  // Far below the 3 s delay of the script, so the overall limit is what ends the request.
  o.timeout = 150ms;
  HttpClient c(o);
  Scripted slow = Scripted::Always(200);
  slow.delay = 3s;
  cloud->Script("api", "GET", "/slow", slow);
  auto start = std::chrono::steady_clock::now();
  auto res = Get(c, cloud->Url("api") + "/slow");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrTimeout)) << res.error().Text();
  // Being under the 3 s delay proves that the call did not sit out the answer; the gap above 150
  // ms leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The caller's deadline passes through as its own error.
  HttpClient unlimited(Opts());
  // Shorter than both the client's 5 s and the script's 3 s, so the context is the first to run
  // out.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 100ms);
  res = Get(unlimited, cloud->Url("api") + "/slow", ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::kErrDeadlineExceeded)) << res.error().Text();

  // A cancellation from another task stops a waiting request.
  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  res = Get(unlimited, cloud->Url("api") + "/slow", cancel);
  // Joined before any ASSERT: returning with a joinable std::thread would end the whole process.
  t.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::kErrCanceled)) << res.error().Text();

  // Already cancelled: nothing is sent.
  size_t before = cloud->Log().size();
  EXPECT_FALSE(Get(unlimited, cloud->Url("api") + "/echo", cancel));
  // The log must not grow, so the refusal came before a request was sent, not after.
  EXPECT_EQ(cloud->Log().size(), before);
}

TEST_F(EgressCloud, ReadTimeoutBetweenBodyBytes) {
  Options o = Opts();
  // The limit under test is the wait for the headers: the answer is held back 2 s, and the overall
  // limit of 5 s is too long to be the one that fires.
  o.response_header_timeout = 100ms;
  HttpClient c(o);
  Scripted slow = Scripted::Once(200);
  slow.delay = 2s;
  cloud->Script("api", "GET", "/slowhead", slow);
  auto res = Get(c, cloud->Url("api") + "/slowhead");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrTimeout));
}

// The header wait starts when the request is out: a peer slow to take a large upload does not use
// it up. The peer here reads nothing for a while (the upload is larger than the socket buffers, so
// it stalls), then the whole request, then answers at once.
TEST(HeaderWait, StartsAfterTheRequestIsWritten) {
  // A raw socket stands in for the cloud because the test has to control when the peer starts to
  // read.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, so the kernel picks a free one, and getsockname reads it
  // back for the URL.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const size_t body_size = 16u << 20;
  std::thread peer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::this_thread::sleep_for(3000ms);  // a slow peer, not a wait for a timer of ours
    std::string got;
    std::vector<char> buf(1u << 20);
    size_t header_end = std::string::npos;
    // Reads until the head, its 4-byte blank-line marker and the whole body are in. Answering
    // sooner would not test a completed upload.
    while (header_end == std::string::npos || got.size() < header_end + 4 + body_size) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      // Searches everything read so far, so a marker split between two reads is still found.
      if (header_end == std::string::npos) header_end = got.find("\r\n\r\n");
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  });
  Options o;
  o.timeout = 20s;
  // Shorter than the peer's stall, with room for a loaded machine to take the rest of the upload.
  o.response_header_timeout = 2000ms;
  HttpClient c(o);
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/upload";
  r.body = std::string(body_size, 'w');
  auto res = c.Do({}, r);
  // The peer uses locals of this test by reference, so it has to finish before an assertion can
  // return.
  peer.join();
  ::close(lfd);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

TEST_F(EgressCloud, DialCheckRefusesAttempts) {
  std::vector<std::string> seen;
  // Captures `seen` by reference, so the slot must be cleared before this test ends.
  SetDialCheck([&](std::string_view network, std::string_view address) -> base::Status {
    seen.emplace_back(std::string(network) + " " + std::string(address));
    return base::Fail("policy: not this one");
  });
  HttpClient c(Opts());
  auto res = Get(c, cloud->Url("api") + "/echo");
  SetDialCheck(nullptr);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("policy: not this one"), std::string::npos);
  // One address and one attempt: a refusal by the check does not lead to another dial.
  ASSERT_EQ(seen.size(), 1u);
  // The check is given the resolved address with its port, not the URL or the host name.
  EXPECT_EQ(seen[0], "tcp4 127.0.0.1:" + U(cloud->Url("api")).Port());
  // With the slot empty again, any address passes.
  EXPECT_TRUE(Check("tcp4", "1.2.3.4:5"));
}

TEST_F(EgressCloud, RefusedConnectionAndBadRequests) {
  HttpClient c(Opts());
  auto res = Get(c, "http://127.0.0.1:1/x");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "egress: dial tcp 127.0.0.1:1: connection refused");
  // Three requests that must fail on their form: a scheme other than http or https, credentials
  // inside the URL, and a header value with a line break, which would otherwise start a header
  // line of its own.
  EXPECT_FALSE(Get(c, "ftp://127.0.0.1/x"));
  EXPECT_FALSE(Get(c, "http://user:pw@127.0.0.1:1/x"));
  Request r;
  r.url = cloud->Url("api") + "/echo";
  r.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  EXPECT_FALSE(c.Do({}, r));
}

TEST_F(EgressCloud, ManyTasksAtOnce) {
  HttpClient c(Opts());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The tasks only count. The verdict is left to the main thread, after the joins.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Even rounds go over plain http and odd ones over TLS, so both kinds of connection are in
        // use at once on the same client.
        auto res = Get(c, cloud->Url("api", (i % 2) == 1) + "/echo");
        if (res && res->status == 200) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 tasks with 10 requests each, and not one may fail.
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace quiv::egress
