/*
 * Drives HTTP through scripted transports and checks what statuses, bodies and session changes
 * turn into. A rig wires one HTTP to a fake session and two scripts: REST and GIF calls draw from
 * `rest`, storage calls from `blob`. A test queues answers, makes its calls, then reads the
 * recorded requests in `seen`. Answers go out first in, first out, so the calls in a test body
 * must come in the order of the answers it queued.
 */
#include "internal/media/http.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace quiv::media {
namespace {

// A session whose user and refresh outcome a test sets.
class FakeAuth : public Auth {
 public:
  base::Status Refresh(const base::Context&) override {
    std::lock_guard l(mu);
    ++refreshes;
    if (!refresh_ok) return base::Fail("session: refresh failed");
    token = "fresh";
    return {};
  }
  std::pair<std::string, bool> Token() override {
    std::lock_guard l(mu);
    return {token, present};
  }
  // Token, user and presence are copied under one lock, so a reader cannot pair one user's token
  // with another user's id. Overriding the nullopt default is what gives the session tests a user
  // id to compare.
  std::optional<Snap> Snapshot() override {
    std::lock_guard l(mu);
    return Snap{token, user, present};
  }
  std::mutex mu;
  std::string token = "tok";
  std::string user = "7";
  bool present = true;
  bool refresh_ok = true;
  int refreshes = 0;
};

struct Script {
  // Tests fill this by position (status, body, headers, fail, during), so reordering the fields
  // breaks the braced lists below.
  struct Answer {
    int status = 200;
    std::string body;
    egress::Headers headers;
    std::optional<base::Error> fail;
    std::function<void()> during;  // runs while the request is "in flight"
  };
  std::deque<Answer> answers;
  std::vector<egress::Request> seen;
  // The closure keeps a pointer to this Script, which must stay at the same address for as long as
  // the Doer is used.
  Doer doer() {
    return [this](const base::Context&, const egress::Request& r) -> base::Result<egress::Response> {
      seen.push_back(r);
      // The request is recorded before this check, so an unplanned extra call still shows in
      // `seen` and comes back as a transport failure.
      if (answers.empty()) return base::Fail("egress: no answer scripted");
      Answer a = answers.front();
      answers.pop_front();
      if (a.during) a.during();
      if (a.fail) return base::Fail(*a.fail);
      egress::Response resp;
      resp.status = a.status;
      resp.body = a.body;
      resp.headers = a.headers;
      // Stands in for the client's body cap: with a max_body of 10, an 11-byte body is cut to 10
      // and flagged as truncated. Zero means no cap here.
      if (r.max_body && resp.body.size() > r.max_body) {
        resp.body.resize(r.max_body);
        resp.truncated = true;
      }
      return resp;
    };
  }
};

// `http` is declared last and so destroyed first, while the scripts its Doers point into still
// exist. Moving a rig would leave those pointers on the old object.
struct HttpRig {
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  Script rest, blob;
  std::unique_ptr<HTTP> http;
  explicit HttpRig(std::string base = "https://api.test") {
    HttpConfig c;
    c.base = std::move(base);
    c.auth = auth;
    c.client = rest.doer();
    c.gif = rest.doer();
    c.blob = blob.doer();
    http = std::make_unique<HTTP>(c);
  }
};

const base::Context kBg;

// 401 is missing from the table because it takes the refresh path, tested in RefreshOnce. 429
// counts as unreachable, like the 5xx rows, while a 302 is refused like a 400.
TEST(Http, RestStatusTable) {
  struct Case {
    int status;
    const base::Error* want;
  } cases[] = {{403, &kErrGone},        {404, &kErrGone},        {410, &kErrGone},
               {413, &kErrTooLarge},    {429, &kErrUnreachable}, {500, &kErrUnreachable},
               {503, &kErrUnreachable}, {400, &kErrRefused},     {302, &kErrRefused}};
  for (const auto& c : cases) {
    HttpRig r;
    r.rest.answers.push_back({c.status, "{}"});
    auto got = r.http->Sign(kBg, "gs://b/x");
    ASSERT_FALSE(got) << c.status;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.status << " " << got.error().Text();
  }
  HttpRig r;
  r.rest.answers.push_back({503, ""});
  EXPECT_EQ(r.http->Policy(kBg).error().Text(), "media: unreachable: status 503");
}

TEST(Http, RefreshOnce) {
  {
    HttpRig r;  // 401, a refresh, 401 again: two requests, then not signed in
    r.rest.answers = {{401, ""}, {401, ""}};
    auto got = r.http->Policy(kBg);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrNotSignedIn));
    EXPECT_EQ(r.rest.seen.size(), 2u);
    // The retry must carry the token that Refresh stored, not the "tok" of the first request. The
    // check relies on the bearer header being last in the list.
    EXPECT_EQ(r.rest.seen[1].headers.back().second, "Bearer fresh");
  }
  {
    HttpRig r;  // a refresh that fails: one request
    r.auth->refresh_ok = false;
    r.rest.answers = {{401, ""}};
    EXPECT_TRUE(r.http->Policy(kBg).error().Is(kErrNotSignedIn));
    EXPECT_EQ(r.rest.seen.size(), 1u);
  }
  {
    HttpRig r;  // a refresh that succeeds: the second answer stands
    r.rest.answers = {{401, ""}, {200, R"({"seal_send": true})"}};
    EXPECT_TRUE(*r.http->Policy(kBg));
  }
}

// `during` changes the session after the request has left, so even a good 200 has to be dropped.
// The token stays "tok" in both cases: only the missing session, or the user going from 7 to 8,
// gives the change away.
TEST(Http, SessionChangesDropTheReply) {
  HttpRig r;
  r.rest.answers.push_back({200, R"({"download_url": "https://s/x"})", {}, std::nullopt, [&] {
                              std::lock_guard l(r.auth->mu);
                              r.auth->present = false;
                            }});
  EXPECT_TRUE(r.http->Sign(kBg, "gs://b/x").error().Is(kErrNotSignedIn));
  HttpRig other;
  other.rest.answers.push_back({200, R"({"download_url": "https://s/x"})", {}, std::nullopt, [&] {
                                  std::lock_guard l(other.auth->mu);
                                  other.auth->user = "8";
                                }});
  EXPECT_TRUE(other.http->Sign(kBg, "gs://b/x").error().Is(kErrNotSignedIn));
  HttpRig none;
  none.auth->present = false;
  EXPECT_TRUE(none.http->Policy(kBg).error().Is(kErrNotSignedIn));
  // Without a session at the start, the call must end before anything is sent.
  EXPECT_TRUE(none.rest.seen.empty());
}

TEST(Http, RepliesAndBase) {
  HttpRig r("https://api.test//");
  r.rest.answers = {{200, R"({"data": {"download_url": "https://s/1"}})"},
                    {200, R"({"download_url": "https://s/2"})"},
                    {200, R"({"data": "{\"download_url\": \"https://s/3\"}"})"},
                    {200, ""},
                    {200, ""},
                    {200, "  "}};
  EXPECT_EQ(*r.http->Sign(kBg, "gs://b/x"), "https://s/1");
  EXPECT_EQ(*r.http->Sign(kBg, "gs://b/x"), "https://s/2");
  EXPECT_TRUE(r.http->Sign(kBg, "gs://b/x").error().Is(kErrRefused));  // a string `data` is not unwrapped
  // An empty 200 reads as a policy of false, yet the same empty body is refused where a link is
  // required.
  EXPECT_FALSE(*r.http->Policy(kBg));
  EXPECT_TRUE(r.http->Sign(kBg, "gs://b/x").error().Is(kErrRefused));
  EXPECT_TRUE(r.http->UploadURL(kBg, "media", "a.bin", "application/octet-stream").error().Is(kErrRefused));
  // The base was given with two trailing slashes; the joined URL must hold just one.
  EXPECT_EQ(r.rest.seen[0].url, "https://api.test/api/media/sign-url");
  EXPECT_EQ(r.rest.seen[0].method, "POST");
  EXPECT_EQ(r.rest.seen[0].body, R"({"gs_uri":"gs://b/x"})");
  EXPECT_EQ(r.rest.seen[3].url, "https://api.test/api/media/policy");
}

TEST(Http, Gif) {
  HttpRig r;
  // Bad ids are turned down before a request is made: one holds a dot, the other has 41 characters
  // against a limit of 40.
  EXPECT_TRUE(r.http->GiphyFull(kBg, "a.b", 100).error().Is(kErrRefused));
  EXPECT_TRUE(r.http->GiphyFull(kBg, std::string(41, 'a'), 100).error().Is(kErrRefused));
  EXPECT_TRUE(r.rest.seen.empty());
  r.rest.answers = {{302, ""},
                    {200, "GIF89a....", {{"content-type", "image/gif"}}},
                    {200, "x", {{"content-length", "101"}}},
                    {200, std::string(101, 'x')}};
  EXPECT_EQ(r.http->GiphyFull(kBg, "abc", 100).error().Text(), "media: refused: status 302");
  auto ok = r.http->GiphyFull(kBg, "abc", 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.view(), "GIF89a....");
  EXPECT_EQ(ok->content_type, "image/gif");
  EXPECT_EQ(r.rest.seen[1].url, "https://api.test/api/giphy/proxy?id=abc&kind=full");
  // This answer has a one-byte body but declares 101, so the header alone breaks the cap of 100.
  // The next declares nothing and really holds 101 bytes.
  EXPECT_TRUE(r.http->GiphyFull(kBg, "abc", 100).error().Is(kErrTooLarge));
  EXPECT_TRUE(r.http->GiphyFull(kBg, "abc", 100).error().Is(kErrTooLarge));
}

TEST(Http, Storage) {
  HttpRig r;
  r.blob.answers = {
      {200, std::string(10, 'x')}, {200, std::string(11, 'x')}, {429, ""}, {404, ""}, {500, ""}, {200, ""}};
  // A body of exactly the cap passes; the next one, 11 bytes against 10, does not.
  EXPECT_EQ(r.http->Get(kBg, "https://s/x?sig=1", 10)->data.size(), 10u);
  EXPECT_TRUE(r.http->Get(kBg, "https://s/x?sig=1", 10).error().Is(kErrTooLarge));
  // Storage treats 429 as refused, unlike the REST calls, where it is unreachable.
  EXPECT_TRUE(r.http->Get(kBg, "https://s/x?sig=1", 10).error().Is(kErrRefused));
  EXPECT_TRUE(r.http->Get(kBg, "https://s/x?sig=1", 10).error().Is(kErrGone));
  EXPECT_TRUE(r.http->Get(kBg, "https://s/x?sig=1", 10).error().Is(kErrUnreachable));
  EXPECT_TRUE(r.http->Put(kBg, "https://s/x?sig=1", "image/png", egress::SourceOver("bytes")));
  for (const auto& req : r.blob.seen) {
    // A signed URL carries its own permission, so the account's bearer token must not go to the
    // storage host.
    for (const auto& [k, v] : req.headers) EXPECT_NE(k, "Authorization");
  }
  EXPECT_EQ(r.blob.seen.back().method, "PUT");
  EXPECT_EQ(r.blob.seen.back().headers[0].second, "image/png");
}

// The failure text quotes the whole signed URL. The signature has to vanish from the error while
// the cause survives for diagnosis.
TEST(Http, ScrubbedTransportFailures) {
  HttpRig r;
  r.blob.answers.push_back(
      {0,
       "",
       {},
       base::Error("egress: get \"https://s.test/obj?X-Goog-Signature=secret\": connection refused")});
  auto got = r.http->Get(kBg, "https://s.test/obj?X-Goog-Signature=secret", 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrUnreachable));
  EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << got.error().Text();
  EXPECT_NE(got.error().Text().find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace quiv::media
