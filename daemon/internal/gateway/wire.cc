/*
 * Turns the stored credentials into a websocket address, then carries the resulting link from its
 * handshake to its close on behalf of the manager. A dial starts in Url, which resolves the
 * address, or reuses the last one after a refresh, and records what was dialled. OnSession then
 * installs the manager's session, OnHandshake fills it, OnUp announces the client state and
 * flushes the queue, and OnLive replays the frames held back meanwhile. Callbacks look their
 * session up through Of, so one for a replaced link finds nothing and does no session work. The
 * dial record is under mu_, while the session and the declared state are under the manager's own
 * mu_.
 */
#include "internal/gateway/wire.h"

#include <cctype>

#include "internal/apivell/apivell.h"
#include "internal/egress/url.h"
#include "internal/gateway/turn_rec.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

// How long one resolve may take before the loop gives up on it and backs off.
constexpr Duration kResolveBound = 20s;

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, so a byte above 127 has to pass through
  // unsigned char where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Builds the dial address from the endpoint's scheme, userinfo and host alone; a path or query in
// the endpoint is not carried over, and the path is fixed to /ws. Fails when the endpoint does not
// parse, has no host name, or has a scheme other than ws, wss, http or https.
base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps) {
  auto u = egress::ParseUrl(endpoint);
  if (!u || u->Hostname().empty()) return base::Fail("gateway: the Companion address is not usable");
  std::string scheme = Lower(u->scheme);
  if (scheme == "ws" || scheme == "http") {
    scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    scheme = "wss";
  } else {
    return base::Fail("gateway: the Companion address has no usable scheme");
  }
  std::string q;
  // Empty caps leave the parameter out altogether: device "d1" and token "t1" give
  // device=d1&token=t1, and caps "x" puts caps=x& in front. The values are escaped so that an & or
  // = inside one cannot split the query.
  if (!caps.empty()) q += "caps=" + egress::QueryEscape(caps) + "&";
  q += "device=" + egress::QueryEscape(device) + "&token=" + egress::QueryEscape(token);
  std::string out = scheme + "://";
  if (!u->userinfo.empty()) out += u->userinfo + "@";
  out += u->host + "/ws?" + q;
  return out;
}

void Manager::Wire::SetCloseGrace(Duration grace) {
  std::lock_guard l(mu_);
  close_grace_ = grace;
}

void Manager::Wire::Poll(Duration d) {
  std::lock_guard l(mu_);
  poll_ = d;
}

// Maps a link session to the manager's session, or null once another has taken its place or there
// is none. It takes the manager's lock, so a caller must not already hold it. The returned pointer
// keeps the session alive after the lock is released.
std::shared_ptr<Manager::Session> Manager::Wire::Of(const linkloop::SessionPtr& ls) {
  std::lock_guard l(m->mu_);
  return m->sess_ && m->sess_->ls == ls ? m->sess_ : nullptr;
}

// The resolution, then the address with the token; nothing while the droplet has no address (the
// loop polls) or when the resolution expired the link.
base::Result<std::optional<std::string>> Manager::Wire::Url(const base::Context&) {
  auto creds = m->cfg_.auth ? m->cfg_.auth->GetCreds() : std::nullopt;
  if (!creds) return std::optional<std::string>();
  std::string endpoint, token;
  bool same;
  {
    std::lock_guard l(mu_);
    keep_word_ = false;
    // Clears the wait left by an earlier attempt; Resolve sets a new one on the paths that want a
    // delay before the next question.
    poll_ = Duration{0};
    // Taking the flag clears it, so one refresh buys one dial to the kept address and the dial
    // after that resolves again.
    same = std::exchange(redial_same_, false);
    endpoint = endpoint_;
  }
  if (same) {
    // A refresh after a refused upgrade: the same address with the renewed token.
    token = creds->token;
  } else {
    auto r = Resolve(*creds);
    if (!r) return base::Fail(r.error());
    if (!*r) return std::optional<std::string>();
    std::tie(endpoint, token) = **r;
  }
  std::string device = m->DeviceID();
  std::string caps = m->cfg_.caps && !m->droplet_.Cloud() ? m->cfg_.caps() : "";
  auto url = DialURL(endpoint, token, device, caps);
  if (!url) {
    m->Log("warn", "bad Companion address", "err", url.error().Text());
    return base::Fail(url.error());
  }
  // Records the scheme and device id of this dial, which OnSession reads back to mark the session
  // as wss and to notice a device id that has changed since.
  m->droplet_.Dialled(url->rfind("wss://", 0) == 0, device);
  std::lock_guard l(mu_);
  // Stored after the address was built successfully, so a failed attempt leaves the previous
  // address and token in place.
  endpoint_ = endpoint;
  token_ = token;
  return std::optional<std::string>(*url);
}

// The resolution: the address and the token it was made with; nothing when there is no address to
// dial (the droplet word says why) or the link expired.
base::Result<Manager::Wire::Target> Manager::Wire::Resolve(const Creds& creds) {
  if (m->cfg_.log) m->cfg_.log->AddSecret(creds.token);
  bool was_none;
  {
    Scope s(m);
    if (m->droplet_.Resolving(was_none)) m->Changed(s);
  }
  auto res = Ask(creds);
  // Checked before the error, because stopping the manager cancels the resolver's context and the
  // resulting failure should be neither logged nor treated as an expired session.
  if (m->TasksContext().Done()) return Target();
  if (!res) {
    if (res.error().Is(apivell::kErrSessionExpired)) {
      m->sup_->Expire();
      return Target();
    }
    m->Log("warn", "could not resolve the Companion", "err", m->ScrubErr(res.error()));
    std::lock_guard l(mu_);
    // Remembers for OnState whether the droplet word was "none" before this attempt, so that a
    // failed question does not by itself replace it.
    keep_word_ = was_none;
    return base::Fail(res.error());
  }
  auto [answer, used] = *res;
  // The question can take many seconds, so the wish for a link is checked again before the answer
  // changes any state.
  if (!m->sup_->Wanted()) return Target();
  if (answer.state == "none") {
    Scope s(m);
    m->droplet_.Gone();
    m->SetDroplet(s, "none");
    // Url hands back no address on this path, and NothingToDial then supplies this wait. Unlike
    // the provisioning case below, the queue is failed too, since there is no droplet for it to
    // wait for.
    Poll(m->cfg_.timing.none_poll);
    m->FailQueue(s, "no_companion", false);
    return Target();
  }
  if (answer.state == "no_address" || answer.state == "provisioning") {
    Scope s(m);
    m->droplet_.Nowhere();
    m->SetDroplet(s, answer.state);
    Poll(m->cfg_.timing.provision_poll);
    return Target();
  }
  {
    // The session travels in the address's query: over plain ws only to this machine.
    auto u = egress::ParseUrl(answer.endpoint);
    std::string scheme = u ? Lower(u->scheme) : "";
    // An address that does not parse passes this test and is refused later by DialURL. A plain
    // address on another machine ends here, before the token is put into any query.
    if (u && (scheme == "ws" || scheme == "http") && !LoopbackHost(u->Hostname())) {
      bool first;
      {
        std::lock_guard l(mu_);
        // insert reports true the first time an address is seen, so repeated polls with the same
        // answer log one warning.
        first = plain_warned_.insert(answer.endpoint).second;
      }
      if (first) m->Log("warn", "the Companion address is not encrypted; the session is not sent to it");
      Scope s(m);
      m->droplet_.At(answer.endpoint, answer.cloud);
      m->SetDroplet(s, "no_address");
      Poll(m->cfg_.timing.provision_poll);
      return Target();
    }
  }
  {
    Scope s(m);
    m->droplet_.At(answer.endpoint, answer.cloud);
    m->SetDroplet(s, "connecting");
    m->Changed(s);
  }
  // Pairs the address with the token that got the answer, which is the renewed one if Ask had to
  // refresh.
  return Target(std::make_pair(answer.endpoint, used.token));
}

// Returns the answer with the credentials that obtained it. An unauthorized first answer leads to
// one refresh and one more call; any other error is returned at once. The auth object is used
// unchecked because Url comes here only after it has supplied credentials.
base::Result<std::pair<Resolution, Creds>> Manager::Wire::Ask(const Creds& creds) {
  const Config& cfg = m->cfg_;
  if (!cfg.resolver) return base::Fail("gateway: no resolver");
  auto call = [&](const Creds& c) {
    // Each call gets its own cancellable context and timer, so the retry has a full 20 seconds
    // again: two calls may take about 40 seconds plus the refresh. The bound works by cancelling,
    // so the resolver has to heed its context.
    auto ctx = base::Context::WithCancel(m->TasksContext());
    auto t = cfg.mono->AfterFunc(kResolveBound, [ctx] { ctx.Cancel(); });
    auto r = cfg.resolver(ctx, c);
    t->Stop();
    ctx.Cancel();
    return r;
  };
  auto r = call(creds);
  if (r) return std::make_pair(*r, creds);
  if (!r.error().Is(apivell::kErrUnauthorized)) return base::Fail(r.error());
  if (auto st = cfg.auth->Refresh(m->TasksContext()); !st) return base::Fail(st.error());
  auto fresh = cfg.auth->GetCreds();
  if (!fresh) return base::Fail(apivell::kErrSessionExpired);
  if (cfg.log) cfg.log->AddSecret(fresh->token);
  auto r2 = call(*fresh);
  if (!r2) {
    // Being refused even with a renewed token counts as an expired session, which Resolve passes
    // to the supervisor instead of reporting an ordinary failure.
    if (r2.error().Is(apivell::kErrUnauthorized)) return base::Fail(apivell::kErrSessionExpired);
    return base::Fail(r2.error());
  }
  return std::make_pair(*r2, *fresh);
}

Duration Manager::Wire::NothingToDial() {
  std::lock_guard l(mu_);
  return poll_;
}

// A refusal of an older token must not end a newer session.
std::string Manager::Wire::DialedToken() {
  std::lock_guard l(mu_);
  return token_;
}

linkloop::Verdict Manager::Wire::OnRefused(const linkloop::Dialed& r) {
  if ((r.status == 401 || r.status == 403) && Stale()) return linkloop::Verdict::kFail;
  return linkloop::Verdict::kGoOn;
}

linkloop::Refreshed Manager::Wire::Refresh(const base::Context& ctx) {
  auto st = m->cfg_.auth->Refresh(ctx);
  // An expired session falls through to kExpired at the end, as does a refresh that succeeds but
  // leaves no credentials; other errors are reported as kFailed.
  if (!st && !st.error().Is(apivell::kErrSessionExpired)) return linkloop::Refreshed::kFailed;
  if (st) {
    if (auto fresh = m->cfg_.auth->GetCreds()) {
      if (m->cfg_.log) m->cfg_.log->AddSecret(fresh->token);
      std::lock_guard l(mu_);
      // Makes the next Url skip the resolver and dial the kept address with the renewed token.
      redial_same_ = true;
      return linkloop::Refreshed::kRenewed;
    }
  }
  return linkloop::Refreshed::kExpired;
}

void Manager::Wire::OnSession(const linkloop::SessionPtr& ls) {
  auto s = std::make_shared<Session>();
  s->ls = ls;
  s->ctx = ls->Context();
  // Both must hold: the dialled address was wss and the link itself reports that it is secure.
  s->wss = m->droplet_.DialledWss() && ls->Secure();
  std::string dev = m->droplet_.DialledDevice();
  {
    std::lock_guard l(m->mu_);
    m->sess_ = s;
  }
  // The device id changed during the dial: this session ends by choice, and the next dial carries
  // the new one.
  if (!dev.empty() && dev != m->DeviceID()) m->sup_->Redial();
}

// The handshake: the first `authenticated` frame, and what followed it in the same message.
linkloop::Verdict Manager::Wire::OnHandshake(const linkloop::SessionPtr& ls, const egress::WsMessage& msg) {
  auto s = Of(ls);
  if (!s) return linkloop::Verdict::kRest;
  if (msg.binary) return linkloop::Verdict::kMore;
  auto split = Split(msg.data);
  if (split.unreadable > 0) {
    m->unreadable_ += split.unreadable;
    m->Log("debug", "unreadable lines", "count", split.unreadable);
  }
  // The session keeps the progress and the held frames between calls, so the greeting may arrive
  // in a later message; OnLive handles what was held.
  bool got = linkloop::Greet(split.frames, "authenticated", s->got, s->held,
                             [&](const Frame& f) { s->auth = DecodeAuthenticated(f.data); });
  return got ? linkloop::Verdict::kGoOn : linkloop::Verdict::kMore;
}

linkloop::Verdict Manager::Wire::OnUp(const linkloop::SessionPtr& ls) {
  auto s = Of(ls);
  if (!s) return linkloop::Verdict::kRest;
  Authenticated& auth = s->auth;
  if (int dropped = CleanAuthenticated(auth); dropped > 0) {
    m->Log("debug", "authenticated entries dropped", "count", dropped);
  }
  std::string word;
  {
    std::lock_guard l(m->mu_);
    // Anything but "active", including a state not declared yet, is announced as "inactive".
    word = m->declared_ == "active" ? "active" : "inactive";
  }
  auto frame = EncodeClientState(word);
  base::Status wrote = frame ? m->WriteSess(s, *frame) : base::Status(base::Fail(frame.error()));
  if (!wrote) {
    m->Log("warn", "client_state not written", "err", m->ScrubErr(wrote.error()));
    return linkloop::Verdict::kFail;
  }
  Scope sc(m);
  bool changed;
  {
    std::lock_guard l(m->mu_);
    // Set after the write succeeded, so sent names what the other side was really told; OnLive and
    // OnClosing compare against it.
    s->sent = word;
    s->up = true;
    changed = m->droplet_.Up(auth);
  }
  if (changed) m->Changed(sc);
  m->Log("info", "droplet link up", "declared", word, "device", m->DeviceID());
  m->FlushQueue(sc);
  m->Changed(sc);
  m->ActivityCb(sc);
  if (m->cfg_.comms) sc.Add([c = m->cfg_.comms] { c->CommsLinkUp(); });
  sc.Add(m->cfg_.linked);
  return linkloop::Verdict::kGoOn;
}

void Manager::Wire::OnLive(const linkloop::SessionPtr& ls) {
  auto s = Of(ls);
  if (!s) return;
  m->context_->Sync(s);
  std::string declared, sent;
  {
    std::lock_guard l(m->mu_);
    declared = m->declared_;
    sent = s->sent;
  }
  // Catches a declaration made while OnUp was writing: if "inactive" went out and "active" was
  // declared meanwhile, "active" is sent now. An empty declaration sends nothing.
  if (!declared.empty() && declared != sent) m->WriteState(s, declared);
  // Moved out before dispatch, so the held frames are handled once, after the context sync and in
  // their order of arrival.
  auto held = std::move(s->held);
  if (!held.empty()) {
    Scope sc(m);
    for (const auto& f : held) m->HandleFrame(sc, s, f);
  }
}

void Manager::Wire::OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& msg) {
  if (msg.binary) return;
  auto s = Of(ls);
  if (!s) return;
  m->HandleMessage(s, msg.data);
}

// Close: the last client_state, "inactive", within half the grace.
void Manager::Wire::OnClosing(const linkloop::SessionPtr& ls) {
  auto s = Of(ls);
  if (!s) return;
  {
    std::lock_guard l(m->mu_);
    // Nothing needs saying when the link never came up or "inactive" was the last state sent.
    if (!s->up || s->sent == "inactive") return;
  }
  Duration grace;
  {
    std::lock_guard l(mu_);
    grace = close_grace_;
  }
  // Shared with the posted task, which may still run after the wait below has timed out and this
  // call has returned.
  auto wrote = std::make_shared<bool>(false);
  Manager* self = m;
  clock::PostOrElse(
      *m->cfg_.executor,
      [self, s, wrote] {
        self->WriteState(s, "inactive", /*closing=*/true);
        std::lock_guard l(self->mu_);
        *wrote = true;
        self->cv_.notify_all();
      },
      [self, wrote] {
        // The fallback writes nothing but still sets the flag, so the close does not sit out the
        // whole wait.
        std::lock_guard l(self->mu_);
        *wrote = true;
        self->cv_.notify_all();
      });
  // With the default grace of 2 seconds this waits at most 1 second, leaving the rest for the
  // close itself.
  m->WaitFor([wrote] { return *wrote; }, grace / 2);
}

linkloop::Verdict Manager::Wire::OnEnd(const linkloop::SessionPtr& ls, const linkloop::Ended& e) {
  if (e.reason == linkloop::End::kNoHandshake && !ls->Closing()) {
    m->Log("warn", "no authenticated frame", "err", m->ScrubErr(e.error ? e.error->Text() : ""));
  }
  if (auto s = Of(ls)) {
    // The flag is true for an end by choice or by stopping, and tells EndSession apart from a link
    // that was lost.
    m->EndSession(s, e.reason == linkloop::End::kChosen || e.reason == linkloop::End::kStopped);
  }
  return linkloop::Verdict::kGoOn;
}

void Manager::Wire::OnState(linkloop::State st, std::string_view reason) {
  switch (st) {
    case linkloop::State::kAway: {
      bool keep;
      {
        std::lock_guard l(mu_);
        keep = keep_word_;
      }
      Scope s(m);
      // The word survives only when the last resolve failed while it was "none" and the reason is
      // not "backoff"; otherwise it becomes "away".
      if (reason == "backoff" || !keep) m->SetDroplet(s, "away");
      m->Changed(s);
      break;
    }
    case linkloop::State::kResting: {
      Scope s(m);
      m->MarkResting(s);
      break;
    }
    case linkloop::State::kExpired:
      m->Expired();
      break;
    default:
      break;
  }
}

}  // namespace quiv::gateway
