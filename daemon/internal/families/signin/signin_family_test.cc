// The Node's sign-in transitions with a recording fake per seam (a family, the session memory, the
// local server): what each transition tells whom from each state, and the races the one transition
// queue and the session generations exist for.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/families/signin/signin_family.h"
#include "internal/rpc/error.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One ordered record of everything the seams heard, so that order across seams can be checked.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> l(mu_);
    return entries_;
  }
  // The entries that start with prefix.
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : Entries())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit,
                        [&] { return std::find(entries_.begin(), entries_.end(), entry) != entries_.end(); });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The recording wire whose auth.changed events go to the journal.
class JournalWire : public RecordingWire {
 public:
  explicit JournalWire(Journal& j) : j_(j) {}
  bool Emit(std::string_view event, const rpc::Reply& payload) override {
    if (event != "auth.changed") return true;
    std::string text;
    payload.AppendTo(text);
    json e = json::parse(text);
    std::string entry = "event:" + e["state"].get<std::string>();
    if (e.contains("problem")) entry += ":" + e["problem"]["reason"].get<std::string>();
    if (e.contains("atom")) entry += ":" + e["atom"]["id"].get<std::string>();
    j_.Add(entry);
    return true;
  }
  bool EmitTo(std::uint64_t, std::string_view event, const rpc::Reply& payload) override {
    return Emit(event, payload);
  }

 private:
  Journal& j_;
};

class JournalFamily : public Module {
 public:
  explicit JournalFamily(Journal& j) : j_(j) {}
  void SignedIn(const SignInChange& c) override {
    j_.Add("family:signed_in:" + c.atom_id + (c.was_signed_out ? ":fresh" : "") +
           (c.other_account ? ":other" : ""));
    if (on_signed_in) on_signed_in();
  }
  void SignedOut(SignOutKind k) override {
    const char* word = k == SignOutKind::kSignedOut ? "signed_out"
                       : k == SignOutKind::kEnded   ? "ended"
                                                    : "expired";
    j_.Add(std::string("family:") + word);
    if (on_signed_out) on_signed_out();
  }
  void LinksDown() override { j_.Add("family:links_down"); }
  void DeviceIDChanged(const std::string&) override { j_.Add("family:device_id"); }
  void Stop() override { j_.Add("family:stop"); }
  std::function<void()> on_signed_in, on_signed_out;

 private:
  Journal& j_;
};

// The session memory as the Node sees it: a token, a stored copy, and the generation.
class FakeSession {
 public:
  explicit FakeSession(Journal& j) : j_(j) {}
  std::uint64_t Open(const std::string& token) {
    std::lock_guard<std::mutex> l(mu_);
    token_ = stored_ = token;
    return ++gen_;
  }
  std::string Token() {
    std::lock_guard<std::mutex> l(mu_);
    return token_;
  }
  std::string Stored() {
    std::lock_guard<std::mutex> l(mu_);
    return stored_;
  }
  std::uint64_t Generation() {
    std::lock_guard<std::mutex> l(mu_);
    return gen_;
  }
  SessionHooks Hooks() {
    SessionHooks h;
    h.take = [this] {
      std::lock_guard<std::mutex> l(mu_);
      TakeLocked();
    };
    h.take_if = [this](std::uint64_t g) {
      std::lock_guard<std::mutex> l(mu_);
      if (g != gen_) return false;
      TakeLocked();
      return true;
    };
    h.generation = [this] { return Generation(); };
    h.kick = [this] { j_.Add("session:kick"); };
    return h;
  }

 private:
  void TakeLocked() {
    token_.clear();
    stored_.clear();
    ++gen_;
    j_.Add("session:take");
  }
  Journal& j_;
  std::mutex mu_;
  std::string token_, stored_;
  std::uint64_t gen_ = 0;
};

class SignInTest : public NodeFixture {
 protected:
  std::shared_ptr<Node> Make(std::shared_ptr<clock::Executor> executor = nullptr) {
    Options o = BaseOptions();
    o.executor = std::move(executor);
    auto n = Node::New(o);
    family_ = std::make_shared<JournalFamily>(journal_);
    n->AddModule(family_);
    n->SetServer(std::make_shared<JournalWire>(journal_));
    n->SetSession(session_.Hooks());
    return n;
  }

  Journal journal_;
  FakeSession session_{journal_};
  std::shared_ptr<JournalFamily> family_;
};

const Atom kAnn{"42", "Ann", std::nullopt};
const Atom kBob{"43", "Bob", std::nullopt};

// From each state, each transition: what the family and the session memory hear, the event, the
// state after, and whether the device id was rotated.
TEST_F(SignInTest, TransitionTable) {
  enum class From { kSignedOut, kSignedIn, kExpired };
  struct Row {
    const char* name;
    From from;
    std::function<void(Node&)> op;
    std::vector<std::string> heard;  // the family, the session and the event, in order
    std::string state;
    bool rotated;
  } rows[] = {
      {"sign-in from signed out",
       From::kSignedOut,
       [](Node& n) { n.SignInWith(kAnn, "f1", std::nullopt); },
       {"family:signed_in:42:fresh", "event:signed_in:42", "session:kick"},
       "signed_in",
       false},
      {"sign-in again, same account",
       From::kSignedIn,
       [](Node& n) { n.SignInWith(kAnn, "f1", std::nullopt); },
       {"family:signed_in:42", "event:signed_in:42", "session:kick"},
       "signed_in",
       false},
      {"sign-in, another account",
       From::kSignedIn,
       [](Node& n) { n.SignInWith(kBob, "f1", std::nullopt); },
       {"family:signed_in:43:other", "event:signed_in:43", "session:kick"},
       "signed_in",
       false},
      {"sign-in after expiry",
       From::kExpired,
       [](Node& n) { n.SignInWith(kAnn, "f1", std::nullopt); },
       {"family:signed_in:42:other", "event:signed_in:42", "session:kick"},
       "signed_in",
       false},
      {"sign-out",
       From::kSignedIn,
       [](Node& n) { n.SignOut(); },
       {"session:take", "family:signed_out", "family:device_id", "event:signed_out"},
       "signed_out",
       true},
      {"sign-out while signed out",
       From::kSignedOut,
       [](Node& n) { n.SignOut(); },
       {"session:take", "family:signed_out", "event:signed_out"},
       "signed_out",
       false},
      {"sign-out after expiry",
       From::kExpired,
       [](Node& n) { n.SignOut(); },
       {"session:take", "family:signed_out", "family:device_id", "event:signed_out"},
       "signed_out",
       true},
      {"expiry",
       From::kSignedIn,
       [](Node& n) { n.SessionExpired(); },
       {"session:take", "family:expired", "event:expired:session_expired"},
       "expired",
       false},
      {"ended by the server",
       From::kSignedIn,
       [](Node& n) { n.SessionEnded(); },
       {"session:take", "family:ended", "family:device_id", "event:signed_out:session_expired"},
       "signed_out",
       true},
      {"a failed flow",
       From::kSignedIn,
       [](Node& n) {
         n.FailSignIn("f2", rpc::Problem{"offline", "can't reach Quivlets", true, {}, {}, {}});
       },
       {"event:failed:offline"},
       "signed_in",
       false},
      {"the key wipe's links down",
       From::kSignedIn,
       [](Node& n) { n.SessionLinksDown(); },
       {"family:links_down"},
       "signed_in",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto n = Make();
    if (r.from != From::kSignedOut) {
      session_.Open("tok");
      n->SignInWith(kAnn, "", std::nullopt);
      if (r.from == From::kExpired) n->SessionExpired();
    }
    journal_.Clear();
    const std::string id_before = n->DeviceID();
    r.op(*n);
    EXPECT_EQ(journal_.Entries(), r.heard);
    EXPECT_EQ(n->AuthState(), r.state);
    EXPECT_EQ(n->DeviceID() != id_before, r.rotated);
    journal_.Clear();
  }
}

// A refusal about an earlier session, heard after the user signed in again, ends nothing.
TEST_F(SignInTest, StaleExpiryAfterASignInAgainIsIgnored) {
  auto n = Make();
  const std::uint64_t first = session_.Open("tok-1");
  n->SignInWith(kAnn, "f1", std::nullopt, first);
  n->SignOut();
  const std::uint64_t second = session_.Open("tok-2");
  n->SignInWith(kAnn, "f2", std::nullopt, second);
  journal_.Clear();

  n->SessionExpired(first);  // the watcher's pass that looked at the first session
  n->SessionEnded(first);    // a link's refusal of the first token
  EXPECT_EQ(n->AuthState(), "signed_in");
  EXPECT_EQ(session_.Token(), "tok-2");
  EXPECT_TRUE(journal_.Entries().empty());
  EXPECT_TRUE(Logged("a report about an earlier session was dropped"));

  // The same reports about the session held now do end it.
  n->SessionExpired(second);
  EXPECT_EQ(n->AuthState(), "expired");
  EXPECT_EQ(session_.Token(), "");
}

// A flow commits its session, then a sign-out comes before the flow reports: the late report is
// stale, and neither memory nor the store keeps a session the user signed out of.
TEST_F(SignInTest, SignOutDuringACommitLeavesNoSession) {
  for (bool executor : {false, true}) {
    SCOPED_TRACE(executor ? "on an executor" : "on the callers");
    std::shared_ptr<clock::PoolExecutor> ex;
    if (executor) ex = std::make_shared<clock::PoolExecutor>();
    auto n = Make(ex);
    std::promise<void> committed, signed_out;
    auto committed_f = committed.get_future();
    auto signed_out_f = signed_out.get_future();
    std::thread flow([&] {
      const std::uint64_t gen = session_.Open("tok-flow");
      committed.set_value();
      signed_out_f.wait();
      n->SignInWith(kAnn, "f1", std::nullopt, gen);
    });
    committed_f.wait();
    n->SignOut();
    ASSERT_TRUE(journal_.WaitFor("event:signed_out"));
    signed_out.set_value();
    flow.join();
    n->Shutdown();  // every transition asked before it has run
    EXPECT_EQ(n->AuthState(), "signed_out");
    EXPECT_EQ(session_.Token(), "");
    EXPECT_EQ(session_.Stored(), "");
    EXPECT_TRUE(journal_.With("event:signed_in").empty());
    if (ex) ex->Drain();
    journal_.Clear();
  }
}

// The sign-out closes the hand-off, which waits for its flow; the flow reports a sign-in as it ends.
// Under one lock held for a whole transition the two waited on each other for good.
TEST_F(SignInTest, SignOutWhileAFlowSignsInEndsInTime) {
  for (bool executor : {false, true}) {
    SCOPED_TRACE(executor ? "on an executor" : "on the callers");
    std::shared_ptr<clock::PoolExecutor> ex;
    if (executor) ex = std::make_shared<clock::PoolExecutor>();
    auto n = Make(ex);
    SessionHooks h = session_.Hooks();
    std::weak_ptr<Node> weak = n;
    h.handoff_close = [this, weak] {
      std::thread flow([this, weak] {
        const std::uint64_t gen = session_.Open("tok-handoff");
        if (auto node = weak.lock()) node->SignInFlow(kBob, "handoff-1", gen);
      });
      flow.join();
    };
    n->SetSession(h);
    session_.Open("tok");
    n->SignInWith(kAnn, "", std::nullopt);

    auto done = std::async(std::launch::async, [&] {
      n->SignOut();
      return journal_.WaitFor("event:signed_out");
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the sign-out never ended";
    EXPECT_TRUE(done.get());
    n->Shutdown();
    // The hand-off's sign-in runs after the sign-out that closed it, and finds its session taken by
    // that sign-out: the user stays signed out, with no session kept.
    EXPECT_EQ(journal_.With("event:").back(), "event:signed_out");
    EXPECT_EQ(n->AuthState(), "signed_out");
    EXPECT_EQ(session_.Stored(), "");
    EXPECT_TRUE(Logged("a report about an earlier session was dropped"));
    if (ex) ex->Drain();
    journal_.Clear();
  }
}

// Many callers at once: every transition tells the family and then emits its event before the next
// one begins, and auth.changed goes out in the order the transitions ran.
TEST_F(SignInTest, EventsKeepTransitionOrderUnderConcurrentCallers) {
  auto ex = std::make_shared<clock::PoolExecutor>();
  auto n = Make(ex);
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  family_->on_signed_in = family_->on_signed_out = [&] {
    if (inside.exchange(true)) ++overlaps;
    std::this_thread::yield();
    inside = false;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if ((t + i) % 2 == 0)
          n->SignInWith(t % 2 ? kAnn : kBob, "", std::nullopt);
        else
          n->SignOut();
      }
    });
  }
  for (auto& c : callers) c.join();
  n->Shutdown();
  EXPECT_EQ(overlaps.load(), 0);
  // Each family call is followed by its own event before the next family call.
  std::vector<std::string> order;
  for (const auto& e : journal_.Entries())
    if (e.rfind("family:signed", 0) == 0 || e.rfind("event:", 0) == 0) order.push_back(e);
  ASSERT_EQ(order.size(), 2u * 8 * 25 + 0u);
  for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
    SCOPED_TRACE(i);
    const bool in = order[i].rfind("family:signed_in:", 0) == 0;
    ASSERT_TRUE(in || order[i] == "family:signed_out") << order[i];
    if (in)
      EXPECT_EQ(order[i + 1], "event:signed_in:" + order[i].substr(17, 2));
    else
      EXPECT_EQ(order[i + 1], "event:signed_out");
  }
  // The state after matches the last event.
  EXPECT_EQ(order.back() == "event:signed_out" ? "signed_out" : "signed_in", n->AuthState());
  ex->Drain();
}

// A step that asks for a waiting transition (a family dropping its links as it hears a sign-out)
// runs it at once instead of waiting for itself; after Shutdown nothing runs.
TEST_F(SignInTest, NestedWaitAndShutdownLast) {
  auto ex = std::make_shared<clock::PoolExecutor>();
  auto n = Make(ex);
  std::weak_ptr<Node> weak = n;
  family_->on_signed_out = [weak] {
    if (auto node = weak.lock()) node->SessionLinksDown();
  };
  n->SignInRestored(kAnn);  // returns once it has run
  EXPECT_EQ(n->AuthState(), "signed_in");
  n->SignOut();
  n->Shutdown();
  auto heard = journal_.Entries();
  auto at = [&](const std::string& e) { return std::find(heard.begin(), heard.end(), e) - heard.begin(); };
  EXPECT_LT(at("family:signed_out"), at("family:links_down"));
  EXPECT_LT(at("event:signed_out"), at("family:stop"));
  EXPECT_EQ(heard.back(), "family:stop");
  n->SignInWith(kAnn, "late", std::nullopt);
  n->SessionLinksDown();  // a waiting one returns too
  EXPECT_EQ(n->AuthState(), "signed_out");
  EXPECT_TRUE(Logged("a sign-in transition after shutdown was dropped"));
  ex->Drain();
}

// ---- the sign-in family over a fake service ----

class FakeService : public SignInService {
 public:
  explicit FakeService(Journal& j) : j_(j) {}
  base::Result<PhoneStarted> PhoneStart(const base::Context&, const std::string& phone) override {
    j_.Add("service:phone_start:" + phone);
    if (refuse) return base::Fail(*refuse);
    return PhoneStarted{"pf-1", 300, 6};
  }
  base::Result<PhoneVerified> PhoneVerify(const base::Context&, const std::string& flow_id,
                                          const std::string&) override {
    j_.Add("service:phone_verify:" + flow_id);
    if (refuse) return base::Fail(*refuse);
    PhoneVerified v{"42", "Ann", std::nullopt, true, nullptr};
    v.after_reply = [this] {
      if (auto n = node.lock()) n->SignInWith(kAnn, "pf-1", std::nullopt);
    };
    return v;
  }
  base::Result<GoogleStarted> GoogleStart(const base::Context&, bool signin_only) override {
    j_.Add(std::string("service:google_start") + (signin_only ? ":signin_only" : ""));
    if (refuse) return base::Fail(*refuse);
    return GoogleStarted{"gf-1", false, "https://accounts.example/o/oauth2/auth?x=1"};
  }
  base::Status Cancel(const std::string& flow_id) override {
    j_.Add("service:cancel:" + flow_id);
    if (refuse) return base::Fail(*refuse);
    return {};
  }
  bool SignOut(const base::Context&) override {
    j_.Add("service:sign_out");
    return true;
  }
  std::optional<base::Error> refuse;
  std::weak_ptr<Node> node;

 private:
  Journal& j_;
};

class FamilyTest : public SignInTest {
 protected:
  std::shared_ptr<Node> MakeWithFamily(bool test_build = false) {
    auto n = Make();
    n->SetDeviceID("node-test-1");
    svc_ = std::make_shared<FakeService>(journal_);
    svc_->node = n;
    n->AddModule(std::make_shared<SignInFamily>(n, svc_, test_build));
    wire_ = std::make_shared<JournalWire>(journal_);
    n->SetServer(wire_);
    n->Register({"hello", "auth.phone.start", "auth.phone.verify", "auth.google.start", "auth.cancel",
                 "auth.sign_out", "session.get", "session.refresh", "diag.sim"});
    return n;
  }
  // The reply (checked against the contract) or the error; the after-reply steps run after it, and
  // before_after_ keeps what the journal held when the reply was made.
  familykit::Answer Call(const std::string& method, const std::string& params) {
    familykit::FamilyHarness::Options o;
    o.gate = false;
    return familykit::FamilyHarness(nullptr, wire_).Call(method, params, o, [this](rpc::Call& call) {
      before_after_ = journal_.Entries();
      for (auto& f : call.TakeAfter()) f();
    });
  }
  std::shared_ptr<FakeService> svc_;
  std::shared_ptr<JournalWire> wire_;
  std::vector<std::string> before_after_;
};

// Each sign-in method's answer, and the service's refusals as the local API's errors.
TEST_F(FamilyTest, MethodsAnswerAndRefuse) {
  auto n = MakeWithFamily();
  auto g = Call("auth.google.start", R"({"signin_only":true})");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.result, (json{{"flow_id", "gf-1"},
                            {"opened_browser", false},
                            {"url", "https://accounts.example/o/oauth2/auth?x=1"}}));
  auto ps = Call("auth.phone.start", R"({"phone_number":"+15550100"})");
  ASSERT_TRUE(ps.ok);
  EXPECT_EQ(ps.result, (json{{"flow_id", "pf-1"}, {"expires_in_s", 300}, {"code_length", 6}}));
  // The verified sign-in is told to everyone only after its reply.
  auto pv = Call("auth.phone.verify", R"({"flow_id":"pf-1","code":"123456"})");
  ASSERT_TRUE(pv.ok);
  EXPECT_EQ(pv.result["atom"]["id"], "42");
  EXPECT_TRUE(std::find(before_after_.begin(), before_after_.end(), "event:signed_in:42") ==
              before_after_.end());
  EXPECT_EQ(journal_.With("event:").back(), "event:signed_in:42");
  EXPECT_TRUE(Call("auth.cancel", R"({"flow_id":"gf-1"})").ok);

  // A fault of the service answers as the service meant; anything else is internal.
  struct Row {
    base::Error err;
    std::string reason, message;
    bool retryable;
  } rows[] = {
      {MakeSignInFault({"otp_wrong", "that code isn't right", true, {{"masked_email", "a***@x.com"}}}),
       "otp_wrong", "that code isn't right", true},
      {MakeSignInFault({"flow_not_found", "no such sign-in", false, {}}), "flow_not_found", "no such sign-in",
       false},
      {base::Error("auth: something broke with https://x/y?key=secret"), "internal", "internal error", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    svc_->refuse = r.err;
    for (auto [m, p] :
         {std::pair{"auth.phone.verify", R"({"flow_id":"pf-1","code":"123456"})"},
          std::pair{"auth.google.start", "{}"}, std::pair{"auth.cancel", R"({"flow_id":"x"})"}}) {
      auto a = Call(m, p);
      ASSERT_FALSE(a.ok) << m;
      ASSERT_TRUE(a.error.problem) << m;
      EXPECT_EQ(a.error.problem->reason, r.reason);
      EXPECT_EQ(a.error.problem->message, r.message);
      EXPECT_EQ(a.error.problem->retryable, r.retryable);
      EXPECT_TRUE(a.error.problem->args.empty()) << "args go out only in a background flow's event";
    }
  }
  // diag.sim exists in a test build only.
  auto sim = Call("diag.sim", R"({"action":"sleep"})");
  ASSERT_TRUE(sim.error.problem);
  EXPECT_EQ(sim.error.problem->reason, "invalid_state");
  EXPECT_EQ(sim.error.problem->message, "diag.sim exists only in a test build");
}

// auth.sign_out answers first, then the Node signs out; the session methods read the session memory.
TEST_F(FamilyTest, SignOutAndTheSessionMethods) {
  auto n = MakeWithFamily();
  int refreshes = 0;
  Refreshed answer = Refreshed::kOk;
  SessionHooks h = session_.Hooks();
  h.info = [this](const std::string& device_id) -> std::optional<nodeapi::Session> {
    if (session_.Token().empty()) return std::nullopt;
    nodeapi::Session s;
    s.atom = nodeapi::Atom{"42", "Ann", std::nullopt};
    s.device_id = device_id;
    s.token_expires_at = "2026-01-01T00:00:00Z";
    return s;
  };
  std::function<void()> during_refresh;
  h.refresh = [&](const base::Context&) {
    ++refreshes;
    if (during_refresh) during_refresh();
    return answer;
  };
  n->SetSession(h);

  auto none = Call("session.get", "{}");
  ASSERT_TRUE(none.error.problem);
  EXPECT_EQ(none.error.problem->reason, "not_signed_in");

  session_.Open("tok");
  n->SignInWith(kAnn, "", std::nullopt);
  auto got = Call("session.get", "{}");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.result["device_id"], n->DeviceID());
  EXPECT_EQ(got.result.dump().find("\"tok\""), std::string::npos);  // never the token
  EXPECT_TRUE(Call("session.refresh", "{}").ok);

  struct Row {
    Refreshed answer;
    std::string reason;
    bool retryable;
  } rows[] = {{Refreshed::kFailed, "offline", true}, {Refreshed::kSignedOut, "not_signed_in", false}};
  for (const auto& r : rows) {
    answer = r.answer;
    auto a = Call("session.refresh", "{}");
    ASSERT_TRUE(a.error.problem) << r.reason;
    EXPECT_EQ(a.error.problem->reason, r.reason);
    EXPECT_EQ(a.error.problem->retryable, r.retryable);
  }
  EXPECT_EQ(n->AuthState(), "signed_in");

  // A refusal of a refresh that overlapped a new sign-in is about the earlier session: it is dropped.
  answer = Refreshed::kExpired;
  during_refresh = [&] {
    session_.Open("tok-new");
    n->SignInWith(kAnn, "f9", std::nullopt);
  };
  auto stale = Call("session.refresh", "{}");
  ASSERT_TRUE(stale.error.problem);
  EXPECT_EQ(stale.error.problem->reason, "session_expired");
  EXPECT_EQ(n->AuthState(), "signed_in");
  EXPECT_EQ(session_.Token(), "tok-new");
  // The same refusal about the session held now expires it, after the reply.
  during_refresh = nullptr;
  auto expired = Call("session.refresh", "{}");
  ASSERT_TRUE(expired.error.problem);
  EXPECT_EQ(expired.error.problem->reason, "session_expired");
  EXPECT_EQ(n->AuthState(), "expired");
  EXPECT_EQ(refreshes, 5);

  n->SignInWith(kAnn, "", std::nullopt);
  journal_.Clear();
  auto out = Call("auth.sign_out", "{}");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.result, (json{{"session_ended", true}}));
  EXPECT_EQ(before_after_, (std::vector<std::string>{"service:sign_out"}));  // no event before the reply
  EXPECT_EQ(journal_.With("event:").back(), "event:signed_out");
  EXPECT_EQ(n->AuthState(), "signed_out");
}

}  // namespace
}  // namespace quiv::families
