/*
 * Connects the session loop's callbacks to the link. Url supplies the address and remembers the
 * credentials dialed with; OnSession makes the session record; OnHandshake and OnUp check who was
 * authenticated and declare the node inactive; OnLive adds the lanes and passes on the frames held
 * since the handshake. OnEnd and AfterEnd take that down again. The wire's own mutex guards the
 * dialed credentials and url, while the mutex in rec_ guards the session and the state shared with
 * the rest of the link.
 */
#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/egress/websocket.h"
#include "internal/socketlink/fields.h"
#include "internal/socketlink/impl.h"
#include "internal/wipe/wipe.h"

namespace quiv::socketlink {

using Json = nlohmann::json;
using detail::Lanes;
using detail::ParseData;
using detail::ParseEndpoint;
using detail::Str;

// Copies the state under the lock and calls out after releasing it, so a callback may ask the link
// for its state. The sink is not told of connecting, and `secure` is true only while the link is
// up.
void Link::Impl::Wire::OnState(linkloop::State st, std::string_view reason) {
  LinkState ls;
  {
    std::lock_guard l(rec_->mu);
    if (st == linkloop::State::kUp) rec_->opened = true;
    ls.up = st == linkloop::State::kUp;
    ls.secure = rec_->secure && ls.up;
    ls.reason = std::string(reason);
  }
  if (rec_->cfg.changed) rec_->cfg.changed();
  if (st != linkloop::State::kConnecting && rec_->cfg.sink) rec_->cfg.sink->State(ls);
  if (st == linkloop::State::kExpired && rec_->cfg.auth) rec_->cfg.auth->Expired();
}

// A wipe order counts over TLS. Over a plain connection it counts only if the configuration allows
// it and the dialed host is loopback; a url that does not parse is a no.
bool Link::Impl::Wire::WipeCounts(bool tls, const std::string& url) {
  if (tls) return true;
  if (!rec_->cfg.plain_loopback_wipes) return false;
  auto b = ParseEndpoint(url);
  return b && LoopbackHost(b->hostname);
}

void Link::Impl::Wire::Wiped(const std::string& reason) {
  rec_->Log("warn", "socket-vell says this laptop's key must go", "reason", reason);
  if (!rec_->cfg.on_wipe) return;
  auto fn = rec_->cfg.on_wipe;
  // The handler runs as its own task with copies of what it needs, so the session loop does not
  // wait for it.
  rec_->Spawn([fn, reason] { fn(reason); });
}

// An empty optional means nobody is signed in, which is not an error; an address that cannot be
// built is one.
base::Result<std::optional<std::string>> Link::Impl::Wire::Url(const base::Context&) {
  auto creds = rec_->cfg.auth->GetCreds();
  if (!creds) return std::optional<std::string>();
  // The token is registered with the log before the url that carries it is built, ahead of any
  // line about that url.
  if (rec_->cfg.log) rec_->cfg.log->AddSecret(creds->token);
  auto url =
      DialURL(rec_->cfg.endpoint, creds->token, rec_->presence.DeviceID(), rec_->caps, rec_->cfg.version);
  if (!url) {
    rec_->Log("warn", "bad socket-vell address", "err", url.error().Text());
    return base::Fail(url.error());
  }
  std::lock_guard l(mu_);
  // Stored together, so OnSession and OnRefused work with what was dialed even if the sign-in has
  // changed since.
  creds_ = *creds;
  url_ = *url;
  return std::optional<std::string>(*url);
}

std::string Link::Impl::Wire::DialedToken() {
  std::lock_guard l(mu_);
  return creds_.token;
}

linkloop::Refreshed Link::Impl::Wire::Refresh(const base::Context& ctx) {
  auto st = rec_->cfg.auth->Refresh(ctx);
  // Only an expired session ends the sign-in; another error counts as a failed try. A refresh that
  // succeeds but leaves no credentials is treated as expired too.
  if (!st && !st.error().Is(apivell::kErrSessionExpired)) return linkloop::Refreshed::kFailed;
  if (st && rec_->cfg.auth->GetCreds()) return linkloop::Refreshed::kRenewed;
  return linkloop::Refreshed::kExpired;
}

linkloop::Verdict Link::Impl::Wire::OnRefused(const linkloop::Dialed& r) {
  std::string url;
  {
    std::lock_guard l(mu_);
    url = url_;
  }
  bool wss = url.rfind("wss://", 0) == 0;
  if (r.status != 0 && !r.body.empty()) {
    std::string body = r.body.substr(0, egress::kRefusalBodyMax);
    if (auto reason = wipe::FromHTTP(r.status, body)) {
      // Both the dial result and the dialed scheme must say TLS. An order that does not count is
      // logged, and the loop goes on as after an ordinary refusal.
      if (WipeCounts(r.tls && wss, url)) {
        Wiped(std::string(*reason));
        return linkloop::Verdict::kExpire;
      }
      rec_->Log("warn", "a wipe order over a plain connection was ignored", "reason", std::string(*reason));
    }
  }
  return linkloop::Verdict::kGoOn;
}

// True only for a wipe order that was accepted; OnEnd then expires the link instead of letting it
// go on.
bool Link::Impl::Wire::NoteClose(const linkloop::SessionPtr& s) {
  auto pc = s->Connection().PeerClose();
  if (!pc) return false;
  auto reason = wipe::FromClose(pc->code, pc->reason);
  if (!reason) return false;
  if (!WipeCounts(s->Secure() && s->Connection().Tls(), s->Url())) {
    rec_->Log("warn", "a wipe order over a plain connection was ignored", "reason", std::string(*reason));
    return false;
  }
  Wiped(std::string(*reason));
  return true;
}

void Link::Impl::Wire::OnSession(const linkloop::SessionPtr& ls) {
  auto s = std::make_shared<Session>();
  s->ls = ls;
  s->ctx = ls->Context();
  // The line has no lanes yet; OnLive replaces it with one that does before handing frames to the
  // receiver.
  s->line = std::make_shared<detail::Line>(detail::Line{nullptr, s->ctx, [ls] { ls->Cut(); }});
  s->secure = ls->Secure();
  {
    // This lock is released before rec_->mu is taken, so the two are not nested here.
    std::lock_guard l(mu_);
    s->creds = creds_;
  }
  std::lock_guard l(rec_->mu);
  rec_->sess = s;
  rec_->secure = s->secure;
  rec_->user_id = s->creds.user_id;
}

// The handshake: the first `authenticated` frame, and what followed it in the same message.
linkloop::Verdict Link::Impl::Wire::OnHandshake(const linkloop::SessionPtr& ls, const egress::WsMessage& m) {
  auto s = rec_->Of(ls);
  if (!s) return linkloop::Verdict::kFail;
  if (m.binary) return linkloop::Verdict::kMore;
  auto split = Split(m.data);
  rec_->CountUnreadable(split.unreadable);
  // Frames behind the greeting are kept in `held`, because the lanes that will carry them exist
  // only from OnLive on.
  bool got = linkloop::Greet(split.frames, "authenticated", s->got, s->held,
                             [&](const Frame& f) { s->auth = ParseData(f.data); });
  return got ? linkloop::Verdict::kGoOn : linkloop::Verdict::kMore;
}

linkloop::Verdict Link::Impl::Wire::OnUp(const linkloop::SessionPtr& ls) {
  auto s = rec_->Of(ls);
  if (!s) return linkloop::Verdict::kFail;
  const Json& auth = s->auth;
  std::string got_dev = Str(auth, "deviceId"), got_user = Str(auth, "userId");
  if (got_dev != rec_->presence.DeviceID()) {
    rec_->Log("error", "socket-vell filed this node under another device id; closing", "got", got_dev, "want",
              rec_->presence.DeviceID());
    return linkloop::Verdict::kFail;
  }
  // Compared only when both sides name a user. A different one expires the sign-in, whereas a
  // wrong device id above only fails this session.
  if (!s->creds.user_id.empty() && !got_user.empty() && s->creds.user_id != got_user) {
    rec_->Log("error", "socket-vell authenticated another atom; closing");
    return linkloop::Verdict::kExpire;
  }
  // Only a JSON true counts; a missing field, the string "true" or the number 1 reads as not
  // honoured.
  s->now_honoured = auth.contains("attention_honoured") && auth["attention_honoured"].is_boolean() &&
                    auth["attention_honoured"].get<bool>();
  {
    std::lock_guard l(rec_->mu);
    s->was_honoured = rec_->honoured;
    rec_->honoured = s->now_honoured;
  }
  auto frame = Encode("client_state", "", R"({"state":"inactive"})");
  base::Status wrote = frame ? rec_->WriteSess(s, *frame) : base::Status(base::Fail(frame.error()));
  if (!wrote) {
    rec_->Log("warn", "client_state not written", "err", rec_->ScrubErr(wrote.error()));
    return linkloop::Verdict::kFail;
  }
  {
    // The session is marked up only after client_state was written, so `sent` holds what really
    // went out.
    std::lock_guard l(rec_->mu);
    s->sent = "inactive";
    s->up = true;
    if (!got_user.empty()) {
      rec_->user_id = got_user;
      s->creds.user_id = got_user;
    }
  }
  rec_->ledger->LoadSeen();
  return linkloop::Verdict::kGoOn;
}

void Link::Impl::Wire::OnLive(const linkloop::SessionPtr& ls) {
  auto s = rec_->Of(ls);
  if (!s) return;
  rec_->Log("info", "socket-vell link up", "declared", "inactive", "device", rec_->presence.DeviceID(),
            "attention_honoured", s->now_honoured);
  // `honoured` outlives a session, so a change is seen across reconnects: false before and true
  // now triggers Activity, the same value twice does not.
  if (s->was_honoured != s->now_honoured) rec_->Activity();
  if (rec_->cfg.linked) rec_->cfg.linked();
  auto lanes = std::make_shared<Lanes>(rec_->cfg.executor, rec_->cfg.mono, s->ctx);
  {
    std::lock_guard l(rec_->mu);
    s->lanes = lanes;
    // Receivers hold a line as const and shared, so a new one is made instead of filling in the
    // old.
    s->line = std::make_shared<detail::Line>(detail::Line{lanes, s->ctx, [ls = s->ls] { ls->Cut(); }});
  }
  if (rec_->cfg.catch_up) {
    auto self = rec_->shared_from_this();
    Creds c = s->creds;
    rec_->Spawn([self, s, c] { self->RunCatchUp(s->ctx, c); });
  }
  auto held = std::move(s->held);
  rec_->receiver->HandleFrames(s->line, held);
}

void Link::Impl::Wire::OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& m) {
  if (m.binary) return;
  auto s = rec_->Of(ls);
  if (!s) return;
  auto split = Split(m.data);
  rec_->CountUnreadable(split.unreadable);
  rec_->receiver->HandleFrames(s->line, split.frames);
}

void Link::Impl::Wire::OnClosing(const linkloop::SessionPtr&) { rec_->ledger->FlushAcks(); }

linkloop::Verdict Link::Impl::Wire::OnEnd(const linkloop::SessionPtr& ls, const linkloop::Ended& e) {
  SessPtr s;
  {
    std::lock_guard l(rec_->mu);
    // If another session has already taken its place, `s` stays null and that newer session is
    // left alone.
    if (rec_->sess && rec_->sess->ls == ls) s = rec_->sess;
  }
  if (e.reason == linkloop::End::kNoPong) {
    rec_->Log("warn", "socket-vell did not answer a ping; taking the line down", "err",
              rec_->ScrubErr(e.error ? e.error->Text() : ""));
  }
  if (e.reason == linkloop::End::kNoHandshake) {
    rec_->Log("warn", "no authenticated frame", "err", rec_->ScrubErr(e.error ? e.error->Text() : ""));
  }
  bool wiped = (e.reason == linkloop::End::kNoHandshake || e.was_up) && NoteClose(ls);
  bool chosen = e.reason == linkloop::End::kChosen || e.reason == linkloop::End::kStopped;
  rec_->EndSession(s, chosen);
  {
    std::lock_guard l(rec_->mu);
    rec_->ending = s;
  }
  return wiped ? linkloop::Verdict::kExpire : linkloop::Verdict::kGoOn;
}

// The lanes' runners of the ended session leave before Close may return.
void Link::Impl::Wire::AfterEnd(const linkloop::SessionPtr&) {
  SessPtr s;
  {
    std::lock_guard l(rec_->mu);
    // Moved out under the lock and drained outside it, so the runners can still take rec_->mu
    // while they finish. A session that ended before OnLive has no lanes to drain.
    s = std::move(rec_->ending);
  }
  if (s && s->lanes) s->lanes->Drain();
}

}  // namespace quiv::socketlink
