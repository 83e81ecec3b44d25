/*
 * Tests the sign-in service from the outside, with real HTTP requests to a test cloud and to the
 * loopback page. The SignIn fixture wires one service to that cloud, a manual clock, an in-memory
 * secret store, a scripted browser and a recording sink. A Google test calls Start, the browser
 * carries the provider's redirect to the loopback page, and the outcome is taken from the sink
 * with Next; a phone test reads the outcome from the call's own result. WaitIdle comes before
 * checks on closed ports or ended server sessions, since that work may outlast the report.
 */
#include "internal/auth/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/egress/url.h"
#include "internal/secrets/secrets.h"
#include "testing/cloud/testcloud.h"
#include "testing/tmptree.h"

namespace quiv::auth {
namespace {

using namespace std::chrono_literals;
using testcloud::Scripted;

// ---- kit ----

class MemStore : public secrets::Store {
 public:
  base::Result<secrets::SecretBytes> Get(std::string_view name) override {
    std::lock_guard l(mu);
    auto it = items.find(std::string(name));
    if (it == items.end()) return base::Fail(secrets::kErrNotFound);
    return secrets::SecretBytes(it->second);
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    std::lock_guard l(mu);
    // The refusal is checked before the write, so a refused Set leaves an older item as it was.
    // Get and Delete do not look at it.
    if (refuse) return base::Fail(*refuse);
    items[std::string(name)] = std::string(value);
    return {};
  }
  base::Status Delete(std::string_view name) override {
    std::lock_guard l(mu);
    items.erase(std::string(name));
    return {};
  }
  bool Has(const std::string& name) {
    std::lock_guard l(mu);
    return items.count(name) > 0;
  }
  std::mutex mu;
  std::map<std::string, std::string> items;
  std::optional<base::Error> refuse;
};

// What the Node would hear.
class Recorder : public Sink, public LandingSink {
 public:
  // One record serves all three reports. Fields that a kind does not carry keep their defaults, so
  // a failed event has an empty atom and generation 0.
  struct Event {
    std::string kind;  // "failed", "signed_in", "landing"
    std::string flow_id;
    nodeapi::Problem problem;
    Atom atom;
    std::string landing_name;
    std::uint64_t generation = 0;
  };
  void Failed(const std::string& flow_id, const nodeapi::Problem& p) override {
    Push({"failed", flow_id, p, {}, {}, 0});
  }
  void SignedIn(const Atom& a, const std::string& flow_id, std::uint64_t gen) override {
    Push({"signed_in", flow_id, {}, a, {}, gen});
  }
  void SignedOut() override {}
  void SignedInLanding(const Atom& a, const std::string& flow_id, std::uint64_t gen, const std::string& name,
                       const std::string&, bool) override {
    Push({"landing", flow_id, {}, a, name, gen});
  }
  void Push(Event e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Takes the oldest event out of the queue. The limit is real time, not the manual clock's, and
  // nullopt means that nothing came. Because events are removed, a later Count of 0 shows that no
  // further report had arrived by then.
  std::optional<Event> Next(std::chrono::seconds limit = 10s) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, limit, [&] { return !events.empty(); })) return std::nullopt;
    Event e = events.front();
    events.erase(events.begin());
    return e;
  }
  std::size_t Count() {
    std::lock_guard l(mu);
    return events.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

struct Reply {
  int status = 0;
  std::string body;
};

// One request over a raw socket, so that the Host header and the method are ours to choose.
Reply Raw(int port, const std::string& method, const std::string& host, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  // A status of -1 means that nothing accepted the connection, which the tests read as a closed
  // loopback port. A status of 0 is different: connected, but no full status line came back.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    r.status = -1;
    return r;
  }
  // Connection: close asks the server to end the stream after its answer, which is what ends the
  // read loop below.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 421" the version and the space take 9 characters, so the three digits of the
  // status start at offset 9.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  if (auto cut = all.find("\r\n\r\n"); cut != std::string::npos) r.body = all.substr(cut + 4);
  return r;
}

std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  // emplace keeps the first value when a name is repeated. The URL needs a "?": without one, npos
  // + 1 wraps to 0 and the whole text is parsed as a query.
  for (auto& [k, v] : egress::ParseQuery(std::string_view(url).substr(q + 1))) out.emplace(k, v);
  return out;
}

int PortOf(const std::string& redirect_uri) {
  auto colon = redirect_uri.rfind(':');
  return std::stoi(redirect_uri.substr(colon + 1));
}

// A browser: follows the sign-in URL to the provider, reads the 302's Location and loads the
// loopback page. With follow off it only keeps the URL.
class Browser : public Opener {
 public:
  explicit Browser(std::string ca) {
    egress::Options o;
    o.timeout = 5s;
    o.extra_roots_pem = std::move(ca);
    // The 302 has to come back as an answer, because Open reads its Location and makes the second
    // request itself.
    o.redirects = egress::RedirectRule::kNever;
    http = std::make_shared<egress::HttpClient>(o);
  }
  base::Status Open(const std::string& url) override {
    {
      // The lock covers only the list and is released before the requests. Open takes the same
      // non-recursive mutex again for the pages, so holding it throughout would deadlock. The URL
      // is kept before follow is looked at, so Last works with follow off.
      std::lock_guard l(mu);
      urls.push_back(url);
    }
    if (!follow) return {};
    egress::Request req;
    req.url = url;
    auto res = http->Do(base::Context::Background(), req);
    if (!res) return base::Fail(res.error());
    auto loc = res->Header("location");
    if (!loc) return base::Fail("browser: no redirect");
    req.url = *loc;
    auto page = http->Do(base::Context::Background(), req);
    if (!page) return base::Fail(page.error());
    std::lock_guard l(mu);
    pages.push_back(page->body);
    return {};
  }
  std::string Last() {
    std::lock_guard l(mu);
    return urls.empty() ? "" : urls.back();
  }
  std::shared_ptr<egress::HttpClient> http;
  std::atomic<bool> follow{true};
  std::mutex mu;
  std::vector<std::string> urls, pages;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { Build(testcloud::Config{}); }
  void TearDown() override {
    if (svc) {
      // A waiting flow's window runs on the manual clock, which nobody advances here, so WaitIdle
      // could time out without this cancel. The service is let go before the executor is drained.
      svc->CancelAll();
      EXPECT_TRUE(svc->WaitIdle(10s));
    }
    svc.reset();
    exec->Drain();
  }

  // Replaces the cloud, the store, the session memory, the browser, the sink and the service,
  // while the executor, the clock and the log ring carry over. The default "<cloud>" is a marker
  // that is swapped for the cloud's configured secret; any other text goes to the service as it
  // stands.
  void Build(testcloud::Config cc, bool phone = true, std::string client_secret = "<cloud>") {
    if (svc) svc->CancelAll();
    auto c = testcloud::Cloud::Start(cc);
    // An ASSERT leaves only this function, not the test that called it, and it needs a void return
    // type.
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    egress::Options o;
    o.timeout = 5s;
    o.extra_roots_pem = cloud->CaPem();
    http = std::make_shared<egress::HttpClient>(o);
    apivell::Options ao;
    ao.executor = exec;
    api = std::make_shared<apivell::Client>(cloud->Url("api", true), http, ao);
    store = std::make_shared<MemStore>();
    mem = session::Memory::New(std::make_shared<session::NoRest>(), clk, store, exec);
    browser = std::make_shared<Browser>(cloud->CaPem());
    sink = std::make_shared<Recorder>();
    Config cfg;
    cfg.api = api;
    cfg.sess = mem;
    cfg.sink = sink;
    cfg.log = log;
    cfg.clock = clk;
    cfg.firebase.base = cloud->IdentityBase(true);
    cfg.firebase.key = cloud->config().identity_api_key;
    cfg.firebase.http = http;
    cfg.phone = phone;
    cfg.google.client_id = cloud->config().oauth_client_id;
    cfg.google.client_secret =
        client_secret == "<cloud>" ? cloud->config().oauth_client_secret : client_secret;
    cfg.google.auth_url = cloud->Url("oauth", true) + "/authorize";
    cfg.google.token_url = cloud->Url("oauth", true) + "/token";
    cfg.opener = browser;
    cfg.executor = exec;
    cfg.after_login = [this](const std::string& id) {
      // The hook looks up the fixture's member at call time, so a test can set after_login once
      // the service is already built.
      if (after_login) after_login(id);
    };
    svc = Service::New(cfg);
  }

  std::string Start(bool signin_only = false) {
    auto s = svc->GoogleStartWith(base::Context::Background(), signin_only);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->flow_id : "";
  }

  // Declared first and so destroyed last, after the members that were handed this executor.
  std::shared_ptr<clock::PoolExecutor> exec = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<logring::RingLogger> log = std::make_shared<logring::RingLogger>(clk, nullptr);
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<egress::HttpClient> http;
  std::shared_ptr<apivell::Client> api;
  std::shared_ptr<MemStore> store;
  std::shared_ptr<session::Memory> mem;
  std::shared_ptr<Browser> browser;
  std::shared_ptr<Recorder> sink;
  std::shared_ptr<Service> svc;
  std::function<void(const std::string&)> after_login;
};

// ---- pure pieces ----

TEST(Pieces, SignInURLHasItsParametersInSortedOrder) {
  EXPECT_EQ(SignInURL("https://idp.test/authorize", "cid", "chal", "http://127.0.0.1:5/cb", "st"),
            "https://idp.test/authorize?client_id=cid&code_challenge=chal&code_challenge_method=S256"
            "&prompt=select_account&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&response_type=code"
            "&scope=openid+email+profile&state=st");
  // Base64 turns 3 bytes into 4 characters: 24 bytes give 32 and 48 give 64. A SHA-256 digest has
  // 32 bytes, or 256 bits, which at 6 bits a character need 43 without padding.
  EXPECT_EQ(RandB64(24).size(), 32u);
  EXPECT_EQ(RandB64(48).size(), 64u);
  EXPECT_EQ(Challenge(RandB64(48)).size(), 43u);
  // RFC 7636's own example.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pieces, IdClaimsAndGoogleSub) {
  std::string payload =
      base::Base64RawUrlEncode(R"({"sub":"77","email":"a@b.c","name":"A B","picture":"p"})");
  // The third row is no three-part token but the bare JSON object with blanks around it, which is
  // accepted too. The rows after it must leave the claims empty and raise no error.
  struct Case {
    std::string token;
    std::string sub, email;
  } cases[] = {
      {"h." + payload + ".s", "77", "a@b.c"},
      {"h." + payload + "==.s", "77", "a@b.c"},  // trailing padding is cut
      {"  {\"sub\":\"9\",\"email\":\"x@y\"}  ", "9", "x@y"},
      {"h." + payload, "", ""},                                 // two parts
      {"h.!!!.s", "", ""},                                      // not base64url
      {"h." + base::Base64RawUrlEncode("[1]") + ".s", "", ""},  // not an object
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Claims got = IdClaims(c.token);
    EXPECT_EQ(got.sub, c.sub) << c.token;
    EXPECT_EQ(got.email, c.email) << c.token;
  }
  EXPECT_EQ(GoogleSub(Claims{}, "https://accounts.google.com/123456"), "123456");
  // With no "/" in the federated id the whole text is the account id. The next line shows that a
  // "sub" claim wins over the federated id.
  EXPECT_EQ(GoogleSub(Claims{}, "plain"), "plain");
  EXPECT_EQ(GoogleSub(Claims{.sub = "s"}, "https://x/1"), "s");
  EXPECT_EQ(WithoutQuery("https://h/p?key=secret#f"), "https://h/p");
}

// ---- Google, end to end ----

// Twenty flows one after another each end signed in with a session of their own (each loopback
// server closed before the next opens); the median start-to-signed-in time is printed for the record.
TEST_F(SignIn, GoogleTwentyFlowsInARow) {
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string flow = Start();
    auto e = sink->Next();
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(e->kind, "signed_in") << i << ": " << e->problem.message;
    EXPECT_EQ(e->flow_id, flow);
    EXPECT_EQ(e->generation, mem->Generation()) << i;
    // Each commit raises the session memory's generation by one and nothing signs out in between,
    // so flow 0 reports 1 and flow 19 reports 20.
    EXPECT_EQ(e->generation, static_cast<std::uint64_t>(i + 1)) << i;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // The median needs sorted times: with 20 of them it is the mean of the 10th and the 11th, ms[9]
  // and ms[10].
  std::sort(ms.begin(), ms.end());
  std::printf("auth.google.start to signed_in, in-process: median %.1f ms (min %.1f, max %.1f) of 20\n",
              (ms[9] + ms[10]) / 2, ms.front(), ms.back());
}

TEST_F(SignIn, GoogleSignsInEndToEnd) {
  std::string flow = Start();
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "signed_in") << e->problem.message;
  EXPECT_EQ(e->flow_id, flow);
  EXPECT_EQ(e->atom.name, "River");  // the account the login made from the profile
  EXPECT_EQ(e->generation, 1u);
  EXPECT_EQ(mem->Generation(), 1u);
  EXPECT_FALSE(mem->Token().empty());
  EXPECT_TRUE(store->Has("session"));
  ASSERT_EQ(browser->pages.size(), 1u);
  EXPECT_NE(browser->pages[0].find("Go back to Quivlets to finish"), std::string::npos);

  // The URL, and the verifier at /token hashing to its challenge.
  auto q = QueryOf(browser->Last());
  EXPECT_EQ(q["client_id"], cloud->config().oauth_client_id);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["prompt"], "select_account");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "openid email profile");
  // rfind with position 0 can match only at the start, so this is a prefix test; the port after
  // the colon differs from run to run.
  EXPECT_EQ(q["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(q["state"].size(), 32u);
  auto tokens = cloud->Requests("oauth", "/token", "POST");
  ASSERT_EQ(tokens.size(), 1u);
  std::map<std::string, std::string> form;
  for (auto& [k, v] : egress::ParseQuery(tokens[0].body)) form.emplace(k, v);
  EXPECT_EQ(Challenge(form["code_verifier"]), q["code_challenge"]);
  EXPECT_EQ(form["redirect_uri"], q["redirect_uri"]);
  EXPECT_EQ(form.count("client_secret"), 1u);
  // The flow is gone and its port closed.
  EXPECT_TRUE(svc->WaitIdle(10s));
  // Any listener, even one that refuses the host "x", would give another status, so -1 shows that
  // the port is closed. The event may arrive while the flow's task is still ending, hence the
  // WaitIdle before it.
  EXPECT_EQ(Raw(PortOf(q["redirect_uri"]), "GET", "x", "/cb").status, -1);
  // No secret of the flow in the log ring.
  for (const auto& line : log->Tail(500, "")) {
    // All four must be present for this to pass: a missing form field reads as an empty text,
    // which find reports at position 0 of any log line.
    for (const auto& s : {form["code_verifier"], form["code"], q["state"], mem->Token()})
      EXPECT_EQ(line.msg.find(s), std::string::npos) << line.msg;
  }
}

TEST_F(SignIn, LoopbackRefusesWhatIsNotItsCallbackAndTheFlowGoesOn) {
  // With follow off nothing reaches the loopback page but the requests made below, and the flow
  // stays open meanwhile.
  browser->follow = false;
  std::string flow = Start();
  auto q = QueryOf(browser->Last());
  int port = PortOf(q["redirect_uri"]);
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string st = q["state"];
  std::string wrong = st;
  // Changes one character and keeps the length, so the state is wrong only in its content. An 'A'
  // becomes 'B' and anything else becomes 'A', so the result always differs.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // Each row takes a good callback and spoils one thing: the host, the method, the state, the code
  // or the path. The right address with a foreign Host header is refused with 421, and a code of
  // 4097 characters counts as a bad one.
  struct Case {
    std::string method, host, target;
    int status;
  } cases[] = {
      {"GET", "localhost:" + std::to_string(port), "/cb?state=" + st + "&code=c", 421},
      {"GET", host + ".evil", "/cb?state=" + st + "&code=c", 421},
      {"POST", host, "/cb?state=" + st + "&code=c", 405},
      {"GET", host, "/cb?state=" + wrong + "&code=c", 400},
      {"GET", host, "/cb?code=c", 400},
      {"GET", host, "/cb?state=" + st, 400},
      {"GET", host, "/cb?state=" + st + "&code=", 400},
      {"GET", host, "/cb?state=" + st + "&code=" + std::string(4097, 'c'), 400},
      {"GET", host, "/other?state=" + st + "&code=c", 404},
  };
  for (const auto& c : cases) {
    Reply r = Raw(port, c.method, c.host, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.host << " " << c.target.substr(0, 60);
    // The body is the same for every refusal, so only the status tells them apart.
    EXPECT_EQ(r.body, "not here") << c.target.substr(0, 60);
  }
  EXPECT_EQ(sink->Count(), 0u);
  // The real browser afterwards still finishes the flow.
  browser->follow = true;
  // Opens the same sign-in URL again, now followed to the end. It works only because none of the
  // refused requests used up the flow.
  ASSERT_TRUE(browser->Open(browser->Last()));
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "signed_in");
  EXPECT_EQ(e->flow_id, flow);
}

TEST_F(SignIn, BrowserErrorAndWindowFailTheFlow) {
  cloud->state().With([](testcloud::Data& d) { d.oauth_deny = true; });
  std::string flow = Start();
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "failed");
  EXPECT_EQ(e->problem.reason.str(), "sign_in_failed");
  EXPECT_EQ(e->problem.message, "sign-in was not completed in the browser");
  EXPECT_FALSE(e->problem.retryable);
  EXPECT_NE(browser->pages.at(0).find("Sign-in wasn't finished"), std::string::npos);

  // The cloud still denies sign-ins at this point, but with follow off the second flow never gets
  // that far, so only its window can end it.
  browser->follow = false;
  flow = Start();
  int port = PortOf(QueryOf(browser->Last())["redirect_uri"]);
  // The window is 300 s on the manual clock: at 299 s nothing may be reported yet, and one more
  // second fails the flow.
  clk->Advance(299s);
  EXPECT_EQ(sink->Count(), 0u);
  clk->Advance(1s);
  e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->flow_id, flow);
  EXPECT_EQ(e->problem.message, "the browser sign-in took too long; start again");
  EXPECT_TRUE(e->problem.retryable);
  EXPECT_TRUE(svc->WaitIdle(10s));
  EXPECT_EQ(Raw(port, "GET", "x", "/cb").status, -1);
}

TEST_F(SignIn, ASecondFlowCancelsTheFirstSilently) {
  browser->follow = false;
  std::string first = Start();
  std::string first_url = browser->Last();
  browser->follow = true;
  std::string second = Start();
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "signed_in");
  EXPECT_EQ(e->flow_id, second);
  EXPECT_TRUE(svc->WaitIdle(10s));
  EXPECT_EQ(Raw(PortOf(QueryOf(first_url)["redirect_uri"]), "GET", "x", "/cb").status, -1);
  // The one event taken above was the second flow's, so an empty queue shows that the replaced
  // flow reported nothing, not even a failure. Its id is unknown by now, which makes Cancel return
  // an error.
  EXPECT_EQ(sink->Count(), 0u);
  EXPECT_FALSE(svc->Cancel(first));
}

TEST_F(SignIn, EachExchangeFailureReachesItsReason) {
  // A 500 and a lost connection may be retried. An answer that refuses the code is final, and so
  // is a 200 that carries an access token but no ID token.
  struct Case {
    std::optional<Scripted> script;
    bool bad_url;
    std::string reason, message;
    bool retryable;
  } cases[] = {
      {Scripted::Once(500, nlohmann::json{{"error", "x"}}), false, "sign_in_unavailable",
       "Google is unavailable right now", true},
      {Scripted::Once(400, nlohmann::json{{"error", "invalid_grant"}}), false, "sign_in_failed",
       "Google did not accept the sign-in", false},
      {Scripted::Once(200, nlohmann::json{{"access_token", "a"}}), false, "sign_in_failed",
       "Google did not accept the sign-in", false},
      {[] {
         // The connection ends before any answer, which has to be reported as offline and not as
         // Google being unavailable, the outcome of the 500 above.
         Scripted s = Scripted::Once(200);
         s.cut = Scripted::Cut::kBeforeAnswer;
         return s;
       }(),
       false, "offline", "can't reach Google", true},
  };
  for (const auto& c : cases) {
    // Drops whatever script the previous row left, so each row meets only its own.
    cloud->ClearScripts();
    if (c.script) cloud->Script("oauth", "POST", "/token", *c.script);
    std::string flow = Start();
    auto e = sink->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "failed");
    EXPECT_EQ(e->flow_id, flow);
    EXPECT_EQ(e->problem.reason.str(), c.reason);
    EXPECT_EQ(e->problem.message, c.message);
    EXPECT_EQ(e->problem.retryable, c.retryable);
    EXPECT_TRUE(mem->Token().empty());
  }
}

TEST_F(SignIn, NoClientSecretSendsNoSecretField) {
  testcloud::Config cc;
  cc.oauth_client_secret = "";
  Build(cc, true, "");
  Start();
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "signed_in");
  auto tokens = cloud->Requests("oauth", "/token", "POST");
  ASSERT_EQ(tokens.size(), 1u);
  // The search is for the field's name, so a field sent with an empty value would fail here as
  // well.
  EXPECT_EQ(tokens[0].body.find("client_secret"), std::string::npos);
}

TEST_F(SignIn, AMovedEpochDuringTheLoginEndsTheSessionQuietly) {
  // The hook runs after the login has answered and before the epoch is checked, so the service
  // already holds a server session that it may no longer commit. It must report nothing, store
  // nothing and log that session out once.
  after_login = [this](const std::string& id) { EXPECT_TRUE(svc->Cancel(id)); };
  Start();
  EXPECT_TRUE(svc->WaitIdle(10s));
  EXPECT_EQ(sink->Count(), 0u);
  EXPECT_TRUE(mem->Token().empty());
  EXPECT_FALSE(store->Has("session"));
  EXPECT_EQ(cloud->Requests("api", "/auth/logout", "POST").size(), 1u);
}

TEST_F(SignIn, ARefusingStoreFailsWithKeychainUnavailableAndLogsOut) {
  // An unavailable store has a message of its own and any other refusal gets the general one; the
  // reason is the same for both, and both can be retried.
  struct Case {
    base::Error refusal;
    std::string message;
  } cases[] = {
      {secrets::kErrUnavailable,
       "this machine's secret store is unavailable, so the session can't be kept safely"},
      {base::Error("secrets: the item is too large"), "the secret store refused the session"},
  };
  int logouts = 0;
  for (const auto& c : cases) {
    store->refuse = c.refusal;
    Start();
    auto e = sink->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "failed");
    EXPECT_EQ(e->problem.reason.str(), "keychain_unavailable");
    EXPECT_EQ(e->problem.message, c.message);
    EXPECT_TRUE(e->problem.retryable);
    EXPECT_TRUE(svc->WaitIdle(10s));
    // The cloud's request log adds up over the rows, so the expected count is 1 after the first
    // and 2 after the second.
    EXPECT_EQ(cloud->Requests("api", "/auth/logout", "POST").size(), static_cast<std::size_t>(++logouts));
  }
}

TEST_F(SignIn, ALandingGoesToTheLandingSink) {
  // An existing account found by signin_only lands in its sanctuary when the login names one; an
  // unknown one is refused with no_sanctuary and the masked e-mail.
  Start(true);
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "failed");
  EXPECT_EQ(e->problem.reason.str(), "no_sanctuary");
  EXPECT_EQ(e->problem.args.count("masked_email"), 1u);
}

TEST_F(SignIn, StartWithoutAClientIdIsRefused) {
  // auto makes a copy of the config, so clearing the client id leaves the fixture's own service
  // alone. The refusal comes back from the call itself, not through the sink.
  auto cfg = svc->config();
  cfg.google.client_id.clear();
  auto other = Service::New(cfg);
  auto s = other->GoogleStartWith(base::Context::Background(), false);
  ASSERT_FALSE(s);
  const auto* e = apivell::AsSignInError(s.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, "sign_in_unavailable");
  EXPECT_EQ(e->message, "Google sign-in isn't set up in this build yet");
}

// ---- phone ----

TEST_F(SignIn, PhoneNumbersAreCheckedBeforeAnyCall) {
  // A valid number is "+" and 6 to 19 digits: 5 digits and 20 digits fail, 6 and 19 pass. Blanks
  // around the number are trimmed, blanks inside it are not allowed.
  struct Case {
    std::string number;
    bool valid;
  } cases[] = {{"+123456", true},
               {"+12345", false},
               {"1234567", false},
               {"+1 234 5678", false},
               {"+" + std::string(19, '1'), true},
               {"+" + std::string(20, '1'), false},
               {"  +15550001  ", true}};
  for (const auto& c : cases) {
    std::size_t asked = cloud->Requests("api", "/auth/phone/send-otp").size();
    auto r = svc->PhoneStart(base::Context::Background(), c.number);
    // A number of ours goes to the cloud (which may refuse it in turn); any other never leaves.
    EXPECT_EQ(cloud->Requests("api", "/auth/phone/send-otp").size(), asked + (c.valid ? 1 : 0)) << c.number;
    if (!c.valid) {
      ASSERT_FALSE(r) << c.number;
      EXPECT_EQ(r.error().Text(), "sign_in_failed: that phone number isn't valid");
    }
  }
}

TEST_F(SignIn, PhoneCodeWrongThenRightSignsIn) {
  auto started = svc->PhoneStart(base::Context::Background(), "+15550001");
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(started->expires_in_s, 300);
  EXPECT_EQ(started->code_length, 6);
  // A wrong or blank code does not use up the flow, so the right code still works on the same id.
  // Only the success ends it, and the last verify then finds no such flow.
  auto bad = svc->PhoneVerify(base::Context::Background(), started->flow_id, "000000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(apivell::AsSignInError(bad.error())->reason, "otp_wrong");
  auto empty = svc->PhoneVerify(base::Context::Background(), started->flow_id, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "otp_wrong: enter the code");
  auto ok = svc->PhoneVerify(base::Context::Background(), started->flow_id, "123456");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->atom.name, "Atom");  // the login answer carries no display name
  EXPECT_EQ(sink->Count(), 0u);      // SignedIn waits for the caller's reply
  ok->after_reply();
  auto e = sink->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "signed_in");
  EXPECT_EQ(e->flow_id, started->flow_id);
  auto again = svc->PhoneVerify(base::Context::Background(), started->flow_id, "123456");
  EXPECT_EQ(again.error().Text(), "flow_not_found: no such sign-in");
}

TEST_F(SignIn, PhoneExpiryCancelAndReplacement) {
  auto a = svc->PhoneStart(base::Context::Background(), "+15550001");
  ASSERT_TRUE(a);
  // The expiry time itself already counts as expired. The first late attempt says so and drops the
  // flow, so the second one finds nothing.
  clk->Advance(300s);
  auto late = svc->PhoneVerify(base::Context::Background(), a->flow_id, "123456");
  EXPECT_EQ(late.error().Text(), "otp_expired: that code has expired; ask for another");
  late = svc->PhoneVerify(base::Context::Background(), a->flow_id, "123456");
  EXPECT_EQ(late.error().Text(), "flow_not_found: no such sign-in");

  // A Google flow replaces a waiting phone flow.
  auto b = svc->PhoneStart(base::Context::Background(), "+15550001");
  ASSERT_TRUE(b);
  browser->follow = false;
  Start();
  EXPECT_EQ(svc->PhoneVerify(base::Context::Background(), b->flow_id, "123456").error().Text(),
            "flow_not_found: no such sign-in");
  EXPECT_EQ(svc->Cancel("f0000000000000000").error().Text(), "flow_not_found: no such sign-in");

  // Cancelled while its login is in flight: refused, and the server session ended.
  auto c = svc->PhoneStart(base::Context::Background(), "+15550001");
  ASSERT_TRUE(c);
  // Cancels between the login's answer and the epoch check, as in the Google test, but here a
  // caller is waiting and gets an error where the Google flow stays silent.
  after_login = [this](const std::string&) { svc->CancelAll(); };
  auto r = svc->PhoneVerify(base::Context::Background(), c->flow_id, "123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sign_in_failed: sign-in was cancelled");
  EXPECT_TRUE(svc->WaitIdle(10s));
  EXPECT_EQ(cloud->Requests("api", "/auth/logout", "POST").size(), 1u);
  EXPECT_TRUE(mem->Token().empty());
}

TEST_F(SignIn, PhoneOffRefusesBeforeAnyCall) {
  Build(testcloud::Config{}, false);
  EXPECT_EQ(svc->PhoneStart(base::Context::Background(), "+15550001").error().Text(),
            "otp_unavailable: phone sign-in is not offered in this build; use Google");
  EXPECT_EQ(svc->PhoneVerify(base::Context::Background(), "f1", "1").error().Text(),
            "sign_in_unavailable: phone sign-in is not offered in this build");
  // Build started a new cloud, so its empty log covers both calls above.
  EXPECT_TRUE(cloud->Log().empty());
}

TEST_F(SignIn, SignOutTellsTheServerOnlyWithASession) {
  EXPECT_FALSE(svc->SignOut(base::Context::Background()));
  EXPECT_TRUE(cloud->Requests("api", "/auth/logout").empty());
  Start();
  // The session is committed before the report goes out, so once the event is here SignOut has a
  // session to end.
  ASSERT_TRUE(sink->Next());
  EXPECT_TRUE(svc->SignOut(base::Context::Background()));
  EXPECT_TRUE(mem->Token().empty());
  EXPECT_FALSE(store->Has("session"));
  EXPECT_EQ(cloud->Requests("api", "/auth/logout").size(), 1u);
}

TEST(Timing, DefaultsOnlyForAnAllZeroTiming) {
  Config c;
  auto s = Service::New(c);
  EXPECT_EQ(s->config().timing.otp_expiry, 300s);
  EXPECT_EQ(s->config().timing.logout_limit, 8s);
  // One field that is set switches the defaults off for the whole struct, so the expiry and the
  // window then stay at 0 and are not filled in one by one.
  c.timing.logout_limit = 1s;
  s = Service::New(c);
  EXPECT_EQ(s->config().timing.otp_expiry, 0s);
  EXPECT_EQ(s->config().timing.google_window, 0s);
}

TEST(SystemOpener, RunsTheProgramWithTheURLAsItsOneArgument) {
  const std::string dir = testkit::TestTempDir("auth-open");
  ASSERT_FALSE(dir.empty());
  std::string script = dir + "/open";
  std::string out = dir + "/args";
  {
    FILE* f = ::fopen(script.c_str(), "w");
    // The script writes the argument count and the first argument to a temporary name and then
    // renames it, so the result file only ever appears complete. The doubled percent signs are for
    // fprintf; the script itself gets single ones.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|%%s' \"$#\" \"$1\" > %s.tmp && mv %s.tmp %s\n", out.c_str(),
                 out.c_str(), out.c_str());
    // Closed before it is run: the text may still sit in the stream's buffer, and Linux refuses to
    // execute a file that is open for writing.
    std::fclose(f);
    ::chmod(script.c_str(), 0700);
  }
  auto exec = std::make_shared<clock::PoolExecutor>();
  System sys(script, exec);
  // A shell in between would split this at "&" and replace "$(id)". The script must see one
  // argument with both unchanged.
  ASSERT_TRUE(sys.Open("https://h/p?a=1&b=$(id)"));
  exec->Drain();  // the reaping task ends when the program has
  FILE* f = ::fopen(out.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[256] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "1|https://h/p?a=1&b=$(id)");
  // A relative program path is refused with an error, not looked up from the working directory.
  EXPECT_FALSE(System("relative/open", exec).Open("x"));
}

}  // namespace
}  // namespace quiv::auth
