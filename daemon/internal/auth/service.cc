// The sign-in service: the flow table and its epoch, the phone and Google flows, the commit of a
// session and sign-out.
#include <condition_variable>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/auth/loopback.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/egress/egress.h"
#include "internal/secrets/secrets.h"

namespace quiv::auth {

namespace {

using apivell::SignInError;

// Runs phone and Google sign-ins from start to a stored session, and signs out again. A start puts
// a Flow in the table, replacing any other, and PhoneVerify or RunGoogle later trades its proof
// for a login and commits it. A new flow, a cancel and a sign-out raise epoch_; a sign-in
// remembers its number and commits only if it is unchanged, checking and storing under mu_. Work
// on the executor is counted in busy_ under busy_mu_, which may be taken while mu_ is held but
// never the other way round.
base::Error Err(std::string reason, std::string message, bool retryable) {
  return apivell::MakeSignInError(SignInError{std::move(reason), std::move(message), retryable, {}});
}

// Keeps a sign-in error as it is, so its reason and retry flag survive, and maps any other error
// through MapAPI.
SignInError AsError(const base::Error& e) {
  if (const SignInError* s = apivell::AsSignInError(e)) return *s;
  return *apivell::MapAPI(e);
}

// Eight random bytes in hex after the "f", so an id has 17 characters.
std::string NewFlowID() { return "f" + base::HexEncode(base::RandomBytes(8)); }

// Wants a plus and then 6 to 19 digits: "+123456" passes with 7 characters, "+12345" does not.
// Spaces or dashes inside the number are refused.
bool ValidPhone(std::string_view p) {
  if (p.size() < 7 || p.size() > 20 || p[0] != '+') return false;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

std::string Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string FirstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

// What one Google flow carries from its start to its end. mu guards result, which the delivering
// thread writes and RunGoogle reads. The run holds the loopback and the loopback's callback holds
// the run, so FinishGoogle has to break the ring.
struct Service::GoogleRun {
  std::string id;
  std::uint64_t epoch = 0;
  bool signin_only = false;
  bool standin = false;
  std::string client_id, verifier, redirect_uri, token_url;
  base::Context ctx;
  std::shared_ptr<Loopback> lb;
  std::shared_ptr<clock::Timer> timer;
  std::mutex mu;
  CbResult result;
};

std::shared_ptr<Service> Service::New(Config config) { return std::make_shared<Service>(std::move(config)); }

Service::Service(Config config) : cfg_(std::move(config)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  exec_ = cfg_.executor ? cfg_.executor : clock::DefaultExecutor();
  const Timing& t = cfg_.timing;
  // The defaults come in only when all three times are zero. If just one is set, the other two
  // stay at zero and are used so.
  if (t.otp_expiry.count() == 0 && t.google_window.count() == 0 && t.logout_limit.count() == 0)
    cfg_.timing = Timing{std::chrono::seconds(300), std::chrono::seconds(300), std::chrono::seconds(8)};
  if (cfg_.log) {
    auto log = cfg_.log;
    // A hook that is already set is kept; otherwise secrets met by the Firebase client go to the
    // same log filter.
    if (!cfg_.firebase.add_secret)
      cfg_.firebase.add_secret = [log](std::string_view s) { log->AddSecret(s); };
    log->AddSecret(cfg_.firebase.key);
    log->AddSecret(cfg_.google.client_secret);
  }
}

Service::~Service() { CancelAll(); }

void Service::Secret(std::string_view s) {
  if (cfg_.log) cfg_.log->AddSecret(s);
}

void Service::Post(std::function<void()> fn) {
  {
    // Counted before the task is handed over, so WaitIdle can't see zero between the post and the
    // start of the task.
    std::lock_guard<std::mutex> l(busy_mu_);
    ++busy_;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  // keep holds the service until the task is over, including the unlock of busy_mu_ at its end, so
  // fn may use this freely.
  exec_->Post([this, keep = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> l(busy_mu_);
    if (--busy_ == 0) busy_cv_.notify_all();
  });
}

// Gives false when the time runs out with work still counted. A Google flow waiting for its
// browser page counts as work too.
bool Service::WaitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> l(busy_mu_);
  return busy_cv_.wait_for(l, timeout, [this] { return busy_ == 0; });
}

// ---- the flow table ----

std::uint64_t Service::Add(Flow f) {
  std::lock_guard<std::mutex> l(mu_);
  ++epoch_;
  // A replaced Google flow's cancel closes its loopback (up to 500 ms) under the lock, so a new
  // flow never shares the machine with a forgotten one.
  for (auto& [id, old] : flows_)
    if (old.cancel) old.cancel();
  flows_.clear();
  std::string id = f.id;
  flows_.emplace(std::move(id), std::move(f));
  return epoch_;
}

// Returns a copy, so the caller can go on to slow network calls without the lock, and a later
// change in the table doesn't reach it.
std::optional<Service::Flow> Service::Get(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return std::nullopt;
  return it->second;
}

// Leaves epoch_ alone and doesn't run the flow's cancel. PhoneVerify relies on this: it drops its
// own flow before the epoch check and must still pass it.
void Service::Drop(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  flows_.erase(id);
}

std::uint64_t Service::CurrentEpoch() {
  std::lock_guard<std::mutex> l(mu_);
  return epoch_;
}

void Service::MarkUsed(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = flows_.find(id); it != flows_.end()) it->second.used = true;
}

base::Status Service::Cancel(const std::string& flow_id) {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return base::Fail(Err("flow_not_found", "no such sign-in", false));
    // Moved out and run after the lock is released, since a Google cancel closes the loopback and
    // may wait for it.
    cancel = std::move(it->second.cancel);
    flows_.erase(it);
    // The flow may already be past its table entry's use and waiting on the network; the new
    // number makes its commit fail.
    ++epoch_;
  }
  if (cancel) cancel();
  return {};
}

void Service::CancelAll() {
  std::map<std::string, Flow> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Takes the whole table in one step, so the cancels run without the lock and a flow added
    // meanwhile is not touched.
    old.swap(flows_);
    ++epoch_;
  }
  for (auto& [id, f] : old)
    if (f.cancel) f.cancel();
}

// ---- commit and ends ----

void Service::EndQuietly(const std::string& token) {
  // May be called with mu_ held, as Post takes only busy_mu_ and the network call happens later on
  // the executor.
  if (token.empty() || !cfg_.api) return;
  auto api = cfg_.api;
  auto limit = cfg_.timing.logout_limit;
  Post([api, token, limit] {
    // Built on the background context, so the logout still goes out when the request that led to
    // it was cancelled.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
    (void)api->Logout(ctx, token);
  });
}

// The caller must hold mu_ and have checked the epoch. out and generation are written only on
// success; on failure the server's session is ended as well, so no live token is left without an
// owner.
base::Status Service::Commit(const std::string& token, const std::string& user_id, const std::string& name,
                             const std::string& avatar, Atom* out, std::uint64_t* generation) {
  Secret(token);
  Atom atom{user_id, name.empty() ? "Atom" : name, std::nullopt};
  if (!avatar.empty()) atom.avatar_url = avatar;
  // Stands in as the result when there is no session store, so that case takes the same failure
  // path below.
  base::Result<std::uint64_t> st = base::Fail("auth: no session memory");
  if (cfg_.sess) st = cfg_.sess->Open(token, user_id, atom);
  if (!st) {
    EndQuietly(token);
    if (st.error().Text() == secrets::kErrUnavailable.Text())
      return base::Fail(Err("keychain_unavailable",
                            "this machine's secret store is unavailable, so the session can't be kept safely",
                            true));
    return base::Fail(Err("keychain_unavailable", "the secret store refused the session", true));
  }
  *out = std::move(atom);
  *generation = *st;
  return {};
}

bool Service::SignOut(const base::Context& ctx) {
  // Comes before Take. A login that has not committed yet now finds a new epoch and gives up, and
  // one that has committed left its session for Take to find.
  CancelAll();
  if (!cfg_.sess) return false;
  auto [token, st] = cfg_.sess->Take();
  // Only logged: a token that was handed back is still ended on the server.
  if (!st) Log("warn", "the stored session could not be deleted", "err", "secret store");
  if (token.empty() || !cfg_.api) return false;
  auto limited = base::Context::WithTimeout(ctx, cfg_.timing.logout_limit);
  // The result of SignOut is true only if this call succeeds and says true; with no session, no
  // client or no answer it is false.
  auto ended = cfg_.api->Logout(limited, token);
  if (!ended) {
    Log("info", "sign-out: the server could not be told; the session is gone here");
    return false;
  }
  return *ended;
}

// ---- phone ----

base::Result<PhoneStarted> Service::PhoneStart(const base::Context& ctx, const std::string& phone) {
  if (!cfg_.phone)
    return base::Fail(
        Err("otp_unavailable", "phone sign-in is not offered in this build; use Google", false));
  std::string number = Trim(phone);
  if (!ValidPhone(number)) return base::Fail(Err("sign_in_failed", "that phone number isn't valid", false));
  if (!cfg_.api) return base::Fail(Err("sign_in_unavailable", "sign-in is unavailable right now", true));
  // The server is asked before Firebase sends the code, so a refusal here means no message goes
  // out.
  if (auto st = cfg_.api->SendOTP(ctx, number); !st)
    return base::Fail(apivell::MakeSignInError(AsError(st.error())));
  auto info = cfg_.firebase.SendVerificationCode(ctx, number);
  if (!info) return base::Fail(apivell::MakeSignInError(apivell::MapFirebase(info.error())));
  Flow f;
  f.id = NewFlowID();
  f.kind = "phone";
  f.phone = number;
  f.session = *info;
  f.expires = cfg_.clock->Now() + cfg_.timing.otp_expiry;
  PhoneStarted out;
  out.flow_id = f.id;
  out.expires_in_s = std::chrono::duration_cast<std::chrono::seconds>(cfg_.timing.otp_expiry).count();
  out.code_length = 6;
  // Added only after both calls have succeeded, so a failed start leaves an earlier flow as it
  // was.
  Add(std::move(f));
  return out;
}

base::Result<PhoneVerified> Service::PhoneVerify(const base::Context& ctx, const std::string& flow_id,
                                                 const std::string& code) {
  if (!cfg_.phone)
    return base::Fail(Err("sign_in_unavailable", "phone sign-in is not offered in this build", false));
  auto f = Get(flow_id);
  if (!f || f->kind != "phone" || f->used) return base::Fail(Err("flow_not_found", "no such sign-in", false));
  // The moment of expiry itself counts as expired: with a limit of 300 s, a code typed at exactly
  // 300 s is refused.
  if (!(cfg_.clock->Now() < f->expires)) {
    Drop(flow_id);
    return base::Fail(Err("otp_expired", "that code has expired; ask for another", false));
  }
  std::string typed = Trim(code);
  // Caught before any network call, and the flow stays open for another try.
  if (typed.empty()) return base::Fail(Err("otp_wrong", "enter the code", true));
  Secret(typed);
  // Read before the network calls. If it is 7 here and a cancel during them makes it 8, the check
  // before the commit sees the difference.
  const std::uint64_t epoch = CurrentEpoch();
  auto signed_in = cfg_.firebase.SignInWithPhoneNumber(ctx, f->session, typed);
  if (!signed_in) {
    SignInError e = apivell::MapFirebase(signed_in.error());
    // After other failures, such as a mistyped code, the flow stays in the table and the user can
    // try again.
    if (e.reason == "otp_expired") Drop(flow_id);
    return base::Fail(apivell::MakeSignInError(std::move(e)));
  }
  // Firebase has accepted the code, so a PhoneVerify that looks up the flow from here on is turned
  // away while the login runs.
  MarkUsed(flow_id);
  auto login = cfg_.api ? cfg_.api->LoginPhone(ctx, signed_in->local_id, f->phone, signed_in->id_token)
                        : base::Result<apivell::LoginResult>(base::Fail("auth: no REST client"));
  // Dropped whether the login worked or not, so after a failed login the user starts again with a
  // new code.
  Drop(flow_id);
  if (!login) return base::Fail(apivell::MakeSignInError(AsError(login.error())));
  if (cfg_.after_login) cfg_.after_login(flow_id);
  Atom atom;
  std::uint64_t gen = 0;
  {
    // The epoch check and the commit under one lock: a cancel or sign-out either comes before
    // (and this session is ended quietly) or after (and it finds the session to take).
    std::lock_guard<std::mutex> l(mu_);
    if (epoch_ != epoch) {
      EndQuietly(login->token);
      return base::Fail(Err("sign_in_failed", "sign-in was cancelled", true));
    }
    if (auto st = Commit(login->token, login->user_id, login->name, login->avatar_url, &atom, &gen); !st)
      return base::Fail(st.error());
  }
  PhoneVerified out;
  out.atom = atom;
  out.auto_recovered = login->auto_recovered;
  std::weak_ptr<Sink> sink = cfg_.sink;
  // Handed back for the caller to run after its reply. It holds the sink weakly, so nothing is
  // sent if the sink has gone by then.
  out.after_reply = [sink, atom, flow_id, gen] {
    if (auto s = sink.lock()) s->SignedIn(atom, flow_id, gen);
  };
  return out;
}

// ---- Google ----

base::Result<GoogleStarted> Service::GoogleStartWith(const base::Context&, bool signin_only) {
  if (cfg_.no_service)
    return base::Fail(Err("sign_in_unavailable", "this build has no Quivlets service set up", false));
  std::string client_id = cfg_.google.client_id;
  // The placeholder id is used only with a substitute provider; without one, a missing client id
  // ends the start here.
  if (client_id.empty() && cfg_.idp) client_id = kStandInClientID;
  if (client_id.empty())
    return base::Fail(Err("sign_in_unavailable", "Google sign-in isn't set up in this build yet", false));

  auto run = std::make_shared<GoogleRun>();
  run->id = NewFlowID();
  run->signin_only = signin_only;
  run->standin = cfg_.idp != nullptr;
  run->client_id = client_id;
  std::string state = RandB64(24);
  // 48 random bytes become 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  run->verifier = RandB64(48);
  Secret(state);
  Secret(run->verifier);
  std::string challenge = Challenge(run->verifier);

  std::weak_ptr<Service> weak = weak_from_this();
  auto lb = Loopback::Open(state, cfg_.idp ? cfg_.idp->Handler() : LoopbackHandler{}, exec_,
                           [weak, run](CbResult r) {
                             // Registered with the log before the code is stored or used. This
                             // callback can run while Add holds mu_, so nothing in it may take
                             // that lock.
                             if (!r.code.empty()) {
                               if (auto s = weak.lock()) s->Secret(r.code);
                             }
                             {
                               std::lock_guard<std::mutex> l(run->mu);
                               run->result = std::move(r);
                             }
                             if (auto s = weak.lock()) s->Delivered(run);
                           });
  if (!lb)
    return base::Fail(Err("sign_in_unavailable", "couldn't open the sign-in page on this machine", true));
  run->lb = *lb;
  run->redirect_uri = run->lb->base() + "/cb";
  std::string auth_url;
  if (run->standin) {
    auth_url = run->lb->base() + "/__idp/authorize";
    run->token_url = run->lb->base() + "/__idp/token";
  } else {
    auth_url = cfg_.google.auth_url.empty() ? kGoogleAuthURL : cfg_.google.auth_url;
    run->token_url = cfg_.google.token_url.empty() ? kGoogleTokenURL : cfg_.google.token_url;
  }
  std::string url = SignInURL(auth_url, client_id, challenge, run->redirect_uri, state);

  // Not tied to the caller's context, because the flow goes on long after this call has returned.
  run->ctx = base::Context::WithCancel(base::Context::Background());
  Flow f;
  f.id = run->id;
  f.kind = "google";
  std::weak_ptr<Loopback> wlb = run->lb;
  base::Context fctx = run->ctx;
  // Delivers the cancel first, then stops network calls. If the code had already arrived, the
  // cancelled result is ignored and fctx is what cuts the exchange short.
  f.cancel = [wlb, fctx] {
    if (auto l = wlb.lock()) l->Cancel();
    fctx.Cancel();
  };
  // Counted busy from here until the flow finishes, so WaitIdle sees a flow waiting for its page.
  {
    std::lock_guard<std::mutex> l(busy_mu_);
    // Must come before Add, since a flow in the table can be cancelled at once. FinishGoogle takes
    // this count back.
    ++busy_;
  }
  run->epoch = Add(std::move(f));
  // Goes through Deliver like the page does, so a timer that fires after the code has come changes
  // nothing.
  run->timer = cfg_.clock->AfterFunc(cfg_.timing.google_window, [wlb] {
    if (auto l = wlb.lock())
      l->Deliver(CbResult{
          "", SignInError{"sign_in_failed", "the browser sign-in took too long; start again", true, {}},
          false});
  });

  GoogleStarted out;
  out.flow_id = run->id;
  out.url = url;
  // Opened last, with the flow in the table and the timer set. The address is returned in any
  // case, whether or not it could be opened.
  if (cfg_.opener) out.opened = static_cast<bool>(cfg_.opener->Open(url));
  return out;
}

// RunGoogle closes the loopback, which waits for the serving task to end; run on that very task it
// would wait for itself.
void Service::Delivered(const std::shared_ptr<GoogleRun>& run) {
  // The delivery may come from the loopback's serving task, the clock or a cancel under the lock;
  // the rest of the flow runs on a task of its own.
  Post([this, run] { RunGoogle(run); });
}

// Runs at the end of RunGoogle on whichever way out. Close and Drop do nothing if the work was
// done before, so it needn't know how far the flow came.
void Service::FinishGoogle(const std::shared_ptr<GoogleRun>& run) {
  if (run->lb) run->lb->Close();
  Drop(run->id);
  run->ctx.Cancel();
  run->lb.reset();  // the loopback's result callback holds the run
  std::lock_guard<std::mutex> l(busy_mu_);
  // Takes back the flow's count only. The task that runs this has its own from Post, so busy_ goes
  // from 2 to 1 here and reaches 0 when the task ends, if nothing else is running.
  if (--busy_ == 0) busy_cv_.notify_all();
}

void Service::RunGoogle(const std::shared_ptr<GoogleRun>& run) {
  // Declared first so that its destructor runs last, after the locks in the blocks below are
  // released; FinishGoogle takes mu_ itself.
  struct Finish {
    Service* s;
    std::shared_ptr<GoogleRun> run;
    ~Finish() { s->FinishGoogle(run); }
  } finish{this, run};
  if (run->timer) run->timer->Stop();
  CbResult r;
  {
    std::lock_guard<std::mutex> l(run->mu);
    r = run->result;
  }
  // A cancelled flow ends without an event to the sink.
  if (r.cancelled) return;
  auto current = [&] { return CurrentEpoch() == run->epoch; };
  auto fail = [&](const SignInError& e) {
    // A flow that has been replaced or cancelled keeps quiet, so its late error can't be shown
    // against a newer sign-in.
    if (current() && cfg_.sink) cfg_.sink->Failed(run->id, e.Problem());
  };
  if (r.err) {
    run->lb->Close();
    return fail(*r.err);
  }
  // A substitute provider serves the token endpoint on the loopback, so it stays open for the
  // exchange.
  if (!run->standin) run->lb->Close();
  // One limit for the exchange, the Firebase call and the login together: if the exchange takes 15
  // s, 30 s are left for the other two.
  auto ctx = base::Context::WithTimeout(run->ctx, std::chrono::seconds(45));

  // The code exchange.
  std::string id_token;
  {
    // The redirect address must be the same as in the sign-in URL, and the verifier is what the
    // provider hashes and compares with the challenge sent there.
    std::string form = "grant_type=authorization_code&code=" + egress::QueryEscape(r.code) +
                       "&redirect_uri=" + egress::QueryEscape(run->redirect_uri) +
                       "&client_id=" + egress::QueryEscape(run->client_id) +
                       "&code_verifier=" + egress::QueryEscape(run->verifier);
    if (!cfg_.google.client_secret.empty())
      form += "&client_secret=" + egress::QueryEscape(cfg_.google.client_secret);
    std::optional<SignInError> err;
    if (!egress::ParseUrl(run->token_url)) {
      err = SignInError{"sign_in_failed", "sign-in failed", false, {}};
    } else {
      egress::Request req;
      req.method = "POST";
      req.url = run->token_url;
      req.body = std::move(form);
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      // One MiB, 1,048,576 bytes, as the limit for the answer's body.
      req.max_body = 1u << 20;
      auto http = cfg_.firebase.http ? cfg_.firebase.http : egress::Client(std::chrono::seconds(20));
      auto res = http->Do(ctx, req);
      if (!res) {
        err = SignInError{"offline", "can't reach Google", true, {}};
      } else if (res->status >= 500) {
        err = SignInError{"sign_in_unavailable", "Google is unavailable right now", true, {}};
      } else {
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (res->status == 200 && j.is_object() && j.contains("id_token") && j["id_token"].is_string())
          id_token = j["id_token"].get<std::string>();
        if (id_token.empty())
          err = SignInError{"sign_in_failed", "Google did not accept the sign-in", false, {}};
      }
    }
    if (err) {
      Log("warn", "google code exchange failed", "reason", err->reason);
      return fail(*err);
    }
  }
  Secret(id_token);
  // Ends the loopback that was kept open for a substitute provider; in the other case it is closed
  // already and this does nothing.
  run->lb->Close();

  apivell::Signed signed_in;
  if (auto s = cfg_.firebase.SignInWithIdp(ctx, id_token); !s) {
    Log("warn", "firebase signInWithIdp failed", "reason", apivell::MapFirebase(s.error()).reason);
    return fail(apivell::MapFirebase(s.error()));
  } else {
    signed_in = std::move(*s);
  }
  Claims c = IdClaims(id_token);
  // Firebase's values come first and the token's claims fill the gaps, field by field.
  apivell::GoogleUser user;
  user.uid = signed_in.local_id;
  user.google_id = GoogleSub(c, signed_in.federated_id);
  user.email = FirstNonEmpty(signed_in.email, c.email);
  user.display_name = FirstNonEmpty(signed_in.display_name, c.name);
  user.given_name = FirstNonEmpty(signed_in.first_name, c.given_name);
  user.family_name = FirstNonEmpty(signed_in.last_name, c.family_name);
  user.photo_url = FirstNonEmpty(signed_in.photo_url, c.picture);
  // Falls back to the part of the email before the "@". Without an "@" the whole text is used, and
  // an empty email leaves the name empty.
  if (user.display_name.empty()) user.display_name = user.email.substr(0, user.email.find('@'));
  user.id_token = signed_in.id_token;
  user.signin_only = run->signin_only;
  if (!cfg_.api)
    return fail(SignInError{"sign_in_unavailable", "sign-in is unavailable right now", true, {}});
  auto login = cfg_.api->LoginGoogle(ctx, user);
  if (!login) return fail(AsError(login.error()));
  if (cfg_.after_login) cfg_.after_login(run->id);

  Atom atom;
  std::uint64_t gen = 0;
  // Kept until the lock is gone, because fail reads the epoch through CurrentEpoch, which takes
  // mu_ again and would hang.
  std::optional<SignInError> refused;
  {
    // The epoch check and the commit under one lock: a cancel or sign-out either comes before (and
    // this session is ended quietly) or after (and finds the session to take).
    std::lock_guard<std::mutex> l(mu_);
    if (epoch_ != run->epoch) {
      // The server has already opened a session for this login, so it is ended there even though
      // nothing was stored here.
      EndQuietly(login->token);
      return;
    }
    if (auto st = Commit(login->token, login->user_id, login->name, login->avatar_url, &atom, &gen); !st)
      refused = AsError(st.error());
  }
  if (refused) return fail(*refused);
  if (!cfg_.sink) return;
  // Landing details go only to a sink that can take them; another sink gets the plain SignedIn
  // event even when the login carries them.
  auto* landing = dynamic_cast<LandingSink*>(cfg_.sink.get());
  if (login->sanctuary && landing) {
    landing->SignedInLanding(atom, run->id, gen, login->sanctuary->name, login->sanctuary->masked_email,
                             false);
    return;
  }
  cfg_.sink->SignedIn(atom, run->id, gen);
}

}  // namespace quiv::auth
